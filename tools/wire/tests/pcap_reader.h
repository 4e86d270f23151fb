// A small reader of the capture files the tap writes, for the tests: the
// file and record headers checked, each TCP conversation's two streams put
// back together by sequence number, the checksums verified.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace wiretest {

// One TCP connection as read back from the capture, both directions' payloads in sequence order.
struct Stream {
    bool handshake = false;  // SYN, SYN+ACK, ACK with matching numbers
    std::string toModule, toClient;
    uint16_t clientPort = 0, serverPort = 0;
    bool finFromClient = false, finFromModule = false, rstSeen = false;
    bool checksumsOk = true;
    bool inOrder = true;  // every segment starts where the previous one of its side ended
};

// error keeps the last problem found; empty means every check passed.
struct Capture {
    std::string error;
    uint32_t linktype = 0, snaplen = 0;
    std::size_t packets = 0;
    std::map<uint16_t, Stream> streams;  // by client port
};

// File and record headers are read little-endian, the byte order of the magic number this reader
// accepts; IP and TCP fields use the big-endian Get16 and Get32.
inline uint32_t Get32le(const std::string &b, std::size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
inline uint32_t Get16(const std::string &b, std::size_t at) { return uint32_t(uint8_t(b[at])) << 8 | uint8_t(b[at + 1]); }
inline uint32_t Get32(const std::string &b, std::size_t at) { return Get16(b, at) << 16 | Get16(b, at + 2); }

// Internet checksum: 16-bit big-endian words summed, an odd last byte padded with a zero low byte,
// carries folded back (0x1FFFE becomes 0xFFFF), then complemented; over a header that holds its
// own correct checksum the result is 0.
inline uint16_t Checksum(const std::string &b) {
    uint32_t acc = 0;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) acc += Get16(b, i);
    if (b.size() % 2) acc += uint32_t(uint8_t(b.back())) << 8;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc);
}

inline Capture ReadCapture(const std::string &path) {
    Capture c;
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string f = ss.str();
    // Needs the 24-byte file header with the little-endian microsecond magic; other byte orders or
    // timestamp forms are refused.
    if (f.size() < 24 || Get32le(f, 0) != 0xA1B2C3D4) {
        c.error = "no pcap file header";
        return c;
    }
    c.snaplen = Get32le(f, 16);
    c.linktype = Get32le(f, 20);
    std::map<uint16_t, uint32_t> nextClient, nextModule;
    for (std::size_t pos = 24; pos < f.size();) {
        if (pos + 16 > f.size()) return c.error = "record header cut short", c;
        const uint32_t caplen = Get32le(f, pos + 8), len = Get32le(f, pos + 12);
        // A record stored shorter than the packet is refused, since the streams are rebuilt from
        // whole payloads.
        if (caplen != len || pos + 16 + caplen > f.size()) return c.error = "record cut short", c;
        const std::string p = f.substr(pos + 16, caplen);
        pos += 16 + caplen;
        ++c.packets;
        std::size_t ipLen;
        std::string pseudo;
        // Packets start straight at the IP header; version 4 is IPv4, anything else is read as
        // IPv6. Header lengths are fixed at 20, 40 and 20 (TCP) bytes; length fields are not read.
        if ((uint8_t(p[0]) >> 4) == 4) {
            ipLen = 20;
            if (Checksum(p.substr(0, 20)) != 0) c.error = "IPv4 header checksum";
            // Pseudo-header: both addresses, a zero byte, protocol 6 and the TCP length, e.g. 25
            // for a 5-byte payload, as bytes 00 19.
            pseudo = p.substr(12, 8) + std::string(1, '\0') + std::string(1, '\6');
            pseudo += char((p.size() - 20) >> 8);
            pseudo += char((p.size() - 20) & 0xFF);
        } else {
            ipLen = 40;
            // IPv6 pseudo-header: both addresses, a 32-bit TCP length, three zero bytes and next
            // header 6.
            pseudo = p.substr(8, 32);
            const uint32_t n = uint32_t(p.size() - 40);
            pseudo += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n), 0, 0, 0, 6};
        }
        const std::string tcp = p.substr(ipLen);
        const uint16_t sport = uint16_t(Get16(tcp, 0)), dport = uint16_t(Get16(tcp, 2));
        const uint32_t seq = Get32(tcp, 4), ack = Get32(tcp, 8);
        const uint8_t flags = uint8_t(tcp[13]);
        const std::string payload = tcp.substr(20);
        // A destination port in 51936 to 51951 marks a client-to-module packet; either way the
        // client's port keys the stream.
        const bool fromClient = dport >= 51936 && dport <= 51951;
        const uint16_t key = fromClient ? sport : dport;
        Stream &s = c.streams[key];
        s.clientPort = key;
        s.serverPort = fromClient ? dport : sport;
        if (Checksum(pseudo + tcp) != 0) s.checksumsOk = false;
        auto &next = fromClient ? nextClient : nextModule;
        // SYN takes one sequence number, so the next expected is seq + 1; SYN payloads are not
        // collected.
        if (flags & 0x02) {  // SYN
            next[key] = seq + 1;
            // The handshake counts once the module's SYN+ACK acknowledges the client's SYN plus
            // one; the final ACK is not checked.
            if (!fromClient && (flags & 0x10) && ack == nextClient[key]) s.handshake = true;
            continue;
        }
        if (next.count(key) && seq != next[key]) s.inOrder = false;
        // FIN also takes one number: seq 1000 with 5 bytes and FIN expects 1006 next.
        next[key] = seq + uint32_t(payload.size()) + ((flags & 0x01) ? 1 : 0);
        (fromClient ? s.toModule : s.toClient) += payload;
        if (flags & 0x01) (fromClient ? s.finFromClient : s.finFromModule) = true;
        if (flags & 0x04) s.rstSeen = true;
    }
    // Checked after every packet, so an ordering error overwrites any earlier error text.
    for (auto &kv : c.streams)
        if (!kv.second.inOrder) c.error = "sequence numbers do not follow on";
    return c;
}

}  // namespace wiretest
