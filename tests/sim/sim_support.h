// Test support for the simulator: an in-process simulator on a loopback
// address of its own, and a blocking client that speaks frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator.h"

namespace simtest {

using Bytes = std::string;
using velkor::sim::Fault;
using velkor::sim::Options;
using velkor::sim::Simulator;

// Bytes from numbers: B({0x04, 'R', 'S', 't', 'a'}).
Bytes B(std::initializer_list<int> bytes);
Bytes Frame(const Bytes &content);  // length byte + content (at most 255)
std::string Hex(const Bytes &b);
Bytes Le32(uint32_t v);            // four bytes, least significant first
uint32_t ErrCode(const Bytes &replyFrame);  // the code of an "_Err" reply frame

// A running simulator on a fresh 127.x.y.z address (drawn again if the
// ports are taken there). Options' bind is filled in; modules default to 0.
class RunningSim {
public:
    explicit RunningSim(Options opts = {});
    ~RunningSim();
    Simulator &operator*() { return *sim_; }
    Simulator *operator->() { return sim_.get(); }
    const std::string &Ip() const { return ip_; }

private:
    std::string ip_;
    std::unique_ptr<Simulator> sim_;
};

// Options with the given faults (specs as on the command line).
Options WithFaults(std::initializer_list<const char *> specs, std::vector<int> modules = {0});

class Client {
public:
    Client(const std::string &ip, int module);  // connects; throws on failure
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool Connected() const { return fd_ >= 0; }
    void Send(const Bytes &bytes);               // all of it
    void FinishSending();                        // half-close: no more requests
    // Exactly n bytes, or what arrived before the time-out / the close.
    Bytes Read(std::size_t n, int timeoutMs = 5000);
    // The next frame (length byte included; a zero-length frame is the byte 0),
    // or nothing on time-out or close.
    std::optional<Bytes> ReadFrame(int timeoutMs = 5000);
    // Sends Frame(content) and returns the next non-empty frame.
    std::optional<Bytes> Exchange(const Bytes &content, int timeoutMs = 5000);
    // True when the peer closes the connection within the time (bytes that
    // arrive meanwhile are discarded).
    bool WaitClosed(int timeoutMs = 5000);
    // True when nothing at all arrives for `ms` milliseconds.
    bool Quiet(int ms);

private:
    int fd_ = -1;
};

// A control-port session on 127.0.0.1: lines out, lines back.
class LineClient {
public:
    explicit LineClient(uint16_t port);  // throws when it cannot connect
    ~LineClient();
    LineClient(const LineClient &) = delete;
    LineClient &operator=(const LineClient &) = delete;

    void Send(const std::string &text);  // all of it
    // The next line without its '\n'; nothing on time-out or close.
    std::optional<std::string> Line(int timeoutMs = 10000);
    bool Closed() const { return closed_; }

private:
    int fd_ = -1;
    std::string in_;
    bool closed_ = false;
};

}  // namespace simtest
