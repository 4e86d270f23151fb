// A bare loopback peer driven step by step from the test's own thread. It
// has no thread of its own and reads only when told to, so a test can count
// the process's threads around it, leave the client's data unread, or end
// the connection at a moment of its choosing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/peer.h"

namespace vkrtest {

class RawPeer {
public:
    // Binds and listens at once; without an address it draws loopback
    // addresses until one is free, as ScriptedPeer does.
    explicit RawPeer(uint16_t port = kModulePort, std::string ip = {});
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    const std::string &Ip() const { return ip_; }
    uint16_t Port() const { return port_; }
    bool Listening() const { return listener_ != ScriptedPeer::kNoSocket; }

    // Takes the next connection (closing the previous one); false on time-out.
    bool Accept(int timeoutMs = 10000);
    // Reads exactly n bytes of the current connection; false on time-out or end.
    bool Read(std::size_t n, Bytes &out, int timeoutMs = 10000);
    bool Send(const Bytes &bytes);
    // Waits until the client ends the current connection; false on time-out
    // or when data arrives instead.
    bool WaitEnd(int timeoutMs = 10000);
    // Ends the current connection in order (shutdown, close)...
    void Close();
    // ...or abortively: unread data is dropped and the client sees a reset.
    void Reset();

private:
    using Sock = ScriptedPeer::Sock;
    bool WaitReadable(Sock s, int timeoutMs);

    std::string ip_;
    uint16_t port_;
    Sock listener_ = ScriptedPeer::kNoSocket;
    Sock conn_ = ScriptedPeer::kNoSocket;
};

}  // namespace vkrtest
