// The gateway's Modbus TCP server: one thread per client (bounded), answers
// reads from the backend's state and sends writes to the module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "backend.h"
#include "options.h"

namespace velkor::gateway::modbus {

class Server {
public:
    Server(Options options, Backend &backend);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and starts accepting; false with a message when it cannot listen.
    bool Start(std::string &error);
    // Closes the listener and every client; returns when all have ended.
    void Stop();
    // "HOST:PORT" as bound.
    std::string Address() const;

    // Prometheus text lines of the counters below.
    void AppendMetrics(std::string &out) const;

    struct Stats {
        // requests by function code 1-6, 15, 16; index 0: any other
        std::atomic<uint64_t> requests[9]{};
        // exceptions sent, by code 1-11 (index = code)
        std::atomic<uint64_t> exceptions[12]{};
        std::atomic<uint64_t> connections{0};
        std::atomic<uint64_t> refused_limit{0};
        std::atomic<uint64_t> refused_network{0};
        std::atomic<uint64_t> closed_idle{0};
        std::atomic<uint64_t> closed_malformed{0};
        std::atomic<int> clients{0};
    };
    const Stats &stats() const { return stats_; }

private:
    void AcceptLoop();
    void ServeClient(int fd);
    int Handle(void *ctx, uint8_t *req, int len, void *mapping);
    int Write(void *ctx, uint8_t *req, int len, void *mapping, const ModuleSnapshot &snap);
    bool Fresh(uint8_t unit, ModuleSnapshot &snap);

    Options options_;
    Backend &backend_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    uint16_t bound_port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    Stats stats_;

    mutable std::mutex mutex_;  // clients_, active_
    std::condition_variable ended_;
    std::set<int> clients_;
    int active_ = 0;
    // Holding-register writes merge with the current configuration: one at
    // a time per unit, so two clients cannot undo each other's change.
    std::mutex config_locks_[256];
};

}  // namespace velkor::gateway::modbus
