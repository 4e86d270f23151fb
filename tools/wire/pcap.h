// Capture files that Wireshark and tshark open: each relayed connection
// written as the TCP conversation between the client and the module, with
// headers built from the real endpoints (handshake, data with consistent
// sequence and acknowledgement numbers, FIN or RST at the end), so that
// TCP reassembly works on them. libpcap's dump functions write the file
// where the build has them; elsewhere (Windows) the file format's own
// layout is written directly. Both give the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "decode.h"

namespace velkor::wire {

// An IPv4 or IPv6 address in network byte order, and a port.
struct Endpoint {
    bool v6 = false;
    uint8_t addr[16] = {};
    uint16_t port = 0;

    static Endpoint V4(uint32_t hostOrder, uint16_t port);
};

// Writes packet records to a file; the two implementations behind it.
class PcapSink {
public:
    virtual ~PcapSink() = default;
    virtual void Write(Clock::time_point t, std::string_view packet) = 0;  // raw IP packet
};

enum class PcapBackend { Auto, Builtin, Libpcap };

class PcapWriter {
public:
    // Opens (truncates) the file; throws std::runtime_error with the reason.
    explicit PcapWriter(const std::string &path, PcapBackend backend = PcapBackend::Auto);
    ~PcapWriter();
    static bool HaveLibpcap();

    // One connection: the handshake is written at Open.
    void Open(uint64_t conn, const Endpoint &client, const Endpoint &module, Clock::time_point t);
    void Data(uint64_t conn, Direction d, std::string_view bytes, Clock::time_point t);
    void Fin(uint64_t conn, Direction d, Clock::time_point t);    // the sender of d closed its side
    void Reset(uint64_t conn, Direction d, Clock::time_point t);  // the sender of d reset the connection
    void Close(uint64_t conn);                                    // forget it

private:
    struct Side {
        Endpoint ep;
        uint32_t seq = 0;  // next sequence number this side sends
    };
    struct Conn {
        Side client, module;
    };
    void Segment(Conn &c, Direction d, uint8_t flags, std::string_view payload, Clock::time_point t);

    std::mutex mu_;
    std::unique_ptr<PcapSink> sink_;
    std::map<uint64_t, Conn> conns_;
};

}  // namespace velkor::wire
