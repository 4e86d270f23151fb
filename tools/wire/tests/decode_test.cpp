// The protocol decoder on hand-made byte streams: frames cut out of any
// segmentation, every command and reply decoded, malformed content named,
// bytes that form no frame reported, replies matched to their requests.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decode.h"

using namespace velkor::wire;

namespace {

// Prefixes the content with one length byte holding its size, so Fr("RSta") is the five bytes 4 R
// S t a; a size must fit in that byte.
Bytes Fr(const std::string &content) { return Bytes(1, char(content.size())) + content; }
// Builds raw bytes from ints, each narrowed to a char, so values such as 0xFF land as the intended
// byte.
Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(char(x));
    return b;
}

// A fixed instant: replies are fed at t0 plus an exact offset, so round-trip times compare
// exactly.
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1700000000));

// Each item is followed by "; ", so a substring search finds a text anywhere in the list, and the
// upload test can compare the whole joined text, trailing separator included.
std::string Joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + "; ";
    return s;
}

// One request and its reply through a conversation.
struct Case {
    const char *name;
    Bytes request, reply;
    const char *requestSummary;  // substring expected
    const char *replySummary;
    const char *requestProblem;  // substring of a problem, or "" for none
    const char *replyProblem;
    // Checked like the problem fields: non-empty text must appear among the reply's warnings, ""
    // means the reply carries none.
    const char *replyWarning;
};

class DecodeTable : public ::testing::TestWithParam<Case> {};

// Feeds the request toward the module at t0 and the reply toward the client 3 ms later, on a fresh
// Conversation; the reply must be matched to that request, so its rttMs is exactly 3.0.
TEST_P(DecodeTable, RequestAndReply) {
    const Case &c = GetParam();
    Conversation conv;
    const auto req = conv.Feed(Direction::ToModule, c.request, t0);
    // A whole frame fed in one piece gives exactly one frame; ASSERT stops before an empty vector
    // is indexed.
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].kind, Frame::Kind::Request);
    EXPECT_NE(req[0].summary.find(c.requestSummary), std::string::npos) << req[0].summary;
    // Dereferencing tests for an empty string: "" means no problem may be reported, any other text
    // must appear in the joined problems.
    if (*c.requestProblem)
        EXPECT_NE(Joined(req[0].problems).find(c.requestProblem), std::string::npos) << Joined(req[0].problems);
    else
        EXPECT_TRUE(req[0].problems.empty()) << Joined(req[0].problems);
    if (c.reply.empty()) return;
    const auto rep = conv.Feed(Direction::ToClient, c.reply, t0 + std::chrono::milliseconds(3));
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0].kind, Frame::Kind::Reply);
    EXPECT_NE(rep[0].summary.find(c.replySummary), std::string::npos) << rep[0].summary;
    ASSERT_TRUE(rep[0].rttMs.has_value());
    EXPECT_DOUBLE_EQ(*rep[0].rttMs, 3.0);
    if (*c.replyProblem)
        EXPECT_NE(Joined(rep[0].problems).find(c.replyProblem), std::string::npos) << Joined(rep[0].problems);
    else
        EXPECT_TRUE(rep[0].problems.empty()) << Joined(rep[0].problems);
    if (*c.replyWarning)
        EXPECT_NE(Joined(rep[0].warnings).find(c.replyWarning), std::string::npos) << Joined(rep[0].warnings);
    else
        EXPECT_TRUE(rep[0].warnings.empty()) << Joined(rep[0].warnings);
}

// 40 bytes of status reply data; the stale-reply case reuses them as an answer to RADI to get its
// "40 data bytes" warning.
const Bytes kStatus = B({1, 1, 4, 3, 192, 168, 1, 103, 255, 255, 255, 0, 192, 168, 1, 1, 10, 0, 0, 0, 7, 0, 0, 0,
                         2, 0, 0, 0, 1, 0, 0, 0, 1, 0x0F, 0, 0, 0, 0, 0xFF, 0x3F});

// Fields run request, reply, request summary, reply summary, then request problem, reply problem
// and reply warning, where "" demands an empty list; malformed cases still carry a reply, so
// pairing and the 3 ms round trip are checked for them too.
INSTANTIATE_TEST_SUITE_P(
    Commands, DecodeTable,
    ::testing::Values(
        Case{"status", Fr("RSta"), Fr("R_OK" + Fr(kStatus)),
             "read the status", "status: module 3, firmware 1.4, ip 192.168.1.103/255.255.255.0 gw 192.168.1.1, up 10 s, "
             "7 requests, 2 errors, 1 uploads, 1 connections, directions 0F 00 00 00 00 FF, latch 0-5", "", "", ""},
        Case{"inputs", Fr("RADI"), Fr("R_OK" + Fr(B({0x05, 0, 0, 0, 0, 0x80}))), "read the inputs",
             "levels 05 00 00 00 00 80 (high: 0 2 47)", "", "", ""},
        Case{"latched", Fr("RAWL" + B({1, 1})), Fr("R_OK" + Fr(B({1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0}))),
             "latch 01 (clears them)", "latched 03 00 00 00 00 00 (changed: 0 1)", "", "", ""},
        Case{"configure", Fr("ChIO" + B({6, 0xFF, 0, 0, 0, 0, 0x0F, 1, 0x21})), Fr("W_OK" + B({6})),
             "configure 6 ports: directions FF 00 00 00 00 0F, latch enable 21 (ports 0,5)", "module reports 6", "",
             "", ""},
        Case{"write all", Fr("WADO" + B({2, 0xAA, 0x55})), Fr("W_OK" + B({2})),
             "write the outputs of 2 ports: AA 55", "module reports 2", "", "", ""},
        Case{"write one line", Fr("WPDO" + B({12, 0, 4, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0})), Fr("W_OK" + B({6})),
             "line 10 on", "module reports 6", "", "", ""},
        Case{"write masked", Fr("WPDO" + B({4, 0x0F, 0xF0, 0x05, 0x50})), Fr("W_OK" + B({2})),
             "mask 0F F0, data 05 50", "module reports 2", "", "", ""},
        Case{"ip", Fr("ChIP" + B({192, 168, 1, 10})), Fr("W_OK" + B({192, 168, 1, 10})),
             "change the IP address to 192.168.1.10", "done: 192.168.1.10", "", "", ""},
        Case{"network", Fr("ChNW" + B({10, 0, 0, 5, 255, 255, 255, 0, 10, 0, 0, 1})),
             Fr("W_OK" + B({10, 0, 0, 5, 255, 255, 255, 0, 10, 0, 0, 1})),
             "ip 10.0.0.5, subnet 255.255.255.0, gateway 10.0.0.1", "done: ip 10.0.0.5", "", "", ""},
        Case{"module error", Fr("WADO" + B({7, 0, 0, 0, 0, 0, 0, 0})), Fr("_Err" + B({3, 0, 0, 0})),
             "write the outputs of 7 ports", "module error 3 (value out of range)", "", "", ""},
        Case{"garbage word", Fr("RADI"), Fr("G@RB" + Fr(B({0, 0, 0, 0, 0, 0}))), "read the inputs",
             "payload 06 00", "", "\"G@RB\" is not a status word", ""},
        Case{"stale reply of another command", Fr("RADI"), Fr("R_OK" + Fr(kStatus)), "read the inputs",
             "levels 01 01 04 03 C0 A8", "", "", "40 data bytes where RADI answers 6"},
        Case{"write answered as a read", Fr("WADO" + B({1, 1})), Fr("R_OK" + Fr(B({1}))), "write the outputs",
             "read reply, 1 data bytes", "", "", "\"R_OK\" answers WADO"},
        Case{"inner length too long", Fr("WADO" + B({9, 1})), Fr("_Err" + B({2, 0, 0, 0})), "write the outputs",
             "module error 2 (malformed request)", "inner length byte promises more bytes than follow", "", ""},
        Case{"odd mask and data", Fr("WPDO" + B({3, 1, 2, 3})), Fr("_Err" + B({4, 0, 0, 0})),
             "write outputs under a mask: 01 02 03", "odd number of mask and data bytes", "odd number", "", ""},
        Case{"short request", Fr("RA"), Fr("_Err" + B({2, 0, 0, 0})), "2 content bytes: 52 41",
             "malformed request", "too short for a command code", "", ""},
        Case{"short reply", Fr("RSta"), Fr("R_"), "read the status", "2 content bytes", "",
             "too short for a status word", ""},
        Case{"unknown command", Fr("Hello"), Fr("_Err" + B({1, 0, 0, 0})), "unknown command code, 1 parameter byte: 6F",
             "module error 1 (unknown command code)", "", "", ""},
        Case{"error code cut short", Fr("RSta"), Fr("_Err" + B({77, 0})), "read the status", "module error 77",
             "", "2 code bytes (expected 4)", ""},
        Case{"read data count too long", Fr("RADI"), Fr("R_OK" + B({9, 1, 2})), "read the inputs", "levels 01 02",
             "", "data count promises more bytes than follow", "2 data bytes where RADI answers 6"}),
    [](const ::testing::TestParamInfo<Case> &i) {
        // gtest takes only letters, digits and underscores in parameter names, so "write one line"
        // becomes write_one_line; the uint8_t cast keeps isalnum's argument non-negative.
        std::string n;
        for (const char *p = i.param.name; *p; ++p) n += std::isalnum(uint8_t(*p)) ? *p : '_';
        return n;
    });

// Frames do not care how the stream is cut: every split of a stream gives
// the same frames, and bytes of a frame begun but not finished are held.
TEST(Decode, FramesOutOfAnySegmentation) {
    // 20 bytes, six frames: a zero-length frame at offset 0, RSta at 1, RADI at 6, two more
    // zero-length frames, then RAWL with two parameter bytes.
    const Bytes stream = B({0}) + Fr("RSta") + Fr("RADI") + B({0, 0}) + Fr("RAWL" + B({1, 0}));
    // Every pair 0 <= cut1 <= cut2 <= 20, 231 in all, gives three pieces that may be empty or end
    // mid-frame, each split on a new splitter.
    for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1)
        for (std::size_t cut2 = cut1; cut2 <= stream.size(); ++cut2) {
            FrameSplitter s(Direction::ToModule);
            std::vector<Frame> all;
            for (const Bytes &piece : {stream.substr(0, cut1), stream.substr(cut1, cut2 - cut1), stream.substr(cut2)})
                for (Frame &f : s.Feed(piece, t0)) all.push_back(f);
            ASSERT_EQ(all.size(), 6u) << cut1 << "," << cut2;
            EXPECT_EQ(all[0].kind, Frame::Kind::Empty);
            EXPECT_EQ(all[1].raw, Fr("RSta"));
            // Offsets count from the start of the stream, not of the piece in which the frame was
            // completed.
            EXPECT_EQ(all[2].offset, 6u);
            EXPECT_EQ(all[5].raw, Fr("RAWL" + B({1, 0})));
            // With the whole stream fed nothing is held, so Finish has no leftover frame to
            // report.
            EXPECT_EQ(s.Pending(), 0u);
            EXPECT_FALSE(s.Finish(t0).has_value());
        }
}

TEST(Decode, BytesThatFormNoFrameAreReportedAtTheEnd) {
    Conversation conv;
    // Length byte 11 promises 11 content bytes but only 3 follow, so Feed holds all four bytes and
    // returns nothing.
    EXPECT_TRUE(conv.Feed(Direction::ToClient, B({11, 'R', '_', 'O'}), t0).empty());
    // End turns the held bytes into one Stray frame, counted as malformed.
    const auto end = conv.End(Direction::ToClient, t0);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].kind, Frame::Kind::Stray);
    EXPECT_TRUE(end[0].Malformed());
    EXPECT_EQ(end[0].raw, B({11, 'R', '_', 'O'}));
    EXPECT_NE(end[0].summary.find("4 bytes that do not form a frame (length byte 11, 3 of 11 content bytes)"),
              std::string::npos)
        << end[0].summary;
    // The first End already handed the held bytes over, so a second End reports nothing.
    EXPECT_TRUE(conv.End(Direction::ToClient, t0).empty());
}

// The module answers in order; a reply finds the oldest request waiting.
TEST(Decode, RepliesMatchRequestsInOrder) {
    // The argument is the client's time-out in ms, the bound the late warning below measures
    // against.
    Conversation conv(100);
    using std::chrono::milliseconds;
    // Two requests back to back: the second is sent with one unanswered.
    auto r = conv.Feed(Direction::ToModule, Fr("RSta") + Fr("RADI"), t0);
    ASSERT_EQ(r.size(), 2u);
    // unanswered counts requests already waiting when this one went out: none for RSta, RSta
    // itself for RADI.
    EXPECT_EQ(r[0].unanswered, 0u);
    EXPECT_EQ(r[1].unanswered, 1u);
    // The first reply takes the oldest waiting request, RSta; 250 ms is past the 100 ms bound, so
    // it is marked late.
    auto a = conv.Feed(Direction::ToClient, Fr("R_OK" + Fr(kStatus)), t0 + milliseconds(250));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].answers, "RSta");
    EXPECT_TRUE(a[0].late);
    EXPECT_NE(Joined(a[0].warnings).find("late: 250 ms, after the client's 100 ms time-out"), std::string::npos);
    // Two replies in one feed: R_OK answers RADI and leaves nothing waiting, so W_OK answers no
    // request and gets only a warning.
    a = conv.Feed(Direction::ToClient, Fr("R_OK" + Fr(B({0, 0, 0, 0, 0, 0}))) + Fr("W_OK"), t0 + milliseconds(260));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].answers, "RADI");
    EXPECT_FALSE(a[1].answers.has_value());
    EXPECT_NE(Joined(a[1].warnings).find("no request outstanding"), std::string::npos);
    EXPECT_EQ(conv.Outstanding(), 0u);
}

// An upload is one request: only "UFin" waits for the reply, whose count
// and the records' own checks are decoded.
TEST(Decode, UploadIsOneRequest) {
    Conversation conv;
    // Upld carries 2 records and two checksum bytes, the lower first, as the summary "3412" shows;
    // the two records differ only in their last character, and only the second must fail its own
    // check.
    const Bytes msg = Fr("Upld" + B({2, 0, 0, 0, 0x12, 0x34})) + Fr("UDat:0100000055AA") + Fr("UDat:0100000055AB") +
                      Fr("UFin" + B({0, 0}));
    const auto f = conv.Feed(Direction::ToModule, msg, t0);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].summary, "begin an upload of 2 records, checksum 3412");
    // Neither Upld nor UDat waits for a reply, so four frames leave one request outstanding.
    EXPECT_FALSE(f[0].expectsReply);
    EXPECT_EQ(f[1].summary, "upload record of 1 byte at 0000");
    EXPECT_FALSE(f[1].expectsReply);
    EXPECT_TRUE(f[1].warnings.empty());
    EXPECT_EQ(Joined(f[2].warnings), "record checksum is wrong; ");
    EXPECT_TRUE(f[3].expectsReply);
    EXPECT_EQ(conv.Outstanding(), 1u);
    // W_OK with a count of 2 answers UFin and is summarized as the accepted record count.
    const auto r = conv.Feed(Direction::ToClient, Fr("W_OK" + B({2, 0, 0, 0})), t0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].answers, "UFin");
    EXPECT_EQ(r[0].summary, "upload accepted: 2 records");
    // "UDat" outside an upload is a request of its own (the module refuses it).
    EXPECT_TRUE(conv.Feed(Direction::ToModule, Fr("UDat:00000001FF"), t0)[0].expectsReply);
}

// Whatever arrives, every byte ends up in exactly one frame or in the bytes
// reported as forming none, in order: nothing is dropped silently.
TEST(Decode, EveryByteIsAccountedForInAnyStream) {
    // Fixed seed, so a failing round can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        Bytes stream;
        const int n = int(rng() % 400);
        // One byte in four is 0 to 7, so short length bytes are common and frames often finish
        // inside the stream instead of leaving everything held.
        for (int i = 0; i < n; ++i) stream.push_back(char(rng() % 4 == 0 ? rng() % 8 : rng() % 256));
        for (Direction d : {Direction::ToModule, Direction::ToClient}) {
            Conversation conv;
            Bytes seen;
            for (std::size_t at = 0; at < stream.size();) {
                const std::size_t k = std::min<std::size_t>(1 + rng() % 30, stream.size() - at);
                for (const Frame &f : conv.Feed(d, std::string_view(stream).substr(at, k), t0)) {
                    // A frame must start exactly where the previous one ended: no gap, no overlap.
                    EXPECT_EQ(f.offset, seen.size());
                    seen += f.raw;
                }
                at += k;
            }
            // Only Stray frames may be left for End, holding the bytes no frame took.
            for (const Frame &f : conv.End(d, t0)) {
                EXPECT_EQ(f.kind, Frame::Kind::Stray);
                seen += f.raw;
            }
            ASSERT_EQ(seen, stream) << "round " << round;
        }
    }
}

TEST(Decode, WordsAreShownPrintable) {
    EXPECT_EQ(WordText("R_OK"), "R_OK");
    // Bytes outside printable text, and the backslash itself, become \xNN in upper-case hex, so 0
    // shows as \x00 and '\' as \x5C.
    EXPECT_EQ(WordText(B({'G', 0, '\\', 0xFF})), "G\\x00\\x5C\\xFF");
    // Two all-high bytes give 16 lines, but only the first 12 are listed before "...".
    EXPECT_EQ(HighLines(B({0xFF, 0xFF})), "0 1 2 3 4 5 6 7 8 9 10 11 ...");
    EXPECT_EQ(ErrorMeaning(34), "upload checksum mismatch");
    EXPECT_EQ(ErrorMeaning(77), "not a code this version knows");
}

}  // namespace
