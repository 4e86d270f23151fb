// One module connection: reads request frames, has the faults and the
// module answer them in order, and writes the replies.
#pragma once

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net.h"

#include "faults.h"
#include "model.h"
#include "simulator.h"

namespace velkor::sim {

class Connection;

// What the connections of one simulator share with it.
struct Hub {
    Hub(const Options &o, FaultTable &f) : opts(o), faults(f) {}

    const Options &opts;
    FaultTable &faults;
    std::atomic<uint64_t> open{0};
    // Request bytes received and not yet answered, plus reply bytes not yet
    // written, over every connection.
    std::atomic<int64_t> queued{0};

    // One --verbose line, to Options::log or standard output.
    void Log(const std::string &line);

    // The open connections, for Simulator::Connections.
    void Register(const Connection *c);
    void Unregister(const Connection *c);
    std::vector<ConnectionView> Connections() const;

private:
    std::mutex logMu_;
    mutable std::mutex connMu_;
    std::map<uint64_t, const Connection *> conns_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    static constexpr std::size_t kReadChunk = 16 * 1024;
    // Unanswered request bytes held before reading pauses: a client that
    // floods requests is slowed by TCP instead of growing memory.
    static constexpr std::size_t kMaxBacklog = 64 * 1024;
    // Reply bytes waiting to be written before requests are no longer
    // answered (and so, soon, no longer read): a client that never reads its
    // replies is held up the same way.
    static constexpr std::size_t kMaxReplies = 64 * 1024;

    Connection(Hub &hub, Module &mod, asio::ip::tcp::socket sock, uint64_t id);
    ~Connection();

    // Runs on the connection's own loop, like all of its handlers.
    void Start();
    // Its line in the list of connections; any thread.
    ConnectionView View() const;
    uint64_t Id() const { return id_; }

private:
    std::size_t Backlog() const { return in_.size() - inPos_; }
    void Account();  // brings Hub::queued up to date with this connection
    void Read();
    void Shut();
    void Drive();
    bool Process();
    bool Plan(std::string_view content);

    Hub &hub_;
    Module &mod_;
    asio::ip::tcp::socket sock_;
    asio::steady_timer timer_;
    const uint64_t id_;
    std::array<char, kReadChunk> rbuf_;
    std::string in_;  // received bytes; those before inPos_ are taken
    std::size_t inPos_ = 0;
    std::deque<Step> steps_;
    std::string wbuf_;          // being written
    std::size_t replies_ = 0;   // reply bytes in steps_ and wbuf_
    int64_t accounted_ = 0;     // this connection's share of Hub::queued
    bool started_ = false, reading_ = false, busy_ = false, closed_ = false, peerDone_ = false;
    UploadState upload_;
    FaultMemory faultMemory_;
    // Counters for the list of connections, read from other threads.
    std::string peer_;  // set before Register
    const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
    std::atomic<uint64_t> requests_{0}, bytesIn_{0}, bytesOut_{0};
};

}  // namespace velkor::sim
