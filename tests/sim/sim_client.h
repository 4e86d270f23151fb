// Blocking socket clients for the simulator's tests (POSIX): one that
// speaks frames to a module, one that speaks lines to the control port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim_support.h"

namespace simtest {

// A connection to one module.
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

// A control-port session: lines out, lines back.
class LineClient {
public:
    LineClient(const std::string &ip, uint16_t port);  // throws when it cannot connect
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
