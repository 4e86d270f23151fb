// The request-and-reply exchange against a scripted module: how replies are
// cut out of the received stream, how their status word is judged, what is
// left for the next command, and how the deadline behaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/os.h"
#include "protocol/exchange.h"
#include "support/clock.h"
#include "support/peer.h"
#include "velkor.h"

using namespace vkrtest;

namespace {


// Last-error value planted before a call, to see whether the call set it.
constexpr uint32_t kUntouched = 0xBEEF;

const Bytes kStatusRequest = "RSta";  // framed: 5 bytes on the wire

// A connection to a scripted peer, used through the internal exchange.
class Link {
public:
    ScriptedPeer peer;
    vkr::TVClientSock *h = nullptr;

    Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    ~Link() {
        if (handle_) VKR_Disconnect(handle_);
    }

    // Starts the peer's script, connects and sets the reply time-out.
    ::testing::AssertionResult Open(int32_t timeoutMs) {
        if (!peer.Listening()) return ::testing::AssertionFailure() << "peer cannot listen on " << peer.Ip();
        peer.Start();
        handle_ = VKR_Connect(peer.Ip().c_str(), 0);
        if (!handle_)
            return ::testing::AssertionFailure() << "connect failed, last error " << vkr::os::LastErrorValue();
        h = reinterpret_cast<vkr::TVClientSock *>(handle_);
        if (uint32_t r = VKR_SetTimeout(handle_, timeoutMs))
            return ::testing::AssertionFailure() << "VKR_SetTimeout gave " << r;
        return ::testing::AssertionSuccess();
    }

    VKR_HANDLE handle() const { return handle_; }

    vkr::ExchangeResult Run(const char *expected, int32_t multiplier = 1, const Bytes &content = kStatusRequest) {
        return vkr::ExchangeCommand(*h, vkr::MakeFrame(content), expected, multiplier);
    }

private:
    VKR_HANDLE handle_ = nullptr;
};

// Replaces the tick counter for one test and always restores the system's.
class TickSourceTest : public ::testing::Test {
protected:
    void TearDown() override { vkr::os::SetTickSource(nullptr); }
};

}  // namespace

TEST(Exchange, ReplyInSeveralPiecesIsAssembled) {
    Link l;
    const Bytes reply = Frame("R_OK" + B({3, 0x10, 0x20, 0x30}));  // 9 bytes
    l.peer.AwaitBytes(5)
        .Send(reply.substr(0, 2))
        .Delay(40)
        .Send(reply.substr(2, 4))
        .Delay(40)
        .Send(reply.substr(6));
    ASSERT_TRUE(l.Open(5000));
    vkr::ExchangeResult r = l.Run("R_OK");
    EXPECT_EQ(r.Result, 0u);
    EXPECT_EQ(Hex(r.Reply), Hex(reply));
    EXPECT_EQ(Hex(r.Payload), Hex(B({3, 0x10, 0x20, 0x30})));
    EXPECT_EQ(Hex(l.h->InBuf2), "");
    EXPECT_EQ(Hex(l.peer.Received()), Hex(B({4, 'R', 'S', 't', 'a'})));
}

// The reply arrives in one piece together with whatever the module sent
// behind it; the table gives the result, what is kept for the next command
// and what happens to the last-error value.
TEST(Exchange, ReplyIsJudgedByItsStatusWord) {
    struct Case {
        const char *what;
        Bytes wire;
        const char *expected;  // nullptr: status word not examined
        uint32_t result;
        Bytes reply;
        Bytes payload;
        Bytes inBuf2After;
        uint32_t lastError;
    } cases[] = {
        {"zero-length frames before the reply", B({0, 0, 0}) + Frame("R_OK" + B({2, 7, 8})) + Frame("next"),
         "R_OK", 0, Frame("R_OK" + B({2, 7, 8})), B({2, 7, 8}), Frame("next"), kUntouched},
        {"five-byte reply", Frame("R_OK"), "R_OK", 0, Frame("R_OK"), "", "", kUntouched},
        {"reply followed by a partial frame", Frame("W_OK" + B({1})) + B({6, 'W'}), "W_OK", 0,
         Frame("W_OK" + B({1})), B({1}), B({6, 'W'}), kUntouched},
        {"one content byte, status expected", Frame("Z") + Frame("R_OK"), "R_OK", 13, Frame("Z"), "", "",
         kUntouched},
        {"one content byte, status not examined", Frame("Z") + B({3, 'a'}), nullptr, 0, Frame("Z"), "",
         B({3, 'a'}), kUntouched},
        {"three status bytes matching the front", Frame("R_O"), "R_OK", 13, Frame("R_O"), "", "", kUntouched},
        {"other status word", Frame("W_OK" + B({1})) + Frame("R_OK"), "R_OK", 13, Frame("W_OK" + B({1})),
         B({1}), "", kUntouched},
        {"status word in other letter case", Frame("r_ok"), "R_OK", 13, Frame("r_ok"), "", "", kUntouched},
        {"_Err without code bytes", Frame("_Err") + Frame("tail"), "R_OK", 58, Frame("_Err"), "",
         Frame("tail"), 0},
        {"_Err with three code bytes", Frame("_Err" + B({0x56, 0x34, 0x12})), "W_OK", 58,
         Frame("_Err" + B({0x56, 0x34, 0x12})), B({0x56, 0x34, 0x12}), "", 0x123456},
        {"_Err, status not examined", Frame("_Err" + B({5})) + Frame("more"), nullptr, 0,
         Frame("_Err" + B({5})), "", Frame("more"), kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Link l;
        l.peer.Reply(5, c.wire);
        ASSERT_TRUE(l.Open(5000));
        vkr::os::SetLastErrorValue(kUntouched);
        vkr::ExchangeResult r = l.Run(c.expected);
        const uint32_t lastError = vkr::os::LastErrorValue();
        EXPECT_EQ(r.Result, c.result);
        EXPECT_EQ(lastError, c.lastError);
        EXPECT_EQ(Hex(r.Reply), Hex(c.reply));
        EXPECT_EQ(Hex(r.Payload), Hex(c.payload));
        EXPECT_EQ(Hex(l.h->InBuf2), Hex(c.inBuf2After));
    }
}

TEST(Exchange, FrameBehindTheReplyIsTheNextCommandsReply) {
    Link l;
    l.peer.Reply(5, Frame("R_OK" + B({1})) + Frame("W_OK" + B({2})));
    ASSERT_TRUE(l.Open(5000));
    vkr::ExchangeResult first = l.Run("R_OK");
    EXPECT_EQ(first.Result, 0u);
    EXPECT_EQ(Hex(first.Payload), Hex(B({1})));
    // The module sends nothing more: the second reply is already here.
    vkr::ExchangeResult second = l.Run("W_OK", 1, "WADO");
    EXPECT_EQ(second.Result, 0u);
    EXPECT_EQ(Hex(second.Payload), Hex(B({2})));
    EXPECT_EQ(Hex(l.h->InBuf2), "");
    ASSERT_TRUE(l.peer.WaitReceived(10));
    EXPECT_EQ(Hex(l.peer.Received()), Hex(Frame("RSta") + Frame("WADO")));
}

// A data signal left over from earlier traffic must neither survive the
// next exchange nor end its wait with a wrong result.
TEST(Exchange, StaleDataSignalIsDrained) {
    Link l;
    l.peer.Reply(5, Frame("R_OK" + B({1})) + Frame("R_OK" + B({2})))
        .AwaitBytes(15)
        .Delay(150)
        .Send(Frame("R_OK" + B({3})));
    ASSERT_TRUE(l.Open(5000));
    ASSERT_EQ(l.Run("R_OK").Result, 0u);

    // Taken from what is already buffered: the exchange does not wait, yet
    // the stale signal is consumed.
    vkr::os::ReleaseSemaphoreObject(l.h->hGotDataSem, 1);
    vkr::ExchangeResult r = l.Run("R_OK");
    EXPECT_EQ(r.Result, 0u);
    EXPECT_EQ(Hex(r.Payload), Hex(B({2})));
    EXPECT_EQ(vkr::os::WaitForObject(l.h->hGotDataSem, 0), vkr::os::kWaitTimeout);

    // The reply comes later than the stale signal would end a wait.
    vkr::os::ReleaseSemaphoreObject(l.h->hGotDataSem, 1);
    r = l.Run("R_OK");
    EXPECT_EQ(r.Result, 0u);
    EXPECT_EQ(Hex(r.Payload), Hex(B({3})));
}

TEST(Exchange, LateReplyIsTakenByTheNextCommand) {
    constexpr int32_t kTimeout = 200;
    Link l;
    l.peer.AwaitBytes(5)
        .Delay(kTimeout + 150)
        .Send(Frame("W_OK" + B({1})))  // answers the first command, too late
        .AwaitBytes(10)
        .Send(Frame("R_OK" + B({2})))  // answers the second
        .AwaitBytes(15)
        .Send(Frame("R_OK" + B({3})));
    ASSERT_TRUE(l.Open(kTimeout));

    vkr::ExchangeResult r = l.Run("W_OK", 1, "WADO");
    EXPECT_EQ(r.Result, VKR_ERROR_TIMEOUT);
    EXPECT_EQ(Hex(r.Reply), "");
    // The late reply reaches the transport's buffer while no command runs.
    ASSERT_EQ(vkr::os::WaitForObject(l.h->hGotDataSem, 10000), vkr::os::kWaitObject0);
    ASSERT_TRUE(l.h->InBuf2.empty());

    ASSERT_EQ(VKR_SetTimeout(l.handle(), 5000), 0u);
    r = l.Run("R_OK");
    EXPECT_EQ(r.Result, VKR_ERROR_INVALID_DATA);
    EXPECT_EQ(Hex(r.Reply), Hex(Frame("W_OK" + B({1}))));
    EXPECT_EQ(Hex(l.h->InBuf2), "");

    // The second command's own reply was still in transit: it is the third's.
    r = l.Run("R_OK");
    EXPECT_EQ(r.Result, 0u);
    EXPECT_EQ(Hex(r.Payload), Hex(B({2})));
}

TEST(Exchange, SilentPeerTimesOutAtTheDeadline) {
    constexpr int32_t kTimeout = 250;
    struct Case {
        const char *what;
        Bytes wire;
        Bytes inBuf2After;
    } cases[] = {
        {"nothing", "", ""},
        {"zero-length frames and a partial frame", B({0, 0, 4, 'R', '_'}), B({4, 'R', '_'})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Link l;
        l.peer.AwaitBytes(5);
        if (!c.wire.empty()) l.peer.Send(c.wire);
        ASSERT_TRUE(l.Open(kTimeout));
        const auto start = Clock::now();
        vkr::ExchangeResult r = l.Run("R_OK");
        EXPECT_EQ(r.Result, VKR_ERROR_TIMEOUT);
        EXPECT_GE(MsSince(start), kTimeout - kTickSlackMs);
        EXPECT_EQ(Hex(r.Reply), "");
        EXPECT_EQ(Hex(l.h->InBuf2), Hex(c.inBuf2After));
        EXPECT_TRUE(l.h->ClientSock->bConnected);
    }
}

TEST(Exchange, PeerClosingDuringTheWaitGivesNotConnectedAtTheDeadline) {
    // Long enough for the reader to see the hang-up before the deadline, even
    // on a loaded machine under Wine.
    constexpr int32_t kTimeout = 1500;
    Link l;
    l.peer.AwaitBytes(5).Send(B({5, 'R', '_'})).Close();
    ASSERT_TRUE(l.Open(kTimeout));
    const auto start = Clock::now();
    vkr::ExchangeResult r = l.Run("R_OK");
    EXPECT_EQ(r.Result, VKR_ERROR_NOT_CONNECTED);
    EXPECT_GE(MsSince(start), kTimeout - kTickSlackMs);
    EXPECT_EQ(Hex(r.Reply), "");
    EXPECT_EQ(Hex(l.h->InBuf2), Hex(B({5, 'R', '_'})));
    // From now on the prologue stops every command, without handing out the device.
    vkr::TDeviceUse dev;
    EXPECT_EQ(vkr::CommandPrologue(l.handle(), &dev), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(dev.get(), nullptr);
}

// Timeout x Multiplier of 2^31 ms or more is longer than a signed tick
// difference can hold; the wait is cut to the longest one that fits
// instead of reading as already past.
TEST(Exchange, VeryLongWaitIsCappedNotPast) {
    struct Case {
        int32_t timeout;
        int32_t multiplier;
    } cases[] = {{0x40000000, 2}, {0x7FFFFFFF, 2}, {0x7FFFFFFF, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeout << " x " << c.multiplier);
        Link l;
        l.peer.AwaitBytes(5).Delay(100).Send(Frame("W_OK"));
        ASSERT_TRUE(l.Open(c.timeout));
        EXPECT_EQ(l.h->Timeout, static_cast<uint32_t>(c.timeout));
        vkr::ExchangeResult r = l.Run("W_OK", c.multiplier, "Upld");
        EXPECT_EQ(r.Result, 0u);
        EXPECT_EQ(Hex(r.Reply), Hex(Frame("W_OK")));
    }
}

namespace {
std::atomic<uint32_t> g_tickOffset{0};
uint32_t OffsetTicks() { return vkr::os::SystemTickCount() + g_tickOffset.load(); }
}  // namespace

// The deadline lies beyond the wrap of the 32-bit tick counter.
TEST_F(TickSourceTest, WaitAcrossTheTickWrap) {
    constexpr int32_t kTimeout = 300;
    struct Case {
        const char *what;
        bool reply;
    } cases[] = {{"reply after the wrap", true}, {"no reply", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Link l;
        l.peer.AwaitBytes(5);
        if (c.reply) l.peer.Delay(150).Send(Frame("R_OK" + B({9})));
        ASSERT_TRUE(l.Open(kTimeout));
        g_tickOffset = 0xFFFFFFFFu - 100 - vkr::os::SystemTickCount();
        vkr::os::SetTickSource(&OffsetTicks);
        const auto start = Clock::now();
        vkr::ExchangeResult r = l.Run("R_OK");
        const long long elapsed = MsSince(start);
        vkr::os::SetTickSource(nullptr);
        if (c.reply) {
            EXPECT_EQ(r.Result, 0u);
            EXPECT_EQ(Hex(r.Payload), Hex(B({9})));
        } else {
            EXPECT_EQ(r.Result, VKR_ERROR_TIMEOUT);
            EXPECT_GE(elapsed, kTimeout - kTickSlackMs);
        }
    }
}

namespace {
// The first reading of the clock (the deadline) gives kBase, the next ones
// kBase + g_later: time jumps forward as soon as the wait has begun. Should
// the wait go on looking, time moves far past every deadline after a while,
// so that a faulty wait fails instead of spinning.
constexpr uint32_t kBase = 5000;
std::atomic<int> g_tickReads{0};
std::atomic<uint32_t> g_later{0};
uint32_t SteppedTicks() {
    const int n = g_tickReads.fetch_add(1);
    if (n == 0) return kBase;
    return kBase + g_later.load() + (n > 1000 ? 1000000u : 0u);
}
}  // namespace

// Complete frames already buffered meet the clock only when they are
// zero-length frames.
TEST_F(TickSourceTest, BufferedFramesAgainstThePassedDeadline) {
    constexpr int32_t kTimeout = 200;
    const Bytes reply = Frame("R_OK" + B({4}));
    struct Case {
        const char *what;
        Bytes buffered;
        uint32_t later;
        uint32_t result;
        Bytes inBuf2After;
    } cases[] = {
        {"zero-length frame after the deadline", B({0}) + reply, kTimeout + 1, VKR_ERROR_TIMEOUT, reply},
        {"two zero-length frames after the deadline", B({0, 0}) + reply, kTimeout + 1, VKR_ERROR_TIMEOUT,
         B({0}) + reply},
        {"zero-length frame exactly at the deadline", B({0}) + reply, kTimeout, 0, ""},
        {"reply first, long after the deadline", reply + B({0}), kTimeout + 100000, 0, B({0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Link l;  // the peer only listens
        ASSERT_TRUE(l.Open(kTimeout));
        l.h->InBuf2 = c.buffered;
        g_tickReads = 0;
        g_later = c.later;
        vkr::os::SetTickSource(&SteppedTicks);
        vkr::ExchangeResult r = l.Run("R_OK");
        vkr::os::SetTickSource(nullptr);
        EXPECT_EQ(r.Result, c.result);
        EXPECT_EQ(Hex(r.Reply), Hex(c.result == 0 ? reply : Bytes()));
        EXPECT_EQ(Hex(l.h->InBuf2), Hex(c.inBuf2After));
        // A zero-length frame in front is judged by the stepped clock; a
        // reply in front is taken without looking at it.
        if (c.buffered[0] == 0) EXPECT_GE(g_tickReads.load(), 1);
    }
}
