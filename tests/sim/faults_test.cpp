// How faults combine, worked out without sockets; then each fault kind over
// real sockets, its limits to one module and one command, faults changed at
// run time, and reply order under faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "faults.h"

#include "sim_client.h"
#include "support/clock.h"

using namespace simtest;
using vkrtest::Clock;
using vkrtest::MsSince;
using velkor::sim::EvaluateFaults;
using velkor::sim::FaultEffect;
using velkor::sim::FaultMemory;
using velkor::sim::FaultTable;
using velkor::sim::ParseFault;
using velkor::sim::ShapeReply;
using velkor::sim::Step;

namespace {

const Bytes kRadi = "RADI";
const Bytes kRsta = "RSta";
// Port 0 as outputs, latching: "ChIO" n=1 cfg=FF p=1 bits=01.
const Bytes kPort0Out = "ChIO" + B({1, 0xFF, 1, 1});
const Bytes kWadoAA = "WADO" + B({1, 0xAA});

Bytes RadiReply(std::initializer_list<int> levels) {
    Bytes r = B({0x0B, 'R', '_', 'O', 'K', 6});
    for (int v : levels) r.push_back(char(v));
    r.resize(12, '\0');
    return r;
}
const Bytes kWOk1 = B({0x05, 'W', '_', 'O', 'K', 1});

uint32_t StatusLe32(const Bytes &rstaReply, std::size_t at) {
    // Reply frame: length, "R_OK", 0x28, then the status block.
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(rstaReply.at(6 + at + i))) << (8 * i);
    return v;
}

}  // namespace

// --- evaluation, without sockets ------------------------------------------

// What a connection would do with one request under `table`, given the
// reply the module would send: "close", "silent", or the steps
// ("pause 30; send 00 05 ...") with the reply of an "error" fault in place of
// the module's.
std::string Apply(const FaultTable &table, int module, const std::string &code, FaultMemory &memory,
                  const Bytes &reply = B({5, 'W', '_', 'O', 'K', 1})) {
    const FaultEffect e = table.Read(
        [&](const FaultTable::List &list) { return EvaluateFaults(list, module, code, memory); });
    if (e.close) return "close";
    if (e.silent) return "silent";
    std::string out;
    for (const Step &s : ShapeReply(e, e.error ? Frame("_Err" + Le32(*e.error)) : reply, memory)) {
        if (!out.empty()) out += "; ";
        out += s.kind == Step::Pause ? "pause " + std::to_string(s.ms) : s.kind == Step::Send ? "send " + Hex(s.bytes) : "?";
    }
    return out + (e.HoldsBackLater() ? " (holds back)" : "");
}

void Fill(FaultTable &t, std::initializer_list<const char *> specs) {
    for (const char *s : specs) t.Add(ParseFault(s));
}

struct CombineCase {
    std::vector<const char *> specs;
    int module;
    const char *code;
    const char *want;
};

TEST(SimFaultEvaluation, FaultsCombineAsTheManualSays) {
    const std::vector<CombineCase> table = {
        {{}, 0, "WADO", "send 05 57 5F 4F 4B 01"},
        // close, then silent, then the first error decide.
        {{"error:code=7", "silent", "close:after=1", "delay:ms=9"}, 0, "WADO", "close"},
        {{"error:code=7", "silent", "zeros:count=2"}, 0, "WADO", "silent"},
        {{"error:code=7", "error:code=9"}, 0, "WADO", "send 08 5F 45 72 72 07 00 00 00"},
        // Delays and zero frames add up; the first split and garbage count.
        {{"delay:ms=10", "delay:ms=20"}, 0, "WADO", "pause 30; send 05 57 5F 4F 4B 01 (holds back)"},
        {{"zeros:count=2", "zeros:count=1"}, 0, "WADO", "send 00 00 00 05 57 5F 4F 4B 01"},
        {{"split:size=4,pause=3", "split:size=1,pause=50"}, 0, "WADO",
         "send 05 57 5F 4F; pause 3; send 4B 01 (holds back)"},
        {{"garbage:word=ABCD", "garbage"}, 0, "WADO", "send 05 41 42 43 44 01"},
        // A split whose piece holds the whole reply still holds back later requests.
        {{"split:size=100"}, 0, "WADO", "send 05 57 5F 4F 4B 01 (holds back)"},
        // The zero frames go out before the reply, after the delay, and are cut too.
        {{"split:size=3,pause=1", "zeros:count=2", "garbage:word=GG__", "delay:ms=5"}, 0, "WADO",
         "pause 5; send 00 00 05; pause 1; send 47 47 5F; pause 1; send 5F 01 (holds back)"},
        // An error reply is shaped like any other.
        {{"error:code=3", "garbage:word=WXYZ"}, 0, "WADO", "send 08 57 58 59 5A 03 00 00 00"},
        // Limits to a module (index or port) and a command.
        {{"error:code=7,module=1", "delay:ms=5,command=RADI"}, 0, "WADO", "send 05 57 5F 4F 4B 01"},
        {{"error:code=7,port=51937"}, 1, "WADO", "send 08 5F 45 72 72 07 00 00 00"},
        {{"silent:command=RADI"}, 1, "RADI", "silent"},
    };
    for (const auto &row : table) {
        std::string specs;
        for (const char *s : row.specs) specs += std::string(s) + " ";
        FaultTable t;
        for (const char *s : row.specs) t.Add(ParseFault(s));
        FaultMemory memory(1);
        EXPECT_EQ(Apply(t, row.module, row.code, memory), row.want) << specs;
    }
}

TEST(SimFaultEvaluation, StaleSendsTheConnectionsPreviousReplyAsSent) {
    FaultTable t;
    Fill(t, {"stale:command=RADI", "garbage:word=GGGG,command=WADO"});
    FaultMemory memory(1), other(1);
    EXPECT_EQ(Apply(t, 0, "RADI", memory, B({1, 'a'})), "send 01 61") << "no previous reply yet";
    EXPECT_EQ(Apply(t, 0, "WADO", memory), "send 05 47 47 47 47 01");
    // The previous reply is the one that went out, garbled status word included.
    EXPECT_EQ(Apply(t, 0, "RADI", memory, B({1, 'b'})), "send 05 47 47 47 47 01 01 62");
    EXPECT_EQ(Apply(t, 0, "RADI", memory, B({1, 'c'})), "send 01 62 01 63");
    // Another connection has its own.
    EXPECT_EQ(Apply(t, 0, "RADI", other, B({1, 'd'})), "send 01 64");
}

TEST(SimFaultEvaluation, CloseCountsPerConnectionAndFaultAcrossTableChanges) {
    FaultTable t;
    Fill(t, {"close:after=3,command=RADI"});
    FaultMemory a(1), b(1);
    EXPECT_NE(Apply(t, 0, "RADI", a), "close");
    EXPECT_NE(Apply(t, 0, "WADO", a), "close") << "another command counted";
    EXPECT_NE(Apply(t, 0, "RADI", a), "close");
    EXPECT_NE(Apply(t, 0, "RADI", b), "close") << "the count is the connection's own";
    // Another fault added meanwhile leaves this one's count alone.
    t.Add(ParseFault("garbage:command=WPDO"));
    EXPECT_EQ(Apply(t, 0, "RADI", a), "close");
    EXPECT_NE(Apply(t, 0, "RADI", b), "close");
    EXPECT_EQ(Apply(t, 0, "RADI", b), "close");

    // A close fault added later counts from its addition, even on a
    // connection that has sent that command before.
    t.Clear();
    FaultMemory c(1);
    EXPECT_NE(Apply(t, 0, "WADO", c), "close");
    t.Add(ParseFault("close:after=2,command=WADO"));
    EXPECT_NE(Apply(t, 0, "WADO", c), "close");
    EXPECT_EQ(Apply(t, 0, "WADO", c), "close");
}

TEST(SimFaultEvaluation, JitterStaysWithinItsBoundAndRepeatsWithTheSeed) {
    FaultTable t;
    Fill(t, {"delay:ms=50,jitter=300", "delay:ms=0,jitter=0"});
    auto draws = [&](uint32_t seed) {
        FaultMemory memory(seed);
        std::vector<uint32_t> v;
        for (int i = 0; i < 2000; ++i)
            v.push_back(t.Read([&](const FaultTable::List &l) { return EvaluateFaults(l, 0, "RADI", memory); }).delayMs);
        return v;
    };
    const auto v = draws(7);
    EXPECT_GE(*std::min_element(v.begin(), v.end()), 50u);
    EXPECT_LE(*std::max_element(v.begin(), v.end()), 350u);
    // Spread over the whole range, not stuck at one end.
    EXPECT_LT(*std::min_element(v.begin(), v.end()), 60u);
    EXPECT_GT(*std::max_element(v.begin(), v.end()), 340u);
    EXPECT_GT(std::set<uint32_t>(v.begin(), v.end()).size(), 250u);
    EXPECT_EQ(draws(7), v) << "the same seed must give the same delays";
    EXPECT_NE(draws(8), v);
}

// --- delay ---------------------------------------------------------------

TEST(SimFaultDelay, ReplyDoesNotArriveBeforeTheDelay) {
    RunningSim sim(WithFaults({"delay:ms=300"}));
    Client c(sim.Ip(), 0);
    const auto t0 = Clock::now();
    const auto r = c.Exchange(kRadi, 10000);
    const auto ms = MsSince(t0);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
    EXPECT_GE(ms, 300);
}

// --- split ---------------------------------------------------------------

struct SplitCase {
    const char *spec;
    int pieces;  // of the 12-byte RADI reply
    int pause;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.spec; }

class SimFaultSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SimFaultSplit, ReplyArrivesInPiecesAndWhole) {
    const SplitCase &p = GetParam();
    RunningSim sim(WithFaults({p.spec}));
    ASSERT_EQ(sim->Control("set port 0 0x5A").rfind("ok", 0), 0u);
    ASSERT_EQ(sim->Control("set port 5 0xC3").rfind("ok", 0), 0u);
    const Bytes want = RadiReply({0x5A, 0, 0, 0, 0, 0xC3});

    Client c(sim.Ip(), 0);
    const auto t0 = Clock::now();
    c.Send(Frame(kRadi));
    Bytes got = c.Read(1, 10000);
    ASSERT_EQ(got.size(), 1u);
    // The next piece is a pause away: a short read sees only part of it.
    const Bytes part = c.Read(want.size() - 1, 5);
    EXPECT_LT(part.size(), want.size() - 1) << "the whole reply arrived at once";
    got += part;
    got += c.Read(want.size() - got.size(), 10000);
    EXPECT_GE(MsSince(t0), (p.pieces - 1) * p.pause);
    EXPECT_EQ(Hex(got), Hex(want));
    EXPECT_TRUE(c.Quiet(50));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SimFaultSplit,
                         ::testing::Values(SplitCase{"split:size=1,pause=30", 12, 30},
                                           SplitCase{"split:size=5,pause=100", 3, 100}),
                         [](const auto &info) { return "Size" + std::to_string(info.index == 0 ? 1 : 5); });

// --- zeros ---------------------------------------------------------------

TEST(SimFaultZeros, ExactlyCountZeroBytesBeforeTheReply) {
    RunningSim sim(WithFaults({"zeros:count=3"}));
    Client c(sim.Ip(), 0);
    c.Send(Frame(kRadi));
    const Bytes want = Bytes(3, '\0') + RadiReply({});
    EXPECT_EQ(Hex(c.Read(want.size())), Hex(want));
    EXPECT_TRUE(c.Quiet(100));
    // And again for the next request: the fault holds for every request.
    c.Send(Frame(kRadi));
    EXPECT_EQ(Hex(c.Read(want.size())), Hex(want));
}

// However many faults are in force, one reply stays small: zero frames and
// delays add up only to a bound, and the table refuses more than its size.
TEST(SimFaultLimits, FaultCountAndReplySizeAreBounded) {
    using velkor::sim::kMaxFaults;
    Options o = WithFaults({});
    RunningSim sim(o);
    for (std::size_t i = 0; i < kMaxFaults; ++i) {
        const std::string spec = i % 2 ? "zeros:count=1000" : "delay:ms=3600000,command=ChIP";
        ASSERT_EQ(sim->Control("fault " + spec).rfind("ok fault #", 0), 0u) << i;
    }
    EXPECT_EQ(sim->Control("fault silent"),
              "error: too many faults: at most 1000 at once (faults remove ID, faults clear)");
    EXPECT_EQ(sim->Faults().Size(), kMaxFaults);

    FaultMemory memory(1);
    const auto effect = sim->Faults().Read(
        [&](const FaultTable::List &list) { return EvaluateFaults(list, 0, "ChIP", memory); });
    EXPECT_EQ(effect.zeros, velkor::sim::kMaxZeroFrames);
    EXPECT_EQ(effect.delayMs, velkor::sim::kMaxDelayMs);

    Client c(sim.Ip(), 0);
    c.Send(Frame(kRadi));
    const Bytes want = Bytes(velkor::sim::kMaxZeroFrames, '\0') + RadiReply({});
    EXPECT_EQ(Hex(c.Read(want.size())), Hex(want));
    EXPECT_TRUE(c.Quiet(100));

    // Room again after a removal; scenario files and the command line are
    // held to the same bound.
    EXPECT_EQ(sim->Control("faults remove 1"), "ok fault #1 removed");
    EXPECT_EQ(sim->Control("fault silent"), "ok fault #1001 silent");
    Options many;
    many.faults.assign(kMaxFaults + 1, ParseFault("stale"));
    EXPECT_THROW(Simulator{many}, std::length_error);
}

// --- error ---------------------------------------------------------------

TEST(SimFaultError, AnswersTheCodeAndDoesNotExecute) {
    RunningSim sim(WithFaults({"error:code=7,command=WADO"}));
    Client c(sim.Ip(), 0);
    auto r = c.Exchange(kPort0Out);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(kWOk1));

    r = c.Exchange(kWadoAA);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(B({0x08, '_', 'E', 'r', 'r', 7, 0, 0, 0})));
    r = c.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({0}))) << "WADO was executed";
    r = c.Exchange(kRsta);
    ASSERT_TRUE(r);
    EXPECT_EQ(StatusLe32(*r, 24), 1u) << "the fault's reply counts as an error reply";

    // Without the fault the same request sets the outputs.
    EXPECT_EQ(sim->Control("faults clear"), "ok faults cleared");
    r = c.Exchange(kWadoAA);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(kWOk1));
    r = c.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({0xAA})));
}

// --- silent --------------------------------------------------------------

TEST(SimFaultSilent, SwallowsTheRequestAndAnswersTheNext) {
    RunningSim sim(WithFaults({"silent:command=WADO"}));
    Client c(sim.Ip(), 0);
    ASSERT_TRUE(c.Exchange(kPort0Out));
    c.Send(Frame(kWadoAA));
    EXPECT_TRUE(c.Quiet(300)) << "the swallowed request was answered";
    // The next request's reply is its own, and the swallowed one did nothing.
    const auto r = c.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({0})));
}

// --- close ---------------------------------------------------------------

TEST(SimFaultClose, ClosesOnTheNthRequestOfEachConnection) {
    RunningSim sim(WithFaults({"close:after=3"}));
    Client a(sim.Ip(), 0), b(sim.Ip(), 0);
    // Interleaved: a count per module would close b on its second request.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(a.Exchange(kRadi)) << "a, request " << i + 1;
        ASSERT_TRUE(b.Exchange(kRadi)) << "b, request " << i + 1;
    }
    for (Client *c : {&a, &b}) {
        c->Send(Frame(kRadi));
        EXPECT_EQ(Hex(c->Read(1)), "") << "the closing request was answered";
        EXPECT_TRUE(c->WaitClosed());
    }
    // A new connection starts counting afresh.
    Client fresh(sim.Ip(), 0);
    EXPECT_TRUE(fresh.Exchange(kRadi));
}

TEST(SimFaultClose, CountsOnlyItsCommandAndAnswersEarlierPipelinedRequests) {
    RunningSim sim(WithFaults({"close:after=2,command=WADO"}));
    Client c(sim.Ip(), 0);
    ASSERT_TRUE(c.Exchange(kRadi));
    ASSERT_TRUE(c.Exchange(kWadoAA));
    ASSERT_TRUE(c.Exchange(kRadi));
    // RADI, the second WADO and a RADI behind it in one write: the first is
    // answered, then the connection closes.
    c.Send(Frame(kRadi) + Frame(kWadoAA) + Frame(kRadi));
    EXPECT_EQ(Hex(c.Read(12)), Hex(RadiReply({})));
    EXPECT_EQ(Hex(c.Read(1)), "");
    EXPECT_TRUE(c.WaitClosed());
}

// --- stale ---------------------------------------------------------------

TEST(SimFaultStale, RepeatsTheConnectionsPreviousReplyFirst) {
    RunningSim sim(WithFaults({"stale:command=RADI"}));
    Client c(sim.Ip(), 0);
    // No previous reply yet: just the reply.
    c.Send(Frame(kRadi));
    EXPECT_EQ(Hex(c.Read(12)), Hex(RadiReply({})));
    EXPECT_TRUE(c.Quiet(100));

    ASSERT_TRUE(c.Exchange(kPort0Out));  // not affected; becomes the previous reply
    ASSERT_EQ(sim->Control("set port 1 0x11").rfind("ok", 0), 0u);
    c.Send(Frame(kRadi));
    EXPECT_EQ(Hex(c.Read(6 + 12)), Hex(kWOk1 + RadiReply({0, 0x11})));
    c.Send(Frame(kRadi));
    EXPECT_EQ(Hex(c.Read(12 + 12)), Hex(RadiReply({0, 0x11}) + RadiReply({0, 0x11})));

    // The previous reply is the connection's own, not the module's.
    Client other(sim.Ip(), 0);
    other.Send(Frame(kRadi));
    EXPECT_EQ(Hex(other.Read(12)), Hex(RadiReply({0, 0x11})));
    EXPECT_TRUE(other.Quiet(100));
}

// --- garbage -------------------------------------------------------------

TEST(SimFaultGarbage, ReplacesTheStatusWord) {
    RunningSim sim(WithFaults({"garbage:command=RADI", "garbage:word=XyZ!,command=WADO"}));
    Client c(sim.Ip(), 0);
    auto r = c.Exchange(kRadi);
    ASSERT_TRUE(r);
    Bytes want = RadiReply({});
    want.replace(1, 4, "G@RB");
    EXPECT_EQ(Hex(*r), Hex(want));

    r = c.Exchange(kWadoAA);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(B({0x05, 'X', 'y', 'Z', '!', 1})));

    r = c.Exchange(kRsta);  // not limited to: untouched
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(0, 6), B({0x2D, 'R', '_', 'O', 'K', 0x28}));
}

// --- limits: one module, one command -------------------------------------

class SimFaultModuleLimit : public ::testing::TestWithParam<const char *> {};

TEST_P(SimFaultModuleLimit, OnlyTheNamedModuleIsSick) {
    RunningSim sim(WithFaults({GetParam()}, {0, 1, 2}));
    Client healthy0(sim.Ip(), 0), sick(sim.Ip(), 1), healthy2(sim.Ip(), 2);
    for (int i = 0; i < 2; ++i) {
        auto r = sick.Exchange(kRadi);
        ASSERT_TRUE(r);
        EXPECT_EQ(ErrCode(*r), 9u) << Hex(*r);
        for (Client *c : {&healthy0, &healthy2}) {
            r = c->Exchange(kRadi);
            ASSERT_TRUE(r);
            EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ByIndexOrPort, SimFaultModuleLimit,
                         ::testing::Values("error:code=9,module=1", "error:code=9,port=51937"),
                         [](const auto &info) { return info.index == 0 ? std::string("Module") : std::string("Port"); });

TEST(SimFaultLimits, DelayedModuleDoesNotHoldBackItsNeighbour) {
    RunningSim sim(WithFaults({"delay:ms=2000,module=1"}, {0, 1}));
    Client slow(sim.Ip(), 1), fast(sim.Ip(), 0);
    slow.Send(Frame(kRadi));
    const auto r = fast.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
    EXPECT_TRUE(slow.Quiet(0)) << "the delayed reply came before the neighbour's";
    const auto late = slow.ReadFrame(10000);
    ASSERT_TRUE(late);
    EXPECT_EQ(Hex(*late), Hex(RadiReply({})));
}

TEST(SimFaultLimits, CommandAndModuleTogether) {
    RunningSim sim(WithFaults({"error:code=3,module=1,command=WADO"}, {0, 1}));
    Client m0(sim.Ip(), 0), m1(sim.Ip(), 1);
    auto r = m1.Exchange(kWadoAA);
    ASSERT_TRUE(r);
    EXPECT_EQ(ErrCode(*r), 3u);
    r = m1.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
    r = m0.Exchange(kWadoAA);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(kWOk1));
}

// --- faults changed at run time ------------------------------------------

TEST(SimFaultControl, AddedAndClearedWhileConnectionsStayOpen) {
    RunningSim sim(WithFaults({}, {0, 1}));
    Client m0(sim.Ip(), 0), m1(sim.Ip(), 1);
    ASSERT_TRUE(m1.Exchange(kRadi));

    EXPECT_EQ(sim->Control("fault error:code=5,module=1"), "ok fault #1 error:code=5,module=1");
    EXPECT_EQ(sim->Control("fault garbage:word=ABCD,command=RSta"), "ok fault #2 garbage:word=ABCD,command=RSta");
    EXPECT_EQ(sim->Control("fault delay:ms=1,module=0"), "ok fault #3 delay:ms=1,jitter=0,module=0");
    EXPECT_EQ(sim->Control("faults"),
              "ok 3 fault(s); #1 error:code=5,module=1; #2 garbage:word=ABCD,command=RSta; #3 delay:ms=1,jitter=0,module=0");
    // The faults that reach one module: its own and those for every module.
    EXPECT_EQ(sim->Control("faults module 1"), "ok 2 fault(s); #1 error:code=5,module=1; #2 garbage:word=ABCD,command=RSta");
    // Rejected: a module that is not served, a bad spec. Neither is added.
    EXPECT_EQ(sim->Control("fault silent:module=7").rfind("error: ", 0), 0u);
    EXPECT_EQ(sim->Control("fault bogus").rfind("error: ", 0), 0u);
    EXPECT_EQ(sim->Control("fault delay:ms=x").rfind("error: ", 0), 0u);
    EXPECT_EQ(sim->Control("faults").rfind("ok 3 fault(s)", 0), 0u);

    auto r = m1.Exchange(kRadi);  // the open connection sees the new fault
    ASSERT_TRUE(r);
    EXPECT_EQ(ErrCode(*r), 5u);
    r = m0.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
    r = m0.Exchange(kRsta);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(1, 4), "ABCD");

    // Clearing module 1's faults leaves module 0's and everyone's alone.
    EXPECT_EQ(sim->Control("faults clear module 1"), "ok 1 fault(s) of module 1 cleared");
    EXPECT_EQ(sim->Control("faults"), "ok 2 fault(s); #2 garbage:word=ABCD,command=RSta; #3 delay:ms=1,jitter=0,module=0");
    r = m1.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
    r = m1.Exchange(kRsta);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(1, 4), "ABCD");

    // One fault by its id; an id is not given again.
    EXPECT_EQ(sim->Control("faults remove 2"), "ok fault #2 removed");
    EXPECT_EQ(sim->Control("faults remove #2"), "error: no fault #2 in force");
    EXPECT_EQ(sim->Control("faults"), "ok 1 fault(s); #3 delay:ms=1,jitter=0,module=0");
    r = m0.Exchange(kRsta);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(1, 4), "R_OK");
    EXPECT_EQ(sim->Control("fault stale:module=1"), "ok fault #4 stale:module=1");

    EXPECT_EQ(sim->Control("faults clear"), "ok faults cleared");
    EXPECT_EQ(sim->Control("faults"), "ok 0 fault(s)");
    r = m1.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
}

TEST(SimFaultControl, SilentAddedThenClearedMidConnection) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    ASSERT_TRUE(c.Exchange(kRadi));
    ASSERT_EQ(sim->Control("fault silent"), "ok fault #1 silent");
    c.Send(Frame(kRadi));
    EXPECT_TRUE(c.Quiet(300));
    ASSERT_EQ(sim->Control("faults clear"), "ok faults cleared");
    const auto r = c.Exchange(kRadi);
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
    EXPECT_TRUE(c.Quiet(100));
}

// --- order ---------------------------------------------------------------

struct OrderCase {
    const char *name;
    const char *spec;  // limited to RSta, the first of the pipelined requests
    int atLeastMs;     // before the first reply byte
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.spec; }

class SimFaultOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SimFaultOrder, RepliesKeepTheOrderOfPipelinedRequests) {
    const OrderCase &p = GetParam();
    RunningSim sim(WithFaults({p.spec}));
    Client c(sim.Ip(), 0);
    ASSERT_TRUE(c.Exchange(kPort0Out));
    const auto t0 = Clock::now();
    c.Send(Frame(kRsta) + Frame(kWadoAA) + Frame(kRadi));
    auto first = c.ReadFrame(10000);
    EXPECT_GE(MsSince(t0), p.atLeastMs);
    while (first && *first == B({0})) first = c.ReadFrame(10000);  // zeros
    ASSERT_TRUE(first);
    EXPECT_EQ(first->substr(0, 6), B({0x2D, 'R', '_', 'O', 'K', 0x28})) << Hex(*first);
    auto r = c.ReadFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(kWOk1));
    r = c.ReadFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({0xAA})));
    EXPECT_TRUE(c.Quiet(50));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimFaultOrder,
    ::testing::Values(OrderCase{"Delay", "delay:ms=300,command=RSta", 300},
                      OrderCase{"Split", "split:size=4,pause=20,command=RSta", 0},
                      OrderCase{"Zeros", "zeros:count=2,command=RSta", 0},
                      OrderCase{"DelayWithJitter", "delay:ms=100,jitter=100,command=RSta", 100}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SimFaultOrdering, DelayedRequestHoldsBackLaterOnesSentSeparately) {
    RunningSim sim(WithFaults({"delay:ms=400,command=RSta"}));
    Client c(sim.Ip(), 0);
    c.Send(Frame(kRsta));
    c.Send(Frame(kRadi));  // a separate write, after the delayed one arrived
    EXPECT_TRUE(c.Quiet(100)) << "a later request overtook the delayed one";
    auto r = c.ReadFrame(10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(1, 4), "R_OK");
    EXPECT_EQ(r->size(), 46u);
    r = c.ReadFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
}

// A client that stops sending (half-close) still gets the replies it is owed,
// delayed ones included, and then the module closes its side.
TEST(SimFaultOrdering, RepliesOwedAtTheClientsEndOfSendingStillArrive) {
    RunningSim sim(WithFaults({"delay:ms=200,command=RSta"}));
    Client c(sim.Ip(), 0);
    c.Send(Frame(kRsta) + Frame(kRadi));
    c.FinishSending();
    auto r = c.ReadFrame(10000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 46u);
    r = c.ReadFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(RadiReply({})));
    EXPECT_TRUE(c.WaitClosed());
}
