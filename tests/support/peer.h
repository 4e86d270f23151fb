// A scripted loopback module for the tests: it listens on a 127.x.y.z
// address and a module port, records every byte it receives, and runs a
// script of steps (await bytes, send chunks, pause, close) on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vkrtest {

using Bytes = std::string;

// Builds a byte string from numbers: B({0x04, 'R', 'S', 't', 'a'}).
Bytes B(std::initializer_list<int> bytes);
// A frame: length byte + content (content must be at most 255 bytes).
Bytes Frame(const Bytes &content);
// Hex dump for assertion messages.
std::string Hex(const Bytes &b);

// A loopback address of its own for every call (127.x.y.z from a random
// per-process start), so tests and test processes rarely draw the same one.
std::string NextLoopback();

constexpr uint16_t kModulePort = 51936;

class ScriptedPeer {
public:
    // Binds and listens at once; Start() runs the script. Without an address
    // it draws loopback addresses until one is free: another test program
    // running at the same time may hold the first.
    explicit ScriptedPeer(uint16_t port = kModulePort, std::string ip = {});
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    const std::string &Ip() const { return ip_; }
    uint16_t Port() const { return port_; }
    bool Listening() const { return listener_ != kNoSocket; }

    // Script steps, run in order on the peer's thread after it accepted a
    // connection.
    ScriptedPeer &AwaitBytes(std::size_t total);  // until `total` bytes received so far
    ScriptedPeer &Send(const Bytes &bytes);       // one send call
    ScriptedPeer &Delay(int ms);
    ScriptedPeer &Close();                        // closes the connection
    // Shorthand: wait for `total` received bytes, then send the reply.
    ScriptedPeer &Reply(std::size_t total, const Bytes &bytes) { return AwaitBytes(total).Send(bytes); }

    // Accepts one connection and runs the script.
    void Start();
    // Accepts connections one after another until destroyed; each is read
    // until the client closes it. No script.
    void StartAcceptMany();

    Bytes Received() const;
    std::size_t Connections() const;
    // Waits (bounded) for conditions; false on time-out.
    bool WaitReceived(std::size_t n, int timeoutMs = 10000) const;
    bool WaitClientClosed(int timeoutMs = 10000) const;  // the client ended the first connection
    bool WaitScriptDone(int timeoutMs = 10000) const;
    bool WaitConnections(std::size_t n, int timeoutMs = 10000) const;

#ifdef _WIN32
    using Sock = std::uintptr_t;
#else
    using Sock = int;
#endif
    static constexpr Sock kNoSocket = static_cast<Sock>(~static_cast<Sock>(0));

private:
    struct Step {
        enum Kind { Await, SendBytes, Pause, CloseConn } kind;
        std::size_t n = 0;
        Bytes bytes;
    };
    void RunOne();
    void RunMany();
    void ReadLoop(Sock s);
    template <class Pred>
    bool WaitFor(Pred pred, int timeoutMs) const;

    std::string ip_;
    uint16_t port_;
    Sock listener_ = kNoSocket;
    Sock conn_ = kNoSocket;
    std::vector<Step> steps_;
    std::thread thread_;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Bytes received_;
    bool clientClosed_ = false;
    bool scriptDone_ = false;
    bool stopping_ = false;
    std::size_t connections_ = 0;
};

// A listening socket on ip:port; an empty ip draws fresh loopback addresses
// (stored in ip) until one is free. kNoSocket when none could be bound.
ScriptedPeer::Sock ListenOnLoopback(std::string &ip, uint16_t port);
void CloseSock(ScriptedPeer::Sock s);

}  // namespace vkrtest
