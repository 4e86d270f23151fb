// The gateway's MQTT 5 session (libmosquitto): one thread of its own that
// connects, reconnects forever with capped exponential back-off and jitter,
// and runs the callbacks. Publish may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config.h"

struct mosquitto;

namespace velkor::gateway {

struct Message {
    std::string topic, payload;
    bool retain = false;
    std::string responseTopic;               // MQTT 5 response topic, empty when none
    std::optional<std::string> correlation;  // MQTT 5 correlation data
};

class MqttClient {
public:
    struct Handlers {
        std::function<void()> connected;     // on the MQTT thread, after CONNACK success
        std::function<void()> disconnected;  // on the MQTT thread
        std::function<void(const Message &)> message;
        std::function<void()> stopping;  // last publishes before a clean disconnect
    };
    MqttClient(MqttConfig cfg, std::string willTopic, Handlers h);
    ~MqttClient();
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Throws std::runtime_error when the session cannot be set up (a TLS file).
    void Start();
    // Runs `stopping`, waits (bounded) for the broker to take what was
    // published, and disconnects cleanly: no last will.
    void Stop();

    // False when not connected (the message is dropped) or refused at once.
    bool Publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                 const std::optional<std::string> &correlation = std::nullopt);
    // Subscription options: no local echo, retain flag as published.
    void Subscribe(const std::string &pattern);

    bool Connected() const { return connected_.load(); }
    uint64_t Reconnects() const { return reconnects_.load(); }
    int64_t QueueDepth() const { return inFlight_.load(); }
    uint64_t Refused() const { return refused_.load(); }
    // Seconds since the session last had the broker (0 while connected).
    double DownSeconds() const;

    // Called by libmosquitto's callbacks.
    void OnConnect(int rc);
    void OnDisconnect(int rc);
    void OnPublish(int mid, int reason);
    void OnSubscribe(int count, const int *granted);
    void OnMessage(const Message &m);

private:
    void Run();
    bool Wait(std::chrono::milliseconds d);

    MqttConfig cfg_;
    std::string willTopic_;
    Handlers h_;
    mosquitto *m_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> reconnects_{0};
    std::atomic<int64_t> inFlight_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<int64_t> downSince_;  // steady milliseconds
    bool everConnected_ = false;
    std::string lastProblem_;
    std::mutex subMu_;
    std::vector<std::string> subs_;
};

}  // namespace velkor::gateway
