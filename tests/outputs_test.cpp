// The output and line-configuration commands (DIO_Configure, DIO_WriteAll,
// DIO_Write1, DIO_WriteMasked) against a scripted module: the bytes of each
// request, the result and counts for every kind of answer, and the calls
// refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <iterator>
#include <ostream>
#include <tuple>
#include <vector>

#include "support/session.h"

using namespace vkrtest;

namespace {

// n bytes counting up from `start`.
Bytes Seq(int n, int start) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(start + i));
    return b;
}
const uint8_t *U8(const Bytes &b) { return reinterpret_cast<const uint8_t *>(b.data()); }

// Enough readable bytes for any valid buffer argument.
const Bytes kAny = Seq(256, 0x40);

// What a call returned and its counts afterwards.
struct Got {
    uint32_t result;
    std::vector<int32_t> counts;
};

Got Configure(VKR_HANDLE h, int32_t n, const uint8_t *config, const uint8_t *portBits) {
    int32_t count = n;
    const uint32_t r = VKR_DIO_Configure(h, &count, config, portBits);
    return {r, {count}};
}
Got WriteAll(VKR_HANDLE h, int32_t n, const uint8_t *data) {
    int32_t count = n;
    const uint32_t r = VKR_DIO_WriteAll(h, &count, data);
    return {r, {count}};
}
Got Masked(VKR_HANDLE h, int32_t m, const uint8_t *mask, int32_t d, const uint8_t *data) {
    int32_t maskSize = m, dataSize = d;
    const uint32_t r = VKR_DIO_WriteMasked(h, &maskSize, mask, &dataSize, data);
    return {r, {maskSize, dataSize}};
}
Got Write1(VKR_HANDLE h, int32_t index, uint32_t value) { return {VKR_DIO_Write1(h, index, value), {}}; }

// ---------------------------------------------------------------- answers

// Each command with valid arguments and the request they produce; the
// WriteAll and Write1 requests are the reference byte strings of the
// protocol. `entry` are the counts passed in.
struct OutputCmd {
    const char *name;
    Bytes request;
    std::vector<int32_t> entry;
    uint32_t (*call)(VKR_HANDLE, int32_t *counts);
};
void PrintTo(const OutputCmd &c, std::ostream *os) { *os << c.name; }

const uint8_t kConfig[] = {0x11, 0x22}, kPortBits[] = {0x03};
const uint8_t kData[] = {0xAA, 0x55};
const uint8_t kMask[] = {0x0F, 0xF0}, kMaskedData[] = {0x05};

const OutputCmd kCmds[] = {
    {"Configure", Frame("ChIO" + B({2, 0x11, 0x22, 1, 0x03})), {2},
     [](VKR_HANDLE h, int32_t *c) { return VKR_DIO_Configure(h, &c[0], kConfig, kPortBits); }},
    {"WriteAll", B({0x07, 0x57, 0x41, 0x44, 0x4F, 0x02, 0xAA, 0x55}), {2},
     [](VKR_HANDLE h, int32_t *c) { return VKR_DIO_WriteAll(h, &c[0], kData); }},
    // Mask and data of different lengths: the module reports one count for both.
    {"WriteMasked", Frame("WPDO" + B({3, 0x0F, 0xF0, 0x05})), {2, 1},
     [](VKR_HANDLE h, int32_t *c) { return VKR_DIO_WriteMasked(h, &c[0], kMask, &c[1], kMaskedData); }},
    {"Write1",
     B({0x11, 0x57, 0x50, 0x44, 0x4F, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}),
     {},
     [](VKR_HANDLE h, int32_t *) { return VKR_DIO_Write1(h, 10, 1); }},
};

constexpr int32_t kKeep = INT32_MIN;  // the counts keep the values passed in

struct WriteAnswer {
    const char *name;
    Answer answer;
    uint32_t result;
    int32_t count;           // every count afterwards, or kKeep
    uint32_t lastError = 0;  // the module's code, for result 58
};
void PrintTo(const WriteAnswer &a, std::ostream *os) { *os << a.name; }

const WriteAnswer kAnswers[] = {
    {"Ok", Replies(Frame("W_OK" + B({6, 9, 9}))), 0, 6},
    {"OkCountUnsigned", Replies(Frame("W_OK" + B({0xFF}))), 0, 255},
    {"OkEmptyPayload", Replies(Frame("W_OK")), 0, 0},
    {"ModuleError", Replies(Frame("_Err" + B({0x39, 0x30}))), 58, 0, 0x3039},
    {"ModuleErrorNoCode", Replies(Frame("_Err")), 58, 0, 0},
    {"ReadStatus", Replies(Frame("R_OK" + B({6})) + Leftover()), 13, 0},
    {"StatusCaseDiffers", Replies(Frame("w_ok" + B({6})) + Leftover()), 13, 0},
    {"StatusTooShort", Replies(Frame("W_O") + Leftover()), 13, 0},
    {"Silent", StaysSilent(), 1460, kKeep},
    {"Dropped", Drops(), 2250, kKeep},
};

class OutputAnswers : public ::testing::TestWithParam<std::tuple<OutputCmd, WriteAnswer>> {};

TEST_P(OutputAnswers, ResultCountsAndNextCommand) {
    const OutputCmd &cmd = std::get<0>(GetParam());
    const WriteAnswer &row = std::get<1>(GetParam());
    const Bytes followUp = Frame("W_OK" + B({9}));
    Session s([&](ScriptedPeer &p) { AnswerThenFollowUp(p, cmd.request.size(), row.answer, followUp); },
              TimeoutFor(row.answer));
    ASSERT_TRUE(s.Ready());

    int32_t counts[2] = {};
    std::copy(cmd.entry.begin(), cmd.entry.end(), counts);
    vkr::os::SetLastErrorValue(4242);
    uint32_t r = 0, lastError = 0;
    const long long ms = TimedMs([&] {
        r = cmd.call(s.h(), counts);
        lastError = vkr::os::LastErrorValue();
    });
    EXPECT_EQ(r, row.result);
    // Only a module error carries a code in the last-error value.
    EXPECT_EQ(lastError, row.result == VKR_ERROR_BAD_NET_RESP ? row.lastError : 4242u);
    for (std::size_t i = 0; i < cmd.entry.size(); ++i)
        EXPECT_EQ(counts[i], row.count == kKeep ? cmd.entry[i] : row.count) << "count " << i;
    ASSERT_TRUE(s.peer().WaitReceived(cmd.request.size()));
    EXPECT_EQ(Hex(s.peer().Received()), Hex(cmd.request));
    // A dropped connection still waits out the deadline.
    if (row.answer.kind != Answer::Reply) EXPECT_GE(ms, kShortTimeoutMs - kTickSlackMs);
    if (row.answer.kind == Answer::Drop) return;

    // The handle stays usable and the next request gets its own reply, not a
    // frame left over from a rejected one.
    ASSERT_EQ(VKR_SetTimeout(s.h(), kLongTimeoutMs), 0u);
    std::copy(cmd.entry.begin(), cmd.entry.end(), counts);
    EXPECT_EQ(cmd.call(s.h(), counts), 0u);
    for (std::size_t i = 0; i < cmd.entry.size(); ++i) EXPECT_EQ(counts[i], 9) << "count " << i;
    EXPECT_EQ(Hex(s.peer().Received()), Hex(cmd.request + cmd.request));
}

INSTANTIATE_TEST_SUITE_P(All, OutputAnswers, ::testing::Combine(::testing::ValuesIn(kCmds), ::testing::ValuesIn(kAnswers)),
                         PairName());

// ---------------------------------------------------------------- requests

// Requests whose shape depends on the counts. Buffers that end where readable
// memory ends show that exactly the bytes the count covers are read.

const RequestRow kRequests[] = {
    {"Configure9SendsTwoPortBitBytes",
     [](VKR_HANDLE h) {
         EdgeOfReadable config, bits;
         return Configure(h, 9, config.Put(Seq(9, 0x10)), bits.Put(B({0xA1, 0xA2}))).result;
     },
     B({0x11, 'C', 'h', 'I', 'O', 9}) + Seq(9, 0x10) + B({2, 0xA1, 0xA2})},
    {"Configure8SendsOnePortBitByte",
     [](VKR_HANDLE h) {
         EdgeOfReadable config, bits;
         return Configure(h, 8, config.Put(Seq(8, 0x10)), bits.Put(B({0xA1}))).result;
     },
     Frame("ChIO" + B({8}) + Seq(8, 0x10) + B({1, 0xA1}))},
    {"Configure1SendsOnePortBitByte",
     [](VKR_HANDLE h) {
         EdgeOfReadable bits;
         return Configure(h, 1, U8(kAny), bits.Put(B({0x01}))).result;
     },
     Frame("ChIO" + B({1, 0x40, 1, 0x01}))},
    {"ConfigureLargestWholeFrame",
     [](VKR_HANDLE h) {
         const Bytes config = Seq(221, 0), bits = Seq(28, 0x80);
         return Configure(h, 221, U8(config), U8(bits)).result;
     },
     Frame("ChIO" + B({221}) + Seq(221, 0) + B({28}) + Seq(28, 0x80))},
    {"WriteAllDataEndsAtUnreadable",
     [](VKR_HANDLE h) {
         EdgeOfReadable data;
         return WriteAll(h, 3, data.Put(B({1, 2, 3}))).result;
     },
     Frame("WADO" + B({3, 1, 2, 3}))},
    {"WriteAllLargestWholeFrame",
     [](VKR_HANDLE h) {
         const Bytes data = Seq(250, 3);
         return WriteAll(h, 250, U8(data)).result;
     },
     Frame("WADO" + B({250}) + Seq(250, 3))},
    {"WriteMaskedMaskThenData",
     [](VKR_HANDLE h) {
         EdgeOfReadable mask, data;
         return Masked(h, 2, mask.Put(B({0x0F, 0xF0})), 3, data.Put(B({1, 2, 3}))).result;
     },
     B({0x0A, 'W', 'P', 'D', 'O', 5, 0x0F, 0xF0, 1, 2, 3})},
    {"WriteMaskedLargestWholeFrame",
     [](VKR_HANDLE h) {
         const Bytes mask = Seq(125, 0), data = Seq(125, 0x80);
         return Masked(h, 125, U8(mask), 125, U8(data)).result;
     },
     Frame("WPDO" + B({250}) + Seq(125, 0) + Seq(125, 0x80))},
    // A buffer the library only reads may be read-only memory.
    {"WriteAllFromReadOnlyMemory",
     [](VKR_HANDLE h) {
         Pages page(1, Pages::ReadWrite);
         page.data()[0] = 0x5A;
         page.Protect(Pages::ReadOnly);
         return WriteAll(h, 1, page.data()).result;
     },
     Frame("WADO" + B({1, 0x5A}))},
};

class OutputRequests : public ::testing::TestWithParam<RequestRow> {};

TEST_P(OutputRequests, ExactBytes) {
    const RequestRow &row = GetParam();
    Session s([&](ScriptedPeer &p) { p.Reply(row.request.size(), Frame("W_OK" + B({1}))); });
    ASSERT_TRUE(s.Ready());
    EXPECT_EQ(row.call(s.h()), 0u);
    EXPECT_EQ(Hex(s.peer().Received()), Hex(row.request));
}

INSTANTIATE_TEST_SUITE_P(All, OutputRequests, ::testing::ValuesIn(kRequests),
                         [](const auto &info) { return std::string(info.param.name); });

// Write1 under its three exported names: only the low byte of Value counts.
using Write1Fn = uint32_t (*)(VKR_HANDLE, int32_t, uint32_t);
struct Write1Name {
    const char *name;
    Write1Fn fn;
};
void PrintTo(const Write1Name &n, std::ostream *os) { *os << n.name; }
const Write1Name kWrite1Names[] = {
    {"VKR", [](VKR_HANDLE h, int32_t i, uint32_t v) { return VKR_DIO_Write1(h, i, v); }},
    {"_VKR", [](VKR_HANDLE h, int32_t i, uint32_t v) { return _VKR_DIO_Write1(h, i, v); }},
    {"VBVKR", [](VKR_HANDLE h, int32_t i, uint32_t v) { return VBVKR_DIO_Write1(h, i, v); }},
};

struct Write1Row {
    const char *name;
    int32_t index;
    uint32_t value;
    Bytes mask, data;
};
void PrintTo(const Write1Row &r, std::ostream *os) { *os << r.name; }
const Bytes kLine10 = B({0, 4, 0, 0, 0, 0}), kNoLine = B({0, 0, 0, 0, 0, 0});
const Write1Row kWrite1Rows[] = {
    {"Line10Set", 10, 1, kLine10, kLine10},
    {"Line10Clear", 10, 0, kLine10, kNoLine},
    {"Line0", 0, 1, B({1, 0, 0, 0, 0, 0}), B({1, 0, 0, 0, 0, 0})},
    {"Line47", 47, 1, B({0, 0, 0, 0, 0, 0x80}), B({0, 0, 0, 0, 0, 0x80})},
    {"Value255Sets", 10, 255, kLine10, kLine10},
    {"Value256Clears", 10, 256, kLine10, kNoLine},
    {"HighBytesOnlyClear", 10, 0xFFFFFF00u, kLine10, kNoLine},
};

class Write1Requests : public ::testing::TestWithParam<std::tuple<Write1Name, Write1Row>> {};

TEST_P(Write1Requests, MaskAndData) {
    const Write1Name &name = std::get<0>(GetParam());
    const Write1Row &row = std::get<1>(GetParam());
    const Bytes request = Frame("WPDO" + B({12}) + row.mask + row.data);
    Session s([&](ScriptedPeer &p) { p.Reply(request.size(), Frame("W_OK")); });
    ASSERT_TRUE(s.Ready());
    EXPECT_EQ(name.fn(s.h(), row.index, row.value), 0u);
    EXPECT_EQ(Hex(s.peer().Received()), Hex(request));
}

INSTANTIATE_TEST_SUITE_P(All, Write1Requests,
                         ::testing::Combine(::testing::ValuesIn(kWrite1Names), ::testing::ValuesIn(kWrite1Rows)),
                         PairName());

// ---------------------------------------------------------------- refusals

struct Refusal {
    const char *name;
    std::function<Got(VKR_HANDLE)> call;
    uint32_t result;
    std::vector<int32_t> counts;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// Counts of WriteMasked placed in protected memory: on a fault nothing may
// be written to either count.
struct CountPages {
    Pages pages{1, Pages::ReadWrite};
    int32_t *At(int i, int32_t value) {
        auto *p = reinterpret_cast<int32_t *>(pages.data()) + i;
        *p = value;
        return p;
    }
};

const Refusal kRefusals[] = {
    {"ConfigureCountZero", [](VKR_HANDLE h) { return Configure(h, 0, U8(kAny), U8(kAny)); }, 24, {0}},
    {"ConfigureCountNegative", [](VKR_HANDLE h) { return Configure(h, -1, U8(kAny), U8(kAny)); }, 24, {0}},
    {"ConfigureCountTooLarge", [](VKR_HANDLE h) { return Configure(h, 222, U8(kAny), U8(kAny)); }, 24, {0}},
    {"ConfigureConfigUnreadable",
     [](VKR_HANDLE h) {
         Pages none;
         return Configure(h, 2, none.data(), U8(kAny));
     },
     998, {0}},
    {"ConfigureConfigRunsIntoUnreadable",
     [](VKR_HANDLE h) {
         EdgeOfReadable edge;
         return Configure(h, 4, edge.Put(B({1, 2, 3})), U8(kAny));
     },
     998, {0}},
    {"ConfigureConfigNull", [](VKR_HANDLE h) { return Configure(h, 2, nullptr, U8(kAny)); }, 998, {0}},
    {"ConfigurePortBitsUnreadable",
     [](VKR_HANDLE h) {
         Pages none;
         return Configure(h, 2, U8(kAny), none.data());
     },
     998, {0}},
    // Nine configuration bytes need two port-bit bytes; only one is readable.
    {"ConfigurePortBitsRunIntoUnreadable",
     [](VKR_HANDLE h) {
         EdgeOfReadable edge;
         return Configure(h, 9, U8(kAny), edge.Put(B({1})));
     },
     998, {0}},
    {"ConfigurePortBitsNull", [](VKR_HANDLE h) { return Configure(h, 2, U8(kAny), nullptr); }, 998, {0}},

    {"WriteAllCountZero", [](VKR_HANDLE h) { return WriteAll(h, 0, U8(kAny)); }, 24, {0}},
    {"WriteAllCountNegative", [](VKR_HANDLE h) { return WriteAll(h, -5, U8(kAny)); }, 24, {0}},
    {"WriteAllCountTooLarge", [](VKR_HANDLE h) { return WriteAll(h, 251, U8(kAny)); }, 24, {0}},
    {"WriteAllDataUnreadable",
     [](VKR_HANDLE h) {
         Pages none;
         return WriteAll(h, 2, none.data());
     },
     998, {0}},
    {"WriteAllDataRunsIntoUnreadable",
     [](VKR_HANDLE h) {
         EdgeOfReadable edge;
         return WriteAll(h, 3, edge.Put(B({1, 2})));
     },
     998, {0}},
    {"WriteAllDataNull", [](VKR_HANDLE h) { return WriteAll(h, 2, nullptr); }, 998, {0}},

    {"Write1Index48", [](VKR_HANDLE h) { return Write1(h, 48, 1); }, 1413, {}},
    {"Write1IndexMinus1", [](VKR_HANDLE h) { return Write1(h, -1, 1); }, 1413, {}},
    {"Write1IndexMin", [](VKR_HANDLE h) { return Write1(h, INT32_MIN, 0); }, 1413, {}},
    {"Write1IndexMax", [](VKR_HANDLE h) { return Write1(h, INT32_MAX, 0); }, 1413, {}},

    // Either count at zero or below zeroes both.
    {"MaskedMaskCountZero", [](VKR_HANDLE h) { return Masked(h, 0, U8(kAny), 3, U8(kAny)); }, 24, {0, 0}},
    {"MaskedDataCountZero", [](VKR_HANDLE h) { return Masked(h, 3, U8(kAny), 0, U8(kAny)); }, 24, {0, 0}},
    {"MaskedMaskCountNegative", [](VKR_HANDLE h) { return Masked(h, -1, U8(kAny), 3, U8(kAny)); }, 24, {0, 0}},
    {"MaskedDataCountNegative", [](VKR_HANDLE h) { return Masked(h, 3, U8(kAny), -7, U8(kAny)); }, 24, {0, 0}},
    {"MaskedCountsTooLarge", [](VKR_HANDLE h) { return Masked(h, 200, U8(kAny), 51, U8(kAny)); }, 24, {0, 0}},
    {"MaskedMaskUnreadable",
     [](VKR_HANDLE h) {
         Pages none;
         return Masked(h, 2, none.data(), 2, U8(kAny));
     },
     998, {0, 0}},
    {"MaskedMaskNull", [](VKR_HANDLE h) { return Masked(h, 2, nullptr, 2, U8(kAny)); }, 998, {0, 0}},
    {"MaskedDataRunsIntoUnreadable",
     [](VKR_HANDLE h) {
         EdgeOfReadable edge;
         return Masked(h, 2, U8(kAny), 2, edge.Put(B({1})));
     },
     998, {0, 0}},
    {"MaskedDataNull", [](VKR_HANDLE h) { return Masked(h, 2, U8(kAny), 2, nullptr); }, 998, {0, 0}},
    {"MaskedMaskCountUnreadable",
     [](VKR_HANDLE h) {
         Pages none;
         int32_t d = 5;
         const uint32_t r = VKR_DIO_WriteMasked(h, reinterpret_cast<int32_t *>(none.data()), U8(kAny), &d, U8(kAny));
         return Got{r, {d}};
     },
     998, {5}},
    {"MaskedDataCountUnreadable",
     [](VKR_HANDLE h) {
         Pages none;
         int32_t m = 5;
         const uint32_t r = VKR_DIO_WriteMasked(h, &m, U8(kAny), reinterpret_cast<int32_t *>(none.data()), U8(kAny));
         return Got{r, {m}};
     },
     998, {5}},
    {"MaskedCountsReadOnly",
     [](VKR_HANDLE h) {
         CountPages c;
         int32_t *m = c.At(0, 3), *d = c.At(1, 3);
         c.pages.Protect(Pages::ReadOnly);
         const uint32_t r = VKR_DIO_WriteMasked(h, m, U8(kAny), d, U8(kAny));
         return Got{r, {*m, *d}};
     },
     998, {3, 3}},
    {"MaskedMaskCountReadOnly",
     [](VKR_HANDLE h) {
         CountPages c;
         int32_t *m = c.At(0, 3);
         c.pages.Protect(Pages::ReadOnly);
         int32_t d = 3;
         const uint32_t r = VKR_DIO_WriteMasked(h, m, U8(kAny), &d, U8(kAny));
         return Got{r, {*m, d}};
     },
     998, {3, 3}},
    // The fault decides before the negative mask count is looked at.
    {"MaskedDataCountReadOnlyBeforeBadLength",
     [](VKR_HANDLE h) {
         CountPages c;
         int32_t *d = c.At(0, 3);
         c.pages.Protect(Pages::ReadOnly);
         int32_t m = -1;
         const uint32_t r = VKR_DIO_WriteMasked(h, &m, U8(kAny), d, U8(kAny));
         return Got{r, {m, *d}};
     },
     998, {-1, 3}},
};

class OutputRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(OutputRefusals, NothingSent) {
    const Refusal &row = GetParam();
    Session s(AnswersOneStatusRead);
    ASSERT_TRUE(s.Ready());
    const Got got = row.call(s.h());
    EXPECT_EQ(got.result, row.result);
    EXPECT_EQ(got.counts, row.counts);
    ExpectNothingSent(s);
}

INSTANTIATE_TEST_SUITE_P(All, OutputRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- order of checks

// Valid and refused arguments alike: the handle and the connection are
// tested first, and every count comes back 0.
const std::function<Got(VKR_HANDLE)> kAnyArguments[] = {
    [](VKR_HANDLE h) { return Configure(h, 2, U8(kAny), U8(kAny)); },
    [](VKR_HANDLE h) { return Configure(h, 0, nullptr, nullptr); },
    [](VKR_HANDLE h) { return WriteAll(h, 2, U8(kAny)); },
    [](VKR_HANDLE h) { return WriteAll(h, 251, nullptr); },
    [](VKR_HANDLE h) { return Masked(h, 2, U8(kAny), 2, U8(kAny)); },
    [](VKR_HANDLE h) { return Masked(h, 0, nullptr, 3, nullptr); },
    [](VKR_HANDLE h) { return Write1(h, 10, 1); },
    [](VKR_HANDLE h) { return Write1(h, 48, 1); },
};

TEST(OutputOrder, HandleTestedFirst) {
    BadHandles bad;
    for (VKR_HANDLE h : bad.list) {
        for (std::size_t i = 0; i < std::size(kAnyArguments); ++i) {
            SCOPED_TRACE(::testing::Message() << "call " << i << ", handle " << h);
            const Got got = kAnyArguments[i](h);
            EXPECT_EQ(got.result, VKR_ERROR_INVALID_HANDLE);
            for (int32_t c : got.counts) EXPECT_EQ(c, 0);
        }
    }
}

TEST(OutputOrder, ConnectionTestedBeforeArguments) {
    Session s([](ScriptedPeer &p) { p.Close(); });
    ASSERT_TRUE(s.Ready());
    ASSERT_TRUE(s.WaitNotConnected());
    for (std::size_t i = 0; i < std::size(kAnyArguments); ++i) {
        SCOPED_TRACE(::testing::Message() << "call " << i);
        const Got got = kAnyArguments[i](s.h());
        EXPECT_EQ(got.result, VKR_ERROR_NOT_CONNECTED);
        for (int32_t c : got.counts) EXPECT_EQ(c, 0);
    }
    EXPECT_EQ(s.peer().Received(), "");
}

}  // namespace
