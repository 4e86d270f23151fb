// The capture file writer: the file format's own layout gives the same
// bytes as libpcap's dump functions, and what it writes reads back as whole
// TCP conversations (IPv4, IPv6, and the two mixed).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pcap.h"
#include "pcap_reader.h"
#include "support/temp_file.h"

using namespace velkor::wire;

namespace {

// Whole file as bytes; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets only the last address byte and the port; the other bytes keep Endpoint's defaults.
Endpoint V6(uint8_t last, uint16_t port) {
    Endpoint e;
    e.v6 = true;
    e.addr[15] = last;
    e.port = port;
    return e;
}

// A conversation with data both ways, a segment larger than one packet
// holds, a half-close each way, and a second connection that is reset.
void Write(PcapWriter &w, const Endpoint &client, const Endpoint &module) {
    // A fixed microsecond timestamp, so both backends write identical records.
    const Clock::time_point t(std::chrono::microseconds(1700000000123456));
    w.Open(1, client, module, t);
    w.Data(1, Direction::ToModule, std::string("\x04RADI", 5), t);
    // 70000 bytes exceed the 65535-byte snapshot length, so the writer must split them across
    // packets.
    w.Data(1, Direction::ToClient, std::string(70000, 'x'), t + std::chrono::milliseconds(2));
    w.Fin(1, Direction::ToModule, t);
    w.Fin(1, Direction::ToClient, t);
    w.Close(1);
    Endpoint c2 = client;
    // The second connection uses the next client port, so the reader keys it as 40001.
    c2.port = uint16_t(client.port + 1);
    w.Open(2, c2, module, t);
    w.Data(2, Direction::ToModule, "\x04RSta", t);
    w.Reset(2, Direction::ToClient, t);
    w.Close(2);
    // Data after Close must write no packet: the count stays 13 and stream 2 holds only RSta.
    w.Data(2, Direction::ToModule, "ignored: closed", t);
}

TEST(Pcap, WritesWholeConversations) {
    struct Row {
        const char *name;
        Endpoint client, module;
    };
    const Row rows[] = {
        {"ipv4", Endpoint::V4(0x7F000001, 40000), Endpoint::V4(0x7F000002, 51936)},
        {"ipv6", V6(1, 40000), V6(2, 51936)},
        {"mixed", Endpoint::V4(0x7F000001, 40000), V6(2, 51936)},
    };
    for (const Row &r : rows) {
        vkrtest::TempFile file("");
        {
            // Scoped, so the writer's lifetime ends before the file is read back.
            PcapWriter w(file.Path(), PcapBackend::Builtin);
            Write(w, r.client, r.module);
        }
        const wiretest::Capture c = wiretest::ReadCapture(file.Path());
        ASSERT_TRUE(c.error.empty()) << r.name << ": " << c.error;
        // 101 is the raw-IP link type, matching the reader's packets that start at the IP header.
        EXPECT_EQ(c.linktype, 101u);
        EXPECT_EQ(c.snaplen, 65535u);
        ASSERT_EQ(c.streams.size(), 2u) << r.name;
        const auto &s1 = c.streams.at(40000);
        EXPECT_TRUE(s1.handshake);
        EXPECT_TRUE(s1.checksumsOk) << r.name;
        EXPECT_EQ(s1.toModule, std::string("\x04RADI", 5));
        EXPECT_EQ(s1.toClient, std::string(70000, 'x'));
        EXPECT_TRUE(s1.finFromClient && s1.finFromModule);
        const auto &s2 = c.streams.at(40001);
        EXPECT_EQ(s2.toModule, "\x04RSta");
        EXPECT_TRUE(s2.rstSeen);
        EXPECT_EQ(s2.toClient, "");
        // 2 x 3 handshake + 1 + 2 (70000 bytes) + 2 FIN + 1 + 1 RST
        EXPECT_EQ(c.packets, 13u) << r.name;
    }
}

TEST(Pcap, BuiltinWriterMatchesLibpcap) {
    // Fails rather than skips, so a build without libpcap cannot pass silently.
    if (!PcapWriter::HaveLibpcap()) GTEST_FAIL() << "this build has no libpcap (libpcap-dev; scripts/install-deps)";
    vkrtest::TempFile a(""), b("");
    {
        PcapWriter w(a.Path(), PcapBackend::Builtin);
        Write(w, Endpoint::V4(0x7F000001, 40000), Endpoint::V4(0x7F000002, 51936));
    }
    {
        PcapWriter w(b.Path(), PcapBackend::Libpcap);
        Write(w, Endpoint::V4(0x7F000001, 40000), Endpoint::V4(0x7F000002, 51936));
    }
    const std::string x = Slurp(a.Path()), y = Slurp(b.Path());
    EXPECT_GT(x.size(), 70000u);
    // Compared with EXPECT_TRUE so a mismatch prints sizes, not two 70000-byte strings.
    EXPECT_TRUE(x == y) << "sizes " << x.size() << " and " << y.size();
}

TEST(Pcap, RefusesAFileItCannotWrite) {
    // Each backend must throw on a path it cannot create; libpcap is tried only where the build
    // has it.
    EXPECT_THROW(PcapWriter("/nonexistent-dir/x.pcap", PcapBackend::Builtin), std::runtime_error);
    if (PcapWriter::HaveLibpcap()) {
        EXPECT_THROW(PcapWriter("/nonexistent-dir/x.pcap", PcapBackend::Libpcap), std::runtime_error);
    }
}

}  // namespace
