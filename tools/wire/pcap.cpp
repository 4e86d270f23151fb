/*
 * Turns relayed connections into a capture file of made-up TCP/IP packets. PcapWriter picks a sink
 * when it is built: libpcap's dumper, or a writer of the file layout itself. Open writes a
 * three-way handshake and stores each side's next sequence number in conns_, guarded by mu_. Data,
 * Fin and Reset look the connection up and hand each piece to Segment, which builds the TCP and IP
 * headers, moves the sender's sequence number on and passes the packet to the sink. Calls for a
 * connection never opened, or already closed, write nothing.
 */
#include "pcap.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifdef VELKOR_HAVE_LIBPCAP
#include <pcap/pcap.h>
#endif

namespace velkor::wire {

namespace {

constexpr uint32_t kSnapLen = 65535;
constexpr uint32_t kLinktypeRaw = 101;  // each record a bare IPv4 or IPv6 packet
// The largest payload of one segment: an IPv6 and a TCP header fit beside
// it within the snapshot length.
constexpr std::size_t kMaxSegment = kSnapLen - 40 - 20;

// TCP flag bits as they sit in the header's flags byte.
enum : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };

// Network byte order, high byte first; Put32 writes the high half first, so 0x01020304 gives 01 02
// 03 04.
void Put16(std::string &s, uint16_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v & 0xFF));
}
void Put32(std::string &s, uint32_t v) {
    Put16(s, uint16_t(v >> 16));
    Put16(s, uint16_t(v & 0xFFFF));
}
// Little-endian, used only for the builtin sink's file and record headers.
void PutLe32(std::string &s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i) & 0xFF));
}

// The Internet checksum's running sum over big-endian 16-bit words.
uint32_t Sum(std::string_view b, uint32_t acc = 0) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) acc += uint32_t(uint8_t(b[i])) << 8 | uint8_t(b[i + 1]);
    // An odd trailing byte counts as the high half of a word padded with zero: bytes 01 02 03 add
    // 0x0102 + 0x0300 = 0x0402.
    if (b.size() % 2) acc += uint32_t(uint8_t(b.back())) << 8;
    return acc;
}
// Carries are folded back in until the sum fits 16 bits, then the ones' complement is taken:
// 0x1FFFE folds to 0xFFFF, giving 0x0000.
uint16_t Fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc & 0xFFFF);
}

// Splits microseconds since the epoch into whole seconds and the rest: 1500000 us gives sec 1,
// usec 500000.
void Micros(Clock::time_point t, uint32_t &sec, uint32_t &usec) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    sec = uint32_t(us / 1000000);
    usec = uint32_t(us % 1000000);
}

// The file format's published layout: a 24-byte file header, then a
// 16-byte header before each packet, in the writer's byte order (the magic
// number tells readers which).
class BuiltinSink : public PcapSink {
public:
    // The file header is written at once, so a capture with no packets is still a readable file;
    // every field is little-endian, which the magic number tells readers.
    explicit BuiltinSink(const std::string &path) : f_(std::fopen(path.c_str(), "wb")) {
        if (!f_) throw std::runtime_error(path + ": " + std::strerror(errno));
        std::string h;
        PutLe32(h, 0xA1B2C3D4);
        h += std::string("\x02\x00\x04\x00", 4);  // version 2.4
        PutLe32(h, 0);                            // time zone offset
        PutLe32(h, 0);                            // timestamp accuracy
        PutLe32(h, kSnapLen);
        PutLe32(h, kLinktypeRaw);
        Put(h);
    }
    ~BuiltinSink() override { std::fclose(f_); }
    void Write(Clock::time_point t, std::string_view packet) override {
        uint32_t sec, usec;
        Micros(t, sec, usec);
        std::string h;
        PutLe32(h, sec);
        PutLe32(h, usec);
        // Captured and original lengths are the same: Data keeps each packet within kSnapLen, so
        // none is cut.
        PutLe32(h, uint32_t(packet.size()));
        PutLe32(h, uint32_t(packet.size()));
        h.append(packet);
        Put(h);
    }

private:
    void Put(const std::string &s) {
        // Flushed record by record: a capture cut short by Ctrl+C stays readable.
        std::fwrite(s.data(), 1, s.size(), f_);
        std::fflush(f_);
    }
    std::FILE *f_;
};

#ifdef VELKOR_HAVE_LIBPCAP
class LibpcapSink : public PcapSink {
public:
    // DLT_RAW matches the builtin sink's link type, so both back ends describe packets alike.
    explicit LibpcapSink(const std::string &path) : p_(pcap_open_dead(DLT_RAW, int(kSnapLen))) {
        if (!p_) throw std::runtime_error("libpcap: pcap_open_dead failed");
        d_ = pcap_dump_open(p_, path.c_str());
        // The constructor throws here, so no destructor will run: p_ has to be closed before
        // throwing.
        if (!d_) {
            const std::string why = pcap_geterr(p_);
            pcap_close(p_);
            throw std::runtime_error(why);
        }
    }
    ~LibpcapSink() override {
        pcap_dump_close(d_);
        pcap_close(p_);
    }
    void Write(Clock::time_point t, std::string_view packet) override {
        uint32_t sec, usec;
        Micros(t, sec, usec);
        pcap_pkthdr h{};
        h.ts.tv_sec = sec;
        h.ts.tv_usec = usec;
        h.caplen = h.len = uint32_t(packet.size());
        pcap_dump(reinterpret_cast<u_char *>(d_), &h, reinterpret_cast<const u_char *>(packet.data()));
        pcap_dump_flush(d_);
    }

private:
    pcap_t *p_;
    pcap_dumper_t *d_ = nullptr;
};
#endif

// An IPv4 endpoint as an IPv4-mapped IPv6 one, for a connection whose other
// side is IPv6.
Endpoint Mapped(const Endpoint &e) {
    // Gives the IPv4-mapped form ::ffff:a.b.c.d: bytes 10 and 11 are 0xFF and the IPv4 address
    // fills the last four.
    if (e.v6) return e;
    Endpoint m;
    m.v6 = true;
    m.addr[10] = m.addr[11] = 0xFF;
    std::memcpy(m.addr + 12, e.addr, 4);
    m.port = e.port;
    return m;
}

}  // namespace

Endpoint Endpoint::V4(uint32_t hostOrder, uint16_t port) {
    Endpoint e;
    // The most significant byte comes first: 0xC0A8010A gives 192 168 1 10.
    for (int i = 0; i < 4; ++i) e.addr[i] = uint8_t(hostOrder >> (24 - 8 * i));
    e.port = port;
    return e;
}

bool PcapWriter::HaveLibpcap() {
#ifdef VELKOR_HAVE_LIBPCAP
    return true;
#else
    return false;
#endif
}

// Auto and Libpcap both use libpcap where the build has it; without it Libpcap throws and Auto
// falls back to the builtin writer.
PcapWriter::PcapWriter(const std::string &path, PcapBackend backend) {
#ifdef VELKOR_HAVE_LIBPCAP
    if (backend != PcapBackend::Builtin) {
        sink_ = std::make_unique<LibpcapSink>(path);
        return;
    }
#else
    if (backend == PcapBackend::Libpcap) throw std::runtime_error("this build has no libpcap");
#endif
    sink_ = std::make_unique<BuiltinSink>(path);
}

PcapWriter::~PcapWriter() = default;

void PcapWriter::Open(uint64_t conn, const Endpoint &client, const Endpoint &module, Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    Conn c;
    // If either side is IPv6, both are written as IPv6, since one packet's two addresses must
    // share a family.
    const bool v6 = client.v6 || module.v6;
    c.client.ep = v6 ? Mapped(client) : client;
    c.module.ep = v6 ? Mapped(module) : module;
    // Initial sequence numbers: any will do, distinct per connection.
    c.client.seq = uint32_t(0x1000000u * (conn % 200) + 1000);
    c.module.seq = uint32_t(0x5000000u + 0x10000u * (conn % 200) + 2000);
    // Order matters: each SYN moves its sender's sequence number on by one in Segment, so the
    // SYN-ACK and the final ACK acknowledge the right numbers.
    Segment(c, Direction::ToModule, kSyn, {}, t);
    Segment(c, Direction::ToClient, kSyn | kAck, {}, t);
    Segment(c, Direction::ToModule, kAck, {}, t);
    conns_[conn] = c;
}

void PcapWriter::Data(uint64_t conn, Direction d, std::string_view bytes, Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    // Empty input writes nothing; longer input is cut into pieces of at most kMaxSegment.
    while (!bytes.empty()) {
        const std::string_view piece = bytes.substr(0, kMaxSegment);
        Segment(it->second, d, kPsh | kAck, piece, t);
        bytes.remove_prefix(piece.size());
    }
}

void PcapWriter::Fin(uint64_t conn, Direction d, Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(conn);
    if (it != conns_.end()) Segment(it->second, d, kFin | kAck, {}, t);
}

void PcapWriter::Reset(uint64_t conn, Direction d, Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(conn);
    if (it != conns_.end()) Segment(it->second, d, kRst | kAck, {}, t);
}

void PcapWriter::Close(uint64_t conn) {
    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(conn);
}

// The acknowledgement number is the other side's next sequence number; each side's number moves
// only with its own segments, so everything sent so far counts as received.
void PcapWriter::Segment(Conn &c, Direction d, uint8_t flags, std::string_view payload, Clock::time_point t) {
    Side &from = d == Direction::ToModule ? c.client : c.module;
    Side &to = d == Direction::ToModule ? c.module : c.client;
    const bool v6 = from.ep.v6;
    const std::size_t alen = v6 ? 16 : 4;

    std::string tcp;
    Put16(tcp, from.ep.port);
    Put16(tcp, to.ep.port);
    Put32(tcp, from.seq);
    Put32(tcp, (flags & kAck) ? to.seq : 0);
    tcp.push_back(char(5 << 4));  // 20-byte header, no options
    tcp.push_back(char(flags));
    Put16(tcp, 65535);  // window
    Put16(tcp, 0);      // checksum, below
    Put16(tcp, 0);      // urgent pointer
    tcp.append(payload);

    // The pseudo-header the TCP checksum covers.
    std::string pseudo(reinterpret_cast<const char *>(from.ep.addr), alen);
    pseudo.append(reinterpret_cast<const char *>(to.ep.addr), alen);
    if (v6) {
        Put32(pseudo, uint32_t(tcp.size()));
        Put32(pseudo, 6);
    } else {
        pseudo.push_back(0);
        pseudo.push_back(6);
        Put16(pseudo, uint16_t(tcp.size()));
    }
    // Computed while the checksum field is still zero, then stored at header bytes 16 and 17.
    const uint16_t tsum = Fold(Sum(tcp, Sum(pseudo)));
    tcp[16] = char(tsum >> 8);
    tcp[17] = char(tsum & 0xFF);

    std::string ip;
    if (v6) {
        // Version 6 with zero traffic class and flow label; the payload length is the TCP segment
        // alone.
        Put32(ip, 0x60000000);
        Put16(ip, uint16_t(tcp.size()));
        ip.push_back(6);    // next header: TCP
        ip.push_back(64);   // hop limit
    } else {
        // Version 4, header length 5 words (20 bytes, no options).
        ip.push_back(0x45);
        ip.push_back(0);
        Put16(ip, uint16_t(20 + tcp.size()));
        Put16(ip, 0);       // identification
        Put16(ip, 0x4000);  // don't fragment
        ip.push_back(64);   // TTL
        ip.push_back(6);    // TCP
        Put16(ip, 0);       // header checksum, below
    }
    ip.append(reinterpret_cast<const char *>(from.ep.addr), alen);
    ip.append(reinterpret_cast<const char *>(to.ep.addr), alen);
    if (!v6) {
        // The IPv4 header checksum covers just the 20 header bytes, so it is computed only after
        // both addresses are appended.
        const uint16_t isum = Fold(Sum(ip));
        ip[10] = char(isum >> 8);
        ip[11] = char(isum & 0xFF);
    }
    ip += tcp;

    // SYN and FIN take a sequence number each, data its length.
    from.seq += uint32_t(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
    // Runs under mu_, held by every caller, so records from different connections never interleave
    // inside the sink.
    sink_->Write(t, ip);
}

}  // namespace velkor::wire
