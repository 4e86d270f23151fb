// VKR_DEB_StrToStr through the C interface: the caller's bytes go out as one
// frame, the next reply frame comes back without its length byte, and the
// output count follows its table on every path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/os.h"
#include "support/badmem.h"
#include "support/clock.h"
#include "support/peer.h"
#include "velkor.h"

using namespace vkrtest;

namespace {

constexpr uint8_t kFill = 0xEE;  // marks output bytes the call must not write

const uint8_t *U8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }
Bytes Str(const uint8_t *p, std::size_t n) { return Bytes(reinterpret_cast<const char *>(p), n); }
Bytes Filled(std::size_t n) { return Bytes(n, static_cast<char>(kFill)); }

// Connects to the peer after starting its script; disconnects at the end.
class Conn {
public:
    explicit Conn(ScriptedPeer &peer) {
        if (!peer.Listening()) return;
        peer.Start();
        h = VKR_Connect(peer.Ip().c_str(), 0);
    }
    ~Conn() {
        if (h) VKR_Disconnect(h);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    VKR_HANDLE h = nullptr;
};

// Sends "RSta" with a valid buffer and returns the reply text.
Bytes StatusCall(VKR_HANDLE h, uint32_t *result) {
    int32_t inSize = 4, outSize = 64;
    uint8_t out[64];
    *result = VKR_DEB_StrToStr(h, &inSize, U8("RSta"), &outSize, out);
    return *result == 0 ? Str(out, static_cast<std::size_t>(outSize)) : Bytes();
}

}  // namespace

TEST(RawCommand, ReplyIsHandedBackUnjudged) {
    Bytes twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<char>('a' + i));
    struct Case {
        const char *what;
        Bytes wire;
        int32_t capacity;
        Bytes out;
    } cases[] = {
        {"read reply", Frame("R_OK" + B({2, 0x11, 0x22})), 64, "R_OK" + B({2, 0x11, 0x22})},
        {"module error", Frame("_Err" + B({5, 0, 0, 0})), 64, "_Err" + B({5, 0, 0, 0})},
        {"cut to the capacity", Frame(twenty), 8, twenty.substr(0, 8)},
        {"exactly the capacity", Frame("W_OK"), 4, "W_OK"},
        {"one content byte", Frame("Z"), 64, "Z"},
        {"zero-length frames before the reply", B({0, 0}) + Frame("W_OK"), 64, "W_OK"},
    };
    ScriptedPeer peer;
    std::size_t sent = 0;
    for (const Case &c : cases) peer.Reply(sent += 5, c.wire);
    Conn conn(peer);
    ASSERT_NE(conn.h, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t inSize = 4, outSize = c.capacity;
        uint8_t out[64];
        std::memset(out, kFill, sizeof out);
        vkr::os::SetLastErrorValue(0xBEEF);
        const uint32_t r = VKR_DEB_StrToStr(conn.h, &inSize, U8("RSta"), &outSize, out);
        EXPECT_EQ(vkr::os::LastErrorValue(), 0xBEEFu);
        EXPECT_EQ(r, 0u);
        ASSERT_EQ(outSize, static_cast<int32_t>(c.out.size()));
        EXPECT_EQ(Hex(Str(out, c.out.size())), Hex(c.out));
        EXPECT_EQ(Hex(Str(out + c.out.size(), sizeof out - c.out.size())), Hex(Filled(sizeof out - c.out.size())));
        EXPECT_EQ(inSize, 4);
    }
}

// Whatever the status word, the frames behind the reply stay for the next
// call.
TEST(RawCommand, FramesBehindTheReplyAreKept) {
    ScriptedPeer peer;
    peer.Reply(5, Frame("ABCD") + Frame("R_OK" + B({1})));
    Conn conn(peer);
    ASSERT_NE(conn.h, nullptr);
    uint32_t r;
    EXPECT_EQ(Hex(StatusCall(conn.h, &r)), Hex("ABCD"));
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(Hex(StatusCall(conn.h, &r)), Hex("R_OK" + B({1})));
    EXPECT_EQ(r, 0u);
}

TEST(RawCommand, RequestIsTheCallersBytesInOneFrame) {
    Bytes long300;
    for (int i = 0; i < 300; ++i) long300.push_back(static_cast<char>(i * 3 + 1));
    struct Case {
        const char *what;
        int32_t inSize;
        const uint8_t *in;
        Bytes wire;
    } cases[] = {
        {"zero size, null bytes", 0, nullptr, B({0})},
        {"negative size, bytes never read", -7, nullptr, B({0})},
        {"zero bytes inside the content", 3, U8("A\0B"), B({3, 'A', 0, 'B'})},
        {"300 bytes: the first 255 go out", 300, U8(long300.data()), B({0xFF}) + long300.substr(0, 255)},
        {"255 bytes", 255, U8(long300.data()), B({0xFF}) + long300.substr(0, 255)},
    };
    // Bytes at a page the process cannot read stand in for "never read".
    Pages noAccess(1, Pages::NoAccess);
    cases[1].in = noAccess.data();

    ScriptedPeer peer;
    std::size_t total = 0;
    int index = 0;
    for (const Case &c : cases) peer.Reply(total += c.wire.size(), Frame("R_OK" + B({index++})));
    Conn conn(peer);
    ASSERT_NE(conn.h, nullptr);
    Bytes expectWire;
    index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t inSize = c.inSize, outSize = 16;
        uint8_t out[16];
        ASSERT_EQ(VKR_DEB_StrToStr(conn.h, &inSize, c.in, &outSize, out), 0u);
        EXPECT_EQ(Hex(Str(out, static_cast<std::size_t>(outSize))), Hex("R_OK" + B({index++})));
        expectWire += c.wire;
        EXPECT_EQ(Hex(peer.Received()), Hex(expectWire));
        EXPECT_EQ(inSize, c.inSize);
    }
}

// Refused calls set the count to 0, leave the output alone and send
// nothing: a valid call after each one must be the first thing the module
// receives since the previous valid call.
TEST(RawCommand, RefusedCallsSendNothing) {
    const std::size_t page = Pages::PageSize();
    Pages mem(2, Pages::ReadWrite);
    ASSERT_NE(mem.data(), nullptr);
    mem.Protect(Pages::NoAccess, 1);
    uint8_t *const pageEnd = mem.data() + page;  // first byte nobody may touch
    std::memset(mem.data(), 'x', page);

    int32_t four = 4;
    struct Case {
        const char *what;
        const int32_t *pInSize;
        const uint8_t *pIn;
        int32_t capacity;
        uint8_t *pOut;  // nullptr: a valid buffer of the test's
        uint32_t result;
        std::size_t untouched;  // output bytes that must keep their fill
    } cases[] = {
        {"capacity 0, input unreadable", reinterpret_cast<const int32_t *>(pageEnd), pageEnd, 0, nullptr, 24, 64},
        {"negative capacity", &four, U8("RSta"), -5, nullptr, 24, 64},
        {"count of input unreadable", reinterpret_cast<const int32_t *>(pageEnd), U8("RSta"), 16, nullptr, 998, 64},
        {"input unreadable", &four, pageEnd, 16, nullptr, 998, 64},
        {"input readable for 2 of 4 bytes", &four, pageEnd - 2, 16, nullptr, 998, 64},
        {"null input with a positive count", &four, nullptr, 16, nullptr, 998, 64},
        {"output unreadable", &four, U8("RSta"), 16, pageEnd, 998, 0},
        {"output readable for 8 of 16 bytes", &four, U8("RSta"), 16, pageEnd - 8, 998, 8},
    };
    int32_t threeHundred = 300;
    Case longInput = {"input readable for 255 of 300 bytes", &threeHundred, pageEnd - 255, 16, nullptr, 998, 64};

    std::vector<Case> rows(std::begin(cases), std::end(cases));
    rows.push_back(longInput);
    ScriptedPeer peer;
    for (std::size_t i = 0; i < rows.size(); ++i) peer.Reply(5 * (i + 1), Frame("R_OK" + B({static_cast<int>(i)})));
    Conn conn(peer);
    ASSERT_NE(conn.h, nullptr);

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Case &c = rows[i];
        SCOPED_TRACE(c.what);
        uint8_t own[64];
        uint8_t *out = c.pOut ? c.pOut : own;
        std::memset(out, kFill, c.untouched);
        int32_t outSize = c.capacity;
        EXPECT_EQ(VKR_DEB_StrToStr(conn.h, c.pInSize, c.pIn, &outSize, out), c.result);
        EXPECT_EQ(outSize, 0);
        EXPECT_EQ(Hex(Str(out, c.untouched)), Hex(Filled(c.untouched)));

        uint32_t r;
        EXPECT_EQ(Hex(StatusCall(conn.h, &r)), Hex("R_OK" + B({static_cast<int>(i)})));
        ASSERT_EQ(r, 0u);
        Bytes expectWire;
        for (std::size_t k = 0; k <= i; ++k) expectWire += Frame("RSta");
        EXPECT_EQ(Hex(peer.Received()), Hex(expectWire));
    }
}

TEST(RawCommand, InvalidHandleAndLostConnection) {
    uint8_t out[8];
    std::memset(out, kFill, sizeof out);
    int32_t inSize = 4, outSize = 8;
    EXPECT_EQ(VKR_DEB_StrToStr(nullptr, &inSize, U8("RSta"), &outSize, out), VKR_ERROR_INVALID_HANDLE);
    EXPECT_EQ(outSize, 0);
    uint64_t notAHandle[16] = {};
    outSize = 8;
    EXPECT_EQ(VKR_DEB_StrToStr(reinterpret_cast<VKR_HANDLE>(notAHandle), &inSize, U8("RSta"), &outSize, out),
              VKR_ERROR_INVALID_HANDLE);
    EXPECT_EQ(outSize, 0);

    // Long enough for the reader to see the hang-up before the deadline, even
    // on a loaded machine under Wine.
    constexpr int32_t kTimeout = 1500;
    ScriptedPeer peer;
    peer.AwaitBytes(5).Close();
    Conn conn(peer);
    ASSERT_NE(conn.h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(conn.h, kTimeout), 0u);
    // The connection ends during the wait: the count keeps the capacity.
    outSize = 8;
    const auto start = Clock::now();
    EXPECT_EQ(VKR_DEB_StrToStr(conn.h, &inSize, U8("RSta"), &outSize, out), VKR_ERROR_NOT_CONNECTED);
    EXPECT_GE(MsSince(start), kTimeout - kTickSlackMs);
    EXPECT_EQ(outSize, 8);
    // Afterwards the call is refused before anything else.
    EXPECT_EQ(VKR_DEB_StrToStr(conn.h, &inSize, U8("RSta"), &outSize, out), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(outSize, 0);
    EXPECT_EQ(Hex(Str(out, sizeof out)), Hex(Filled(sizeof out)));
}

TEST(RawCommand, TimeoutKeepsTheCountAndTheLateReplyServesTheNextCall) {
    constexpr int32_t kTimeout = 250;
    ScriptedPeer peer;
    peer.AwaitBytes(5)
        .Delay(kTimeout + 100)
        .Send(Frame("late"))
        .AwaitBytes(10)
        .Send(Frame("own"));
    Conn conn(peer);
    ASSERT_NE(conn.h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(conn.h, kTimeout), 0u);

    int32_t inSize = 4, outSize = 16;
    uint8_t out[16];
    std::memset(out, kFill, sizeof out);
    const auto start = Clock::now();
    EXPECT_EQ(VKR_DEB_StrToStr(conn.h, &inSize, U8("RSta"), &outSize, out), VKR_ERROR_TIMEOUT);
    EXPECT_GE(MsSince(start), kTimeout - kTickSlackMs);
    EXPECT_EQ(outSize, 16);
    EXPECT_EQ(Hex(Str(out, sizeof out)), Hex(Filled(sizeof out)));

    ASSERT_EQ(VKR_SetTimeout(conn.h, 5000), 0u);
    uint32_t r;
    EXPECT_EQ(Hex(StatusCall(conn.h, &r)), Hex("late"));
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(Hex(StatusCall(conn.h, &r)), Hex("own"));
    EXPECT_EQ(r, 0u);
}

TEST(RawCommand, FaultWritingTheReplyGivesNoAccess) {
    Pages readOnly(1, Pages::ReadOnly);
    ASSERT_NE(readOnly.data(), nullptr);
    ScriptedPeer peer;
    peer.Reply(5, Frame("R_OK" + B({1, 2})));
    Conn conn(peer);
    ASSERT_NE(conn.h, nullptr);
    int32_t inSize = 4, outSize = 8;
    EXPECT_EQ(VKR_DEB_StrToStr(conn.h, &inSize, U8("RSta"), &outSize, readOnly.data()), VKR_ERROR_NOACCESS);
    EXPECT_EQ(outSize, 0);
    // Unlike the refused calls, this one reached the module.
    EXPECT_EQ(Hex(peer.Received()), Hex(Frame("RSta")));
}
