// The network settings commands (ChangeDeviceIP, ChangeSubnet,
// ChangeGateway, ChangeNetworking) against a scripted module: the address
// bytes of each request, the result for every kind of answer, and the
// address texts refused before anything is sent.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <ostream>
#include <tuple>

#include "support/session.h"

using namespace vkrtest;

namespace {

using TextFn = uint32_t (*)(VKR_HANDLE, const char *);

// The commands with valid texts and the requests they produce; the
// ChangeDeviceIP and ChangeNetworking requests are the protocol's reference
// byte strings.
struct NetCmd {
    const char *name;
    Bytes request;
    uint32_t (*call)(VKR_HANDLE);
};
void PrintTo(const NetCmd &c, std::ostream *os) { *os << c.name; }

const NetCmd kCmds[] = {
    {"ChangeDeviceIP", B({0x08, 0x43, 0x68, 0x49, 0x50, 0xC0, 0xA8, 0x01, 0x0A}),
     [](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, "192.168.1.10"); }},
    {"ChangeSubnet", Frame("ChSN" + B({255, 255, 255, 0})),
     [](VKR_HANDLE h) { return VKR_ChangeSubnet(h, "255.255.255.0"); }},
    {"ChangeGateway", Frame("ChGW" + B({10, 0, 0, 1})), [](VKR_HANDLE h) { return VKR_ChangeGateway(h, "10.0.0.1"); }},
    {"ChangeNetworking",
     B({0x10, 0x43, 0x68, 0x4E, 0x57, 0x0A, 0x00, 0x00, 0x05, 0xFF, 0xFF, 0xFF, 0x00, 0x0A, 0x00, 0x00, 0x01}),
     [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "10.0.0.5", "255.255.255.0", "10.0.0.1"); }},
};

// ---------------------------------------------------------------- answers

struct NetAnswer {
    const char *name;
    Answer answer;
    uint32_t result;
    uint32_t lastError = 0;  // the module's code, for result 58
};
void PrintTo(const NetAnswer &a, std::ostream *os) { *os << a.name; }

const NetAnswer kAnswers[] = {
    {"OkPayloadIgnored", Replies(Frame("W_OK" + B({1, 2, 3}))), 0},
    {"OkEmptyPayload", Replies(Frame("W_OK")), 0},
    {"ModuleError", Replies(Frame("_Err" + B({0x01, 0x02, 0x03, 0x04, 0x05}))), 58, 0x04030201},
    {"ReadStatus", Replies(Frame("R_OK" + B({0})) + Leftover()), 13},
    {"StatusCaseDiffers", Replies(Frame("W_Ok") + Leftover()), 13},
    {"Silent", StaysSilent(), 1460},
    {"Dropped", Drops(), 2250},
};

class NetworkAnswers : public ::testing::TestWithParam<std::tuple<NetCmd, NetAnswer>> {};

TEST_P(NetworkAnswers, ResultAndNextCommand) {
    const NetCmd &cmd = std::get<0>(GetParam());
    const NetAnswer &row = std::get<1>(GetParam());
    Session s([&](ScriptedPeer &p) { AnswerThenFollowUp(p, cmd.request.size(), row.answer, Frame("W_OK")); },
              TimeoutFor(row.answer));
    ASSERT_TRUE(s.Ready());

    vkr::os::SetLastErrorValue(4242);
    uint32_t r = 0, lastError = 0;
    const long long ms = TimedMs([&] {
        r = cmd.call(s.h());
        lastError = vkr::os::LastErrorValue();
    });
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(lastError, row.result == VKR_ERROR_BAD_NET_RESP ? row.lastError : 4242u);
    ASSERT_TRUE(s.peer().WaitReceived(cmd.request.size()));
    EXPECT_EQ(Hex(s.peer().Received()), Hex(cmd.request));
    if (row.answer.kind != Answer::Reply) EXPECT_GE(ms, kShortTimeoutMs - kTickSlackMs);
    if (row.answer.kind == Answer::Drop) return;

    // The next request gets its own "W_OK", not the "_Err" left behind a
    // rejected reply.
    ASSERT_EQ(VKR_SetTimeout(s.h(), kLongTimeoutMs), 0u);
    EXPECT_EQ(cmd.call(s.h()), 0u);
    EXPECT_EQ(Hex(s.peer().Received()), Hex(cmd.request + cmd.request));
}

INSTANTIATE_TEST_SUITE_P(All, NetworkAnswers,
                         ::testing::Combine(::testing::ValuesIn(kCmds), ::testing::ValuesIn(kAnswers)),
                         PairName());

// ---------------------------------------------------------------- requests


const RequestRow kRequests[] = {
    {"AllZerosAccepted", [](VKR_HANDLE h) { return VKR_ChangeGateway(h, "0.0.0.0"); },
     Frame("ChGW" + B({0, 0, 0, 0}))},
    {"NetworkingAllZeros", [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "0.0.0.0", "0.0.0.0", "0.0.0.0"); },
     Frame("ChNW" + Bytes(12, '\0'))},
    // Whatever the system's address parser accepts is sent.
    {"ShortFormAccepted", [](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, "10.1"); }, Frame("ChIP" + B({10, 0, 0, 1}))},
    // The forms the README warns about.
    {"LeadingZeroIsOctal", [](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, "010.0.0.5"); },
     Frame("ChIP" + B({8, 0, 0, 5}))},
    {"OneNumber", [](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, "167772165"); }, Frame("ChIP" + B({10, 0, 0, 5}))},
    {"HexPart", [](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, "0x0A.0.0.5"); }, Frame("ChIP" + B({10, 0, 0, 5}))},
    {"StopsAtWhiteSpace", [](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, "10.0.0.5 trailing"); },
     Frame("ChIP" + B({10, 0, 0, 5}))},
    // The terminator is the last readable byte.
    {"TextEndsAtUnreadable",
     [](VKR_HANDLE h) {
         EdgeOfReadable edge;
         return VKR_ChangeSubnet(h, reinterpret_cast<const char *>(edge.Put(Bytes("255.255.0.0", 12))));
     },
     Frame("ChSN" + B({255, 255, 0, 0}))},
};

class NetworkRequests : public ::testing::TestWithParam<RequestRow> {};

TEST_P(NetworkRequests, ExactBytes) {
    const RequestRow &row = GetParam();
    Session s([&](ScriptedPeer &p) { p.Reply(row.request.size(), Frame("W_OK")); });
    ASSERT_TRUE(s.Ready());
    EXPECT_EQ(row.call(s.h()), 0u);
    EXPECT_EQ(Hex(s.peer().Received()), Hex(row.request));
}

INSTANTIATE_TEST_SUITE_P(All, NetworkRequests, ::testing::ValuesIn(kRequests),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals

struct SingleCmd {
    const char *name;
    TextFn call;
};
void PrintTo(const SingleCmd &c, std::ostream *os) { *os << c.name; }
const SingleCmd kSingleCmds[] = {
    {"ChangeDeviceIP", [](VKR_HANDLE h, const char *t) { return VKR_ChangeDeviceIP(h, t); }},
    {"ChangeSubnet", [](VKR_HANDLE h, const char *t) { return VKR_ChangeSubnet(h, t); }},
    {"ChangeGateway", [](VKR_HANDLE h, const char *t) { return VKR_ChangeGateway(h, t); }},
};

struct BadText {
    const char *name;
    std::function<uint32_t(VKR_HANDLE, TextFn)> call;
    uint32_t result;
};
void PrintTo(const BadText &t, std::ostream *os) { *os << t.name; }

// All ones is the parser's failure value, so it cannot be sent.
const BadText kBadTexts[] = {
    {"AllOnes", [](VKR_HANDLE h, TextFn fn) { return fn(h, "255.255.255.255"); }, 487},
    {"NotAnAddress", [](VKR_HANDLE h, TextFn fn) { return fn(h, "abc"); }, 487},
    {"NotAnOctalDigit", [](VKR_HANDLE h, TextFn fn) { return fn(h, "08.0.0.1"); }, 487},
    {"LeadingSpace", [](VKR_HANDLE h, TextFn fn) { return fn(h, " 10.0.0.5"); }, 487},
    {"Empty", [](VKR_HANDLE h, TextFn fn) { return fn(h, ""); }, 487},
    {"Null", [](VKR_HANDLE h, TextFn fn) { return fn(h, nullptr); }, 998},
    {"Unreadable",
     [](VKR_HANDLE h, TextFn fn) {
         Pages none;
         return fn(h, reinterpret_cast<const char *>(none.data()));
     },
     998},
    {"RunsIntoUnreadable",
     [](VKR_HANDLE h, TextFn fn) {
         EdgeOfReadable edge;
         return fn(h, reinterpret_cast<const char *>(edge.Put("10.0.0")));
     },
     998},
};

class SingleAddressRefusals : public ::testing::TestWithParam<std::tuple<SingleCmd, BadText>> {};

TEST_P(SingleAddressRefusals, NothingSent) {
    const SingleCmd &cmd = std::get<0>(GetParam());
    const BadText &text = std::get<1>(GetParam());
    Session s(AnswersOneStatusRead);
    ASSERT_TRUE(s.Ready());
    EXPECT_EQ(text.call(s.h(), cmd.call), text.result);
    ExpectNothingSent(s);
}

INSTANTIATE_TEST_SUITE_P(All, SingleAddressRefusals,
                         ::testing::Combine(::testing::ValuesIn(kSingleCmds), ::testing::ValuesIn(kBadTexts)),
                         PairName());

// ChangeNetworking reads all three texts before judging any: one invalid
// text stops the whole request, and a fault anywhere outranks an invalid text.
struct NetworkingRefusal {
    const char *name;
    std::function<uint32_t(VKR_HANDLE)> call;
    uint32_t result;
};
void PrintTo(const NetworkingRefusal &r, std::ostream *os) { *os << r.name; }

const NetworkingRefusal kNetworkingRefusals[] = {
    {"SubnetInvalid", [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "10.0.0.5", "abc", "10.0.0.1"); }, 487},
    {"IpAllOnes", [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "255.255.255.255", "255.255.255.0", "10.0.0.1"); },
     487},
    {"GatewayInvalid", [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "10.0.0.5", "255.255.255.0", "x"); }, 487},
    {"IpUnreadable",
     [](VKR_HANDLE h) {
         Pages none;
         return VKR_ChangeNetworking(h, reinterpret_cast<const char *>(none.data()), "255.255.255.0", "10.0.0.1");
     },
     998},
    {"GatewayNull", [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "10.0.0.5", "255.255.255.0", nullptr); }, 998},
    {"SubnetNullAfterInvalidIp", [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "abc", nullptr, "10.0.0.1"); },
     998},
    {"GatewayUnreadableAfterInvalidIp",
     [](VKR_HANDLE h) {
         Pages none;
         return VKR_ChangeNetworking(h, "abc", "255.255.255.0", reinterpret_cast<const char *>(none.data()));
     },
     998},
    {"GatewayRunsIntoUnreadableAfterInvalidSubnet",
     [](VKR_HANDLE h) {
         EdgeOfReadable edge;
         return VKR_ChangeNetworking(h, "10.0.0.5", "255.255.255.255",
                                     reinterpret_cast<const char *>(edge.Put("10.0.0.1")));
     },
     998},
};

class NetworkingRefusals : public ::testing::TestWithParam<NetworkingRefusal> {};

TEST_P(NetworkingRefusals, NothingSent) {
    const NetworkingRefusal &row = GetParam();
    Session s(AnswersOneStatusRead);
    ASSERT_TRUE(s.Ready());
    EXPECT_EQ(row.call(s.h()), row.result);
    ExpectNothingSent(s);
}

INSTANTIATE_TEST_SUITE_P(All, NetworkingRefusals, ::testing::ValuesIn(kNetworkingRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- order of checks

// Valid and refused texts alike: the handle and the connection come first.
const std::function<uint32_t(VKR_HANDLE)> kAnyTexts[] = {
    [](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, "192.168.1.10"); },
    [](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, nullptr); },
    [](VKR_HANDLE h) { return VKR_ChangeSubnet(h, "255.255.255.0"); },
    [](VKR_HANDLE h) { return VKR_ChangeSubnet(h, "abc"); },
    [](VKR_HANDLE h) { return VKR_ChangeGateway(h, "10.0.0.1"); },
    [](VKR_HANDLE h) { return VKR_ChangeGateway(h, nullptr); },
    [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "10.0.0.5", "255.255.255.0", "10.0.0.1"); },
    [](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "abc", nullptr, nullptr); },
};

TEST(NetworkOrder, HandleTestedFirst) {
    BadHandles bad;
    for (VKR_HANDLE h : bad.list)
        for (std::size_t i = 0; i < std::size(kAnyTexts); ++i)
            EXPECT_EQ(kAnyTexts[i](h), VKR_ERROR_INVALID_HANDLE) << "call " << i << ", handle " << h;
}

TEST(NetworkOrder, ConnectionTestedBeforeArguments) {
    Session s([](ScriptedPeer &p) { p.Close(); });
    ASSERT_TRUE(s.Ready());
    ASSERT_TRUE(s.WaitNotConnected());
    for (std::size_t i = 0; i < std::size(kAnyTexts); ++i)
        EXPECT_EQ(kAnyTexts[i](s.h()), VKR_ERROR_NOT_CONNECTED) << "call " << i;
    EXPECT_EQ(s.peer().Received(), "");
}

}  // namespace
