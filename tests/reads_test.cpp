// The read commands (GetStatus, DIO_ReadAll, CSA_ReadAllWithLatch) against
// a scripted module: their requests, what lands in the caller's buffer and
// size for every kind of answer, the copy limits, and the calls refused
// before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>
#include <tuple>

#include "support/session.h"

using namespace vkrtest;

namespace {

// The caller's buffer: kCapacity bytes handed over, followed by bytes the
// library must never touch. Everything starts as kFill.
constexpr int32_t kCapacity = 8;
constexpr std::size_t kBufLen = 12;
constexpr char kFill = static_cast<char>(0xEE);

using ReadFn = uint32_t (*)(VKR_HANDLE, int32_t *, uint8_t *);

struct ReadCmd {
    const char *name;
    Bytes request;
    bool clears;  // clears the capacity before sending
    ReadFn call;
};
void PrintTo(const ReadCmd &c, std::ostream *os) { *os << c.name; }

const ReadCmd kCmds[] = {
    {"GetStatus", B({0x04, 'R', 'S', 't', 'a'}), false,
     [](VKR_HANDLE h, int32_t *n, uint8_t *b) { return VKR_GetStatus(h, n, b); }},
    {"ReadAll", B({0x04, 'R', 'A', 'D', 'I'}), true,
     [](VKR_HANDLE h, int32_t *n, uint8_t *b) { return VKR_DIO_ReadAll(h, n, b); }},
    // Only the low byte of the latch travels: 0x1234 sends 0x34.
    {"ReadAllWithLatch", B({0x06, 0x52, 0x41, 0x57, 0x4C, 0x01, 0x34}), true,
     [](VKR_HANDLE h, int32_t *n, uint8_t *b) { return VKR_CSA_ReadAllWithLatch(h, n, b, 0x1234); }},
};
const ReadCmd *const kClearingBegin = kCmds + 1;

struct Buffer {
    uint8_t bytes[kBufLen];
    int32_t size = kCapacity;
    Buffer() { std::memset(bytes, kFill, sizeof bytes); }
    Bytes Seen() const { return Bytes(reinterpret_cast<const char *>(bytes), sizeof bytes); }
};

// The buffer a command must leave: cleared capacity for the clearing
// commands, then `data` at the start.
Bytes Expected(const ReadCmd &cmd, const Bytes &data) {
    Bytes b(kBufLen, kFill);
    if (cmd.clears) std::fill(b.begin(), b.begin() + kCapacity, '\0');
    return b.replace(0, data.size(), data);
}

// ---------------------------------------------------------------- answers

constexpr int32_t kKeep = -1;  // the size keeps the capacity passed in

struct ReadAnswer {
    const char *name;
    Answer answer;
    uint32_t result;
    int32_t size;  // or kKeep
    Bytes data;    // at the start of the buffer afterwards
    uint32_t lastError = 0;
};
void PrintTo(const ReadAnswer &a, std::ostream *os) { *os << a.name; }

const ReadAnswer kAnswers[] = {
    {"Data", Replies(Frame("R_OK" + B({3, 1, 2, 3}))), 0, 3, B({1, 2, 3})},
    {"BytesAfterDataIgnored", Replies(Frame("R_OK" + B({2, 1, 2, 3}))), 0, 2, B({1, 2})},
    {"MoreThanCapacity", Replies(Frame("R_OK" + B({10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}))), 0, kCapacity,
     B({1, 2, 3, 4, 5, 6, 7, 8})},
    {"CountBeyondFrame", Replies(Frame("R_OK" + B({9, 1, 2}))), 0, 2, B({1, 2})},
    {"CountZero", Replies(Frame("R_OK" + B({0}))), 0, 0, {}},
    {"StatusOnly", Replies(Frame("R_OK")), 0, 0, {}},
    {"ModuleError", Replies(Frame("_Err" + B({0x39, 0x30, 0x01}))), 58, 0, {}, 0x013039},
    {"ModuleErrorNoCode", Replies(Frame("_Err")), 58, 0, {}, 0},
    {"WriteStatus", Replies(Frame("W_OK" + B({3, 1, 2, 3})) + Leftover()), 13, 0, {}},
    {"StatusCaseDiffers", Replies(Frame("r_ok" + B({1, 7})) + Leftover()), 13, 0, {}},
    {"OneByteReply", Replies(Frame("R") + Leftover()), 13, 0, {}},
    {"Silent", StaysSilent(), 1460, kKeep, {}},
    {"Dropped", Drops(), 2250, kKeep, {}},
};

class ReadAnswers : public ::testing::TestWithParam<std::tuple<ReadCmd, ReadAnswer>> {};

TEST_P(ReadAnswers, BufferSizeAndNextCommand) {
    const ReadCmd &cmd = std::get<0>(GetParam());
    const ReadAnswer &row = std::get<1>(GetParam());
    const Bytes followUp = Frame("R_OK" + B({1, 0x5A}));
    Session s([&](ScriptedPeer &p) { AnswerThenFollowUp(p, cmd.request.size(), row.answer, followUp); },
              TimeoutFor(row.answer));
    ASSERT_TRUE(s.Ready());

    Buffer buf;
    vkr::os::SetLastErrorValue(4242);
    uint32_t r = 0, lastError = 0;
    const long long ms = TimedMs([&] {
        r = cmd.call(s.h(), &buf.size, buf.bytes);
        lastError = vkr::os::LastErrorValue();
    });
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(lastError, row.result == VKR_ERROR_BAD_NET_RESP ? row.lastError : 4242u);
    EXPECT_EQ(buf.size, row.size == kKeep ? kCapacity : row.size);
    EXPECT_EQ(Hex(buf.Seen()), Hex(Expected(cmd, row.data)));
    ASSERT_TRUE(s.peer().WaitReceived(cmd.request.size()));
    EXPECT_EQ(Hex(s.peer().Received()), Hex(cmd.request));
    if (row.answer.kind != Answer::Reply) EXPECT_GE(ms, kShortTimeoutMs - kTickSlackMs);
    if (row.answer.kind == Answer::Drop) return;

    // The next request gets its own reply, not a frame left over from a
    // rejected one.
    ASSERT_EQ(VKR_SetTimeout(s.h(), kLongTimeoutMs), 0u);
    Buffer next;
    EXPECT_EQ(cmd.call(s.h(), &next.size, next.bytes), 0u);
    EXPECT_EQ(next.size, 1);
    EXPECT_EQ(next.bytes[0], 0x5A);
    EXPECT_EQ(Hex(s.peer().Received()), Hex(cmd.request + cmd.request));
}

INSTANTIATE_TEST_SUITE_P(All, ReadAnswers, ::testing::Combine(::testing::ValuesIn(kCmds), ::testing::ValuesIn(kAnswers)),
                         PairName());

// The latch byte is the low byte of the argument, whatever the rest holds.
TEST(ReadLatch, LowByteOnly) {
    struct Case {
        uint32_t latch;
        int sent;
    } cases[] = {{0x1234, 0x34}, {0xFFFFFF00u, 0x00}, {0xFF, 0xFF}, {0x80000001u, 0x01}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.latch);
        const Bytes request = B({6, 'R', 'A', 'W', 'L', 1, c.sent});
        Session s([&](ScriptedPeer &p) { p.Reply(request.size(), Frame("R_OK" + B({0}))); });
        ASSERT_TRUE(s.Ready());
        Buffer buf;
        EXPECT_EQ(VKR_CSA_ReadAllWithLatch(s.h(), &buf.size, buf.bytes, c.latch), 0u);
        EXPECT_EQ(Hex(s.peer().Received()), Hex(request));
    }
}

// ---------------------------------------------------------------- refusals

// What a call returned, its size afterwards, and the caller's memory as the
// call left it (empty when the memory cannot be read back).
struct Got {
    uint32_t result;
    int32_t size;
    Bytes memory;
};

struct Refusal {
    const char *name;
    std::function<Got(VKR_HANDLE, ReadFn)> call;
    uint32_t result;
    Bytes memory;  // expected; empty: not checked
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

Got WithCapacity(VKR_HANDLE h, ReadFn fn, int32_t capacity) {
    Buffer buf;
    buf.size = capacity;
    const uint32_t r = fn(h, &buf.size, buf.bytes);
    return {r, buf.size, buf.Seen()};
}

// Every read: a capacity of zero or less.
const Refusal kCapacityRefusals[] = {
    {"CapacityZero", [](VKR_HANDLE h, ReadFn fn) { return WithCapacity(h, fn, 0); }, 24, Bytes(kBufLen, kFill)},
    {"CapacityNegative", [](VKR_HANDLE h, ReadFn fn) { return WithCapacity(h, fn, -1); }, 24, Bytes(kBufLen, kFill)},
    {"CapacityMin", [](VKR_HANDLE h, ReadFn fn) { return WithCapacity(h, fn, INT32_MIN); }, 24, Bytes(kBufLen, kFill)},
};

// The clearing reads: a buffer they cannot clear stops them before sending.
const Refusal kBufferRefusals[] = {
    {"BufferUnreadable",
     [](VKR_HANDLE h, ReadFn fn) {
         Pages none;
         int32_t size = kCapacity;
         const uint32_t r = fn(h, &size, none.data());
         return Got{r, size, {}};
     },
     998, {}},
    {"BufferReadOnly",
     [](VKR_HANDLE h, ReadFn fn) {
         Pages page(1, Pages::ReadWrite);
         std::memset(page.data(), kFill, kBufLen);
         page.Protect(Pages::ReadOnly);
         int32_t size = kCapacity;
         const uint32_t r = fn(h, &size, page.data());
         return Got{r, size, Bytes(reinterpret_cast<const char *>(page.data()), kBufLen)};
     },
     998, Bytes(kBufLen, kFill)},
    {"BufferNull",
     [](VKR_HANDLE h, ReadFn fn) {
         int32_t size = kCapacity;
         const uint32_t r = fn(h, &size, nullptr);
         return Got{r, size, {}};
     },
     998, {}},
    {"BufferRunsIntoUnreadable",
     [](VKR_HANDLE h, ReadFn fn) {
         EdgeOfReadable edge;
         int32_t size = kCapacity;
         const uint32_t r = fn(h, &size, edge.End() - 3);
         return Got{r, size, {}};
     },
     998, {}},
};

class ReadRefusals : public ::testing::TestWithParam<std::tuple<ReadCmd, Refusal>> {};

TEST_P(ReadRefusals, NothingSent) {
    const ReadCmd &cmd = std::get<0>(GetParam());
    const Refusal &row = std::get<1>(GetParam());
    Session s(AnswersOneStatusRead);
    ASSERT_TRUE(s.Ready());
    const Got got = row.call(s.h(), cmd.call);
    EXPECT_EQ(got.result, row.result);
    EXPECT_EQ(got.size, 0);
    if (!row.memory.empty()) EXPECT_EQ(Hex(got.memory), Hex(row.memory));
    ExpectNothingSent(s);
}

INSTANTIATE_TEST_SUITE_P(Capacity, ReadRefusals,
                         ::testing::Combine(::testing::ValuesIn(kCmds), ::testing::ValuesIn(kCapacityRefusals)),
                         PairName());
INSTANTIATE_TEST_SUITE_P(Buffer, ReadRefusals,
                         ::testing::Combine(::testing::ValuesIn(kClearingBegin, std::end(kCmds)),
                                            ::testing::ValuesIn(kBufferRefusals)),
                         PairName());

// GetStatus does not clear, so a bad buffer shows only when there is
// something to copy into it; the request goes out either way.
struct StatusIntoBadBuffer {
    const char *name;
    Bytes reply;
    std::function<Got(VKR_HANDLE)> call;
    uint32_t result;
    int32_t size;
    Bytes memory;  // expected; empty: not checked
};
void PrintTo(const StatusIntoBadBuffer &r, std::ostream *os) { *os << r.name; }

const StatusIntoBadBuffer kStatusBadBuffers[] = {
    {"UnreadableWithData", Frame("R_OK" + B({2, 1, 2})),
     [](VKR_HANDLE h) {
         Pages none;
         int32_t size = kCapacity;
         const uint32_t r = VKR_GetStatus(h, &size, none.data());
         return Got{r, size, {}};
     },
     998, 0, {}},
    {"ReadOnlyWithData", Frame("R_OK" + B({2, 1, 2})),
     [](VKR_HANDLE h) {
         Pages page(1, Pages::ReadWrite);
         std::memset(page.data(), kFill, kBufLen);
         page.Protect(Pages::ReadOnly);
         int32_t size = kCapacity;
         const uint32_t r = VKR_GetStatus(h, &size, page.data());
         return Got{r, size, Bytes(reinterpret_cast<const char *>(page.data()), kBufLen)};
     },
     998, 0, Bytes(kBufLen, kFill)},
    {"NullWithData", Frame("R_OK" + B({2, 1, 2})),
     [](VKR_HANDLE h) {
         int32_t size = kCapacity;
         return Got{VKR_GetStatus(h, &size, nullptr), size, {}};
     },
     998, 0, {}},
    {"NullNothingToCopy", Frame("R_OK" + B({0})),
     [](VKR_HANDLE h) {
         int32_t size = kCapacity;
         return Got{VKR_GetStatus(h, &size, nullptr), size, {}};
     },
     0, 0, {}},
    {"UnreadableStatusOnly", Frame("R_OK"),
     [](VKR_HANDLE h) {
         Pages none;
         int32_t size = kCapacity;
         return Got{VKR_GetStatus(h, &size, none.data()), size, {}};
     },
     0, 0, {}},
    // Two writable bytes before unreadable memory: three data bytes fault,
    // two fit.
    {"DataRunsIntoUnreadable", Frame("R_OK" + B({3, 1, 2, 3})),
     [](VKR_HANDLE h) {
         EdgeOfReadable edge;
         int32_t size = kCapacity;
         return Got{VKR_GetStatus(h, &size, edge.End() - 2), size, {}};
     },
     998, 0, {}},
    {"DataEndsAtUnreadable", Frame("R_OK" + B({2, 1, 2})),
     [](VKR_HANDLE h) {
         EdgeOfReadable edge;
         int32_t size = kCapacity;
         const uint32_t r = VKR_GetStatus(h, &size, edge.End() - 2);
         return Got{r, size, Bytes(reinterpret_cast<const char *>(edge.End() - 2), 2)};
     },
     0, 2, B({1, 2})},
};

class StatusBadBuffer : public ::testing::TestWithParam<StatusIntoBadBuffer> {};

TEST_P(StatusBadBuffer, FaultOnlyWhenCopying) {
    const StatusIntoBadBuffer &row = GetParam();
    Session s([&](ScriptedPeer &p) { p.Reply(5, row.reply); });
    ASSERT_TRUE(s.Ready());
    const Got got = row.call(s.h());
    EXPECT_EQ(got.result, row.result);
    EXPECT_EQ(got.size, row.size);
    if (!row.memory.empty()) EXPECT_EQ(Hex(got.memory), Hex(row.memory));
    EXPECT_EQ(Hex(s.peer().Received()), Hex(B({4, 'R', 'S', 't', 'a'})));
}

INSTANTIATE_TEST_SUITE_P(All, StatusBadBuffer, ::testing::ValuesIn(kStatusBadBuffers),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- order of checks

// With a valid buffer and with refused arguments alike, the handle and the
// connection are tested first: size 0, buffer untouched.
void ExpectPrologueFailure(VKR_HANDLE h, uint32_t expected) {
    for (const ReadCmd &cmd : kCmds) {
        for (int32_t capacity : {kCapacity, 0}) {
            SCOPED_TRACE(::testing::Message() << cmd.name << ", capacity " << capacity << ", handle " << h);
            Buffer buf;
            buf.size = capacity;
            EXPECT_EQ(cmd.call(h, &buf.size, buf.bytes), expected);
            EXPECT_EQ(buf.size, 0);
            EXPECT_EQ(Hex(buf.Seen()), Hex(Bytes(kBufLen, kFill)));
        }
        int32_t size = kCapacity;
        EXPECT_EQ(cmd.call(h, &size, nullptr), expected) << cmd.name << ", null buffer";
        EXPECT_EQ(size, 0);
    }
}

TEST(ReadOrder, HandleTestedFirst) {
    BadHandles bad;
    for (VKR_HANDLE h : bad.list) ExpectPrologueFailure(h, VKR_ERROR_INVALID_HANDLE);
}

TEST(ReadOrder, ConnectionTestedBeforeArguments) {
    Session s([](ScriptedPeer &p) { p.Close(); });
    ASSERT_TRUE(s.Ready());
    ASSERT_TRUE(s.WaitNotConnected());
    ExpectPrologueFailure(s.h(), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(s.peer().Received(), "");
}

}  // namespace
