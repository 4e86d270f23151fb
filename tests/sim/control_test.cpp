// The simulator's control lines, its scenario documents, and the parsers of
// fault descriptions ("kind:key=value,...") and module lists.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <tuple>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "control.h"
#include "probe.h"
#include "sim_client.h"
#include "support/peer.h"

using namespace simtest;
using velkor::sim::ApplyScenario;
using velkor::sim::LoadScenario;
using velkor::sim::ParseFault;
using velkor::sim::HexBytes;
using velkor::sim::ParseModules;
using velkor::sim::ParseNumber;
using velkor::sim::PatternMode;
using velkor::sim::Snapshot;

namespace {

// Packs the first six bytes into one integer, low byte first: byte i fills bits 8i to 8i+7, so
// levels 01 00 00 00 00 5A give 0x5A0000000001. The caller must pass at least six bytes, and the
// cast through uint8_t keeps a byte such as 0xFF from sign-extending into the upper bits.
uint64_t Bits48(const Bytes &six) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < 6; ++i) v |= uint64_t(uint8_t(six[i])) << (8 * i);
    return v;
}

// Counts set bits by clearing the lowest one each pass (v & (v - 1)); for 0b1010 the loop runs
// twice, 0b1010 to 0b1000 to 0, giving 2.
int Ones(uint64_t v) {
    int n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

// Everything the control lines can change on a module.
std::string State(const Snapshot &s) {
    // Turns each fixed six-byte array into Bytes for Hex, and joins every field into one string,
    // so a single EXPECT_EQ compares them all and prints both states readably when they differ.
    auto six = [](const std::array<uint8_t, 6> &a) { return Hex(Bytes(a.begin(), a.end())); };
    return "dir " + six(s.direction) + " out " + six(s.outputs) + " in " + six(s.pattern) + " levels " +
           six(s.levels) + " latched " + six(s.latched) + " mode " + velkor::sim::PatternName(s.mode) + " " +
           std::to_string(s.periodMs);
}

// One row of the animation table: the control line to send, a check applied to every reading, and
// the point at which enough has been seen to call the animation running.
struct Animation {
    // Sent verbatim to Control and also used as the SCOPED_TRACE label, so a failure names the
    // pattern it came from.
    const char *line;
    // Holds for every reading of the 40 input lines of ports 0-4.
    std::function<bool(uint64_t reading, uint64_t previous)> valid;
    // Holds once the readings seen so far show the animation running.
    std::function<bool(const std::set<uint64_t> &seen)> enough;
};

// Each pattern runs at a 2 ms period, so its steps show within a short polling loop; the checks
// look only at ports 0-4 while port 5 holds a fixed output.
TEST(SimControl, PatternsAnimateTheInputLines) {
    // Mask of bits 0-39, ports 0-4 at eight bits each: (1 << 40) - 1 = 0xFFFFFFFFFF. Port 5's bits
    // 40-47 are left out, because they carry the output value instead.
    const uint64_t all40 = (uint64_t(1) << 40) - 1;
    // walk allows at most one line high per reading; count requires each reading to be no smaller
    // than the one before; toggle allows only all-off or all-on and finishes once both have been
    // seen. walk and count finish after four distinct readings.
    const std::vector<Animation> table = {
        {"pattern walk 2", [](uint64_t v, uint64_t) { return Ones(v) <= 1; },
         [](const std::set<uint64_t> &s) { return s.size() >= 4; }},
        {"pattern count 2", [](uint64_t v, uint64_t prev) { return v >= prev; },
         [](const std::set<uint64_t> &s) { return s.size() >= 4; }},
        {"pattern toggle 2", [&](uint64_t v, uint64_t) { return v == 0 || v == all40; },
         [&](const std::set<uint64_t> &s) { return s.count(0) && s.count(all40); }},
    };
    // Each row gets its own simulator and client, so one pattern's state cannot carry over into
    // the next row's readings.
    for (const auto &row : table) {
        SCOPED_TRACE(row.line);
        RunningSim sim;
        Client c(sim.Ip(), 0);
        // Port 5 drives its lines: an animation must not show there.
        ASSERT_EQ(Hex(Reply(c, "ChIO" + B({6, 0, 0, 0, 0, 0, 0xFF, 1, 0x3F}))), Hex(Frame("W_OK" + B({6}))));
        // Writes 0x5A to port 5's outputs; the polling loop below expects levels[5] to stay 0x5A,
        // which proves the animation left output lines alone.
        ASSERT_EQ(Hex(Reply(c, "WADO" + B({6, 0, 0, 0, 0, 0, 0x5A}))), Hex(Frame("W_OK" + B({6}))));
        // Only the first 11 characters, "ok pattern ", are compared, because the rest of the
        // answer holds the pattern name and period, which differ per row.
        ASSERT_EQ(sim->Control(row.line).substr(0, 11), "ok pattern ");

        // seen holds distinct masked readings; prev starts at 0, so the first count reading always
        // passes the v >= prev check.
        std::set<uint64_t> seen;
        uint64_t prev = 0;
        // The lambda is polled until it returns true, and its result goes to running, which is
        // checked after the loop.
        const bool running = WaitUntil([&] {
            const Bytes levels = ReadLevels(c);
            EXPECT_EQ(uint8_t(levels[5]), 0x5A) << "the animation reached output lines";
            const uint64_t v = Bits48(levels) & all40;
            EXPECT_TRUE(row.valid(v, prev)) << "reading " << Hex(levels) << " after " << prev;
            prev = v;
            seen.insert(v);
            // Returning true once any expectation has failed stops the polling at the first bad
            // reading, instead of repeating the same failure until the wait gives up.
            return row.enough(seen) || ::testing::Test::HasFailure();
        });
        // On failure, the message reports how many distinct readings were seen, which tells a
        // stalled animation apart from a slow one.
        EXPECT_TRUE(running) << seen.size() << " distinct readings";
        // Changes of input lines are latched like any others.
        EXPECT_NE(Bits48(ReadLatched(c, 1).substr(6)) & all40, 0u);
    }
}

// A 1 ms count animation is stopped with "pattern static", and the test requires the levels to
// freeze as soon as the answer arrives.
TEST(SimControl, StaticPatternStopsTheAnimationAtOnce) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    // A 1 ms period makes any step that kept going after the stop very likely to show during the
    // 50 reads below.
    ASSERT_EQ(sim->Control("pattern count 1"), "ok pattern count 1ms");
    const Bytes first = ReadLevels(c);
    // Waits for at least one change, so the animation is known to be running before it is stopped.
    ASSERT_TRUE(WaitUntil([&] { return ReadLevels(c) != first; }));
    // With no period given, static answers 500ms, as "pattern walk" does in AnswersToGoodLines.
    ASSERT_EQ(sim->Control("pattern static"), "ok pattern static 500ms");
    // No step may follow once the answer is out; a 1 ms animation that kept
    // going would show within these reads.
    const Bytes frozen = ReadLevels(c);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Hex(ReadLevels(c)), Hex(frozen)) << "read " << i;
    // Input lines can be set by hand again and keep what they are given.
    ASSERT_EQ(sim->Control("set port 0 0x99"), "ok port 0 = 0x99");
    // Reading back 0x99 shows the stopped pattern no longer overwrites inputs that are set by
    // hand.
    EXPECT_EQ(uint8_t(ReadLevels(c)[0]), 0x99);
}

// Lines without a module suffix reach every served module; "module K" limits a line to module K,
// both for set lines and for patterns.
TEST(SimControl, ModuleSuffixTargetsOneModule) {
    Options o;
    // Two modules, 0 and 1, so any change that leaks from one to the other can be seen.
    o.modules = {0, 1};
    RunningSim sim(o);
    Client m0(sim.Ip(), 0), m1(sim.Ip(), 1);

    // The answer prints the value as two lower-case hex digits, whatever case or form the line
    // used.
    ASSERT_EQ(sim->Control("set port 2 0x5A"), "ok port 2 = 0x5a");  // every module
    ASSERT_EQ(sim->Control("set input 0 1 module 1"), "ok input 0 = 1");
    ASSERT_EQ(sim->Control("set port 5 0x80 module 0"), "ok port 5 = 0x80");
    // Module 0 has port 2 from the shared line and port 5 from its own line. Module 1 has port 2
    // and input 0, and its port 5 is left at 0.
    EXPECT_EQ(Hex(ReadLevels(m0)), Hex(B({0, 0, 0x5A, 0, 0, 0x80})));
    EXPECT_EQ(Hex(ReadLevels(m1)), Hex(B({1, 0, 0x5A, 0, 0, 0})));

    // The pattern goes to module 1 only, and module 0's snapshot must still report Static.
    ASSERT_EQ(sim->Control("pattern toggle 2 module 1"), "ok pattern toggle 2ms");
    EXPECT_EQ(sim->At(0).Snap().mode, PatternMode::Static);
    // With no directions changed here, toggle drives all six bytes of module 1 to FF, port 5
    // included.
    EXPECT_TRUE(WaitUntil([&] { return ReadLevels(m1) == Bytes(6, '\xFF'); }));
    // Module 0's levels are exactly as they were before the pattern started on module 1.
    EXPECT_EQ(Hex(ReadLevels(m0)), Hex(B({0, 0, 0x5A, 0, 0, 0x80})));

    const std::string show = sim->Control("show module 1");
    // Module ports count up from 51936 by module index, so module 1 is 51937, and module 3 below
    // is 51939.
    EXPECT_EQ(show.rfind("module 1 port 51937: ", 0), 0u) << show;
    // One module's show is a single line, with no newline.
    EXPECT_EQ(show.find('\n'), std::string::npos) << show;
}

// Module 3 gets four requests, one of which fails, plus a hand-set input; module 0 gets a walk
// pattern. This gives show non-default values in most of its fields.
TEST(SimControl, ShowDescribesEachModule) {
    Options o;
    o.modules = {0, 3};
    RunningSim sim(o);
    // Every request below goes to module 3, which is why its counters read requests 4 and errors
    // 1, and connections 1 for this single client.
    Client c(sim.Ip(), 3);
    ASSERT_EQ(Hex(Reply(c, "ChIO" + B({2, 0xFF, 0x0F, 1, 0x02}))), Hex(Frame("W_OK" + B({2}))));
    ASSERT_EQ(Hex(Reply(c, "WADO" + B({2, 0x81, 0xFF}))), Hex(Frame("W_OK" + B({2}))));
    ASSERT_EQ(Hex(Reply(c, "ChGW" + B({0, 0, 0, 0}))), Hex(Frame("W_OK" + B({0, 0, 0, 0}))));
    // "Nope" is refused with error code 1, and it counts both as a request and as an error.
    ASSERT_EQ(ErrCode(Reply(c, "Nope")), 1u);
    // Port 1's inputs become f0, but its levels read ff, because the outputs driven on port 1
    // above are ff. show lists inputs and levels separately.
    ASSERT_EQ(sim->Control("set port 1 0xF0 module 3"), "ok port 1 = 0xf0");
    // The walk is limited to module 0, so module 3 still shows as static.
    ASSERT_EQ(sim->Control("pattern walk 250 module 0"), "ok pattern walk 250ms");

    EXPECT_EQ(sim->Control("show module 3"),
              "module 3 port 51939: direction ff 0f 00 00 00 00 | outputs 81 ff 00 00 00 00 | "
              "inputs 00 f0 00 00 00 00 | levels 81 ff 00 00 00 00 | latched 00 ff 00 00 00 00 | latch-enable 3e | "
              "pattern static 0ms | "
              "ip 192.168.1.103 subnet 255.255.255.0 gateway 0.0.0.0 | requests 4 errors 1 uploads 0 connections 1");
    // Without a module, show prints one line per module in index order, joined by a newline:
    // module 0 first, then module 3.
    const std::string all = sim->Control("show");
    const auto nl = all.find('\n');
    ASSERT_NE(nl, std::string::npos) << all;
    EXPECT_EQ(all.rfind("module 0 port 51936: direction 00 00 00 00 00 00 | ", 0), 0u) << all;
    EXPECT_NE(all.find("| pattern walk 250ms |"), std::string::npos) << all;
    // The text after the newline must equal the single-module show, so both forms describe a
    // module in the same way.
    EXPECT_EQ(all.substr(nl + 1), sim->Control("show module 3"));
}

// A line to parse or execute, together with the exact text it must produce.
struct Answer {
    std::string line, answer;
};

// Every row's text must be refused by `parse` with exactly the row's message.
void ExpectRefused(const std::vector<Answer> &table, const std::function<void(const std::string &)> &parse) {
    // Each row must throw std::invalid_argument with exactly the row's message. A row that parses
    // is recorded as a failure and the loop goes on, while any other exception type escapes and
    // fails the test.
    for (const auto &row : table) {
        try {
            parse(row.line);
            ADD_FAILURE() << "'" << row.line << "' accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), row.answer) << row.line;
        }
    }
}

// The rows run in order against one simulator, so fault ids and the fault count build up across
// rows: #1, then #2, then both listed, then cleared.
TEST(SimControl, AnswersToGoodLines) {
    // Worked cases: "010" is decimal 10 and prints as 0x0a; port=51936 is stored as module=0;
    // delay gains a default jitter=0; and an empty or blank line answers an empty string.
    const std::vector<Answer> table = {
        {"set input 0 1", "ok input 0 = 1"},
        {"set input 47 0", "ok input 47 = 0"},
        {"set input 5 on", "ok input 5 = 1"},
        {"set input 5 off", "ok input 5 = 0"},
        {"set input 5 HIGH", "ok input 5 = 1"},
        {"set input 5 low module 0", "ok input 5 = 0"},
        {"set input 5 active", "ok input 5 = 1"},  // the client's words too
        {"set input 5 Inactive", "ok input 5 = 0"},
        {"set port 5 255", "ok port 5 = 0xff"},
        {"set port 0 0x0F", "ok port 0 = 0x0f"},
        {"set port 0 010", "ok port 0 = 0x0a"},  // a leading zero is still decimal
        {"  set\tport  1 7 \r", "ok port 1 = 0x07"},
        {"pattern walk", "ok pattern walk 500ms"},
        {"pattern count 20 module 0", "ok pattern count 20ms"},
        {"pattern static", "ok pattern static 500ms"},
        {"", ""},
        {"   ", ""},
        {"help", velkor::sim::ControlHelp()},
        {"faults", "ok 0 fault(s)"},
        {"fault delay:ms=5,command=RSta", "ok fault #1 delay:ms=5,jitter=0,command=RSta"},
        {"fault error:code=7,port=51936", "ok fault #2 error:code=7,module=0"},
        {"faults", "ok 2 fault(s); #1 delay:ms=5,jitter=0,command=RSta; #2 error:code=7,module=0"},
        {"faults clear", "ok faults cleared"},
        {"faults", "ok 0 fault(s)"},
    };
    // One simulator for the whole table, because later rows, such as the faults listings, depend
    // on what earlier rows did.
    RunningSim sim;
    for (const auto &row : table) EXPECT_EQ(sim->Control(row.line), row.answer) << "line '" << row.line << "'";
}

// Each refused line must return its exact error and leave both modules' State unchanged. At the
// end, no fault may have been added.
TEST(SimControl, BadLinesAreRefusedAndChangeNothing) {
    const std::string help = velkor::sim::ControlHelp();
    // A wrong word count is answered with the usage of the line meant, and an unknown first word
    // is answered with the full help. Commands are case-sensitive, as "Set" shows.
    const std::vector<Answer> table = {
        {"set input 48 1", "error: line must be 0 to 47, not '48'"},
        {"set input -1 1", "error: line must be 0 to 47, not '-1'"},
        {"set input x 1", "error: line must be 0 to 47, not 'x'"},
        {"set input 5 2", "error: level must be on/off, 1/0, high/low or active/inactive, not '2'"},
        {"set input 5 yes", "error: level must be on/off, 1/0, high/low or active/inactive, not 'yes'"},
        {"set port 6 0", "error: port must be 0 to 5, not '6'"},
        {"set port 0 256", "error: value must be 0 to 255, not '256'"},
        {"set port 0 0x", "error: value must be 0 to 255, not '0x'"},
        {"set port 0 1 module 16", "error: module must be 0-15 or a port 51936-51951, not '16'"},
        {"set port 0 1 module 51938", "error: module 2 is not served"},
        {"set port 0 1 module 2", "error: module 2 is not served"},
        {"pattern fast", "error: pattern must be static, walk, count or toggle"},
        {"pattern walk 0", "error: period must be at least 1 ms"},
        {"pattern walk 3600001", "error: period must be 0 to 3600000, not '3600001'"},
        {"pattern walk 10 module 2", "error: module 2 is not served"},
        {"show module 2", "error: module 2 is not served"},
        {"fault bogus", "error: unknown fault kind 'bogus' (delay, split, zeros, error, silent, close, stale, garbage)"},
        {"fault delay:ms=5,module=2", "error: module 2 is not served"},
        {"fault garbage,module=1",
         "error: fault 'garbage,module=1': a ':' follows the kind, then key=value options split by ','; did you "
         "mean 'garbage:module=1'?"},
        // A wrong number of words is answered with the grammar of the line
        // meant; a known first word with the lines that start with it.
        {"set input 5", "error: missing on|off in 'set input 5'; usage: set input LINE on|off [module K]"},
        {"set output 1 1",
         "error: unknown command 'set output 1 1'; usage: set input LINE on|off [module K] | set port P VALUE "
         "[module K]"},
        {"pulse 5", "error: unknown command 'pulse 5'; usage: pulse input LINE [MS] [module K]"},
        {"pattern walk 10 20",
         "error: too many words in 'pattern walk 10 20'; usage: pattern static|walk|count|toggle [PERIOD_MS] "
         "[module K]"},
        {"faults clear now", "error: too many words in 'faults clear now'; usage: faults clear [module K]"},
        {"faults remove", "error: missing ID in 'faults remove'; usage: faults remove ID"},
        {"faults 3",
         "error: 'faults 3' fits none of the faults lines; usage: faults [module K] | faults remove ID | faults clear "
         "[module K]"},
        {"json", "error: 'json' fits none of the json lines; usage: json on|off | json LINE..."},
        {"faults remove 1 module 0", "error: 'faults remove 1' takes no 'module K'; usage: faults remove ID"},
        {"faults remove 1", "error: no fault #1 in force"},
        {"faults remove x", "error: fault id must be a number, as 'faults' lists them, not 'x'"},
        {"fault silent module 1",
         "error: 'fault silent' takes no 'module K'; limit a fault to a module inside it: fault KIND:module=K"},
        {"reset now", "error: too many words in 'reset now'; usage: reset [module K]"},
        {"reset module 2", "error: module 2 is not served"},
        {"show all", "error: too many words in 'show all'; usage: show [module K]"},
        {"help me", "error: too many words in 'help me'; usage: help"},
        {"module 0", "error: unknown command 'module 0'; " + help},
        {"frobnicate", "error: unknown command 'frobnicate'; " + help},
        {"quit", "error: 'quit' ends a control-port session; Ctrl+C stops velkor-sim"},
        {"frobnicate module 2", "error: unknown command 'frobnicate module 2'; " + help},
        {"Set input 5 on", "error: unknown command 'Set input 5 on'; " + help},
    };
    // Two modules are served, so that module 2 and port 51938 are valid numbers but are not
    // served.
    Options o;
    o.modules = {0, 1};
    RunningSim sim(o);
    // Port 3 is set to 0x33 before the snapshots, so the baseline holds a non-default value that a
    // stray change could disturb.
    ASSERT_EQ(sim->Control("set port 3 0x33"), "ok port 3 = 0x33");
    // Both modules are snapshotted once. Every row below is compared against these baselines, so a
    // change from any row shows at that row.
    const std::string before0 = State(sim->At(0).Snap()), before1 = State(sim->At(1).Snap());
    for (const auto &row : table) {
        EXPECT_EQ(sim->Control(row.line), row.answer) << "line '" << row.line << "'";
        EXPECT_EQ(State(sim->At(0).Snap()), before0) << "line '" << row.line << "'";
        EXPECT_EQ(State(sim->At(1).Snap()), before1) << "line '" << row.line << "'";
    }
    // The refused fault lines must not have registered anything.
    EXPECT_EQ(sim->Faults().Size(), 0u);
}

// Control-port sessions split input on LF, with or without a CR before it. They join data split
// across segments, and they end on "quit".
TEST(SimControl, ControlPortTakesOneLineAtATime) {
    Options o;
    o.controlPort = 0;  // any free loopback port
    RunningSim sim(o);
    // The port that was actually bound is read back, since port 0 asked for any free one.
    const uint16_t port = sim->ControlPort();
    ASSERT_NE(port, 0);
    // On the modules' address, not 127.0.0.1.
    EXPECT_NE(sim->ListeningLine().find(" control " + sim.Ip() + ":" + std::to_string(port)), std::string::npos)
        << sim->ListeningLine();

    LineClient ctl(sim.Ip(), port);
    // Two lines in one segment, CR LF and LF endings.
    ctl.Send("set port 0 0x21\r\nset input 8 1\n");
    EXPECT_EQ(ctl.Line(), "ok port 0 = 0x21");
    EXPECT_EQ(ctl.Line(), "ok input 8 = 1");
    Client c(sim.Ip(), 0);
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0x21, 0x01, 0, 0, 0, 0})));

    // "set po" and "rt 9 1\n" arrive separately and are joined into "set port 9 1" before they
    // run, so the error names port 9.
    ctl.Send("set po");
    ctl.Send("rt 9 1\n");
    EXPECT_EQ(ctl.Line(), "error: port must be 0 to 5, not '9'");
    ctl.Send(" quit \r\n");  // spaces around it too
    // After quit, Line() returns no value and the socket is seen as closed.
    EXPECT_FALSE(ctl.Line());
    EXPECT_TRUE(ctl.Closed());
}

// A control line may hold 4096 bytes; a longer one is answered with an error
// as soon as it is too long, the rest of it is passed over, and the session
// goes on.
TEST(SimControl, ControlPortRefusesOverLongLinesAndGoesOn) {
    // This test probes the 4096-byte limit at its edge and past it, and checks that the session
    // continues after a refused line.
    Options o;
    o.controlPort = 0;
    RunningSim sim(o);
    LineClient ctl(sim.Ip(), sim->ControlPort());
    const std::string tooLong = "error: line longer than 4096 bytes, ignored";
    // Pads the line with spaces to exactly size bytes; size must be at least line.size(). The
    // trailing spaces do not stop the line from parsing.
    auto padded = [](const std::string &line, std::size_t size) { return line + std::string(size - line.size(), ' '); };

    // Exactly 4096 bytes before the LF is accepted.
    ctl.Send(padded("set port 0 0x21", 4096) + "\n");
    EXPECT_EQ(ctl.Line(), "ok port 0 = 0x21");
    // 4096 bytes followed by CR LF is still accepted, so the CR does not count toward the limit.
    ctl.Send(padded("set port 0 0x22", 4096) + "\r\n");
    EXPECT_EQ(ctl.Line(), "ok port 0 = 0x22");
    // 4097 bytes is refused, yet the "faults" line after the same LF is answered, so the session
    // picks up again at the next line.
    ctl.Send(padded("set port 0 0x23", 4097) + "\nfaults\n");
    EXPECT_EQ(ctl.Line(), tooLong);
    EXPECT_EQ(ctl.Line(), "ok 0 fault(s)");
    // The answer comes before the line ends; what follows up to its end is
    // part of it, not a command.
    ctl.Send(std::string(10000, 'x'));
    // The error comes back while no LF has been sent yet.
    EXPECT_EQ(ctl.Line(), tooLong);
    // The y's and " set port 0 0x24" still belong to the overlong line and are passed over; only
    // "set port 1 0x01" runs.
    ctl.Send(std::string(10000, 'y') + " set port 0 0x24\nset port 1 0x01\n");
    EXPECT_EQ(ctl.Line(), "ok port 1 = 0x01");
    Client c(sim.Ip(), 0);
    // Port 0 stays 0x22, because 0x23 was refused and 0x24 was swallowed. Port 1 holds 0x01.
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0x22, 0x01, 0, 0, 0, 0})));
}

// "reset" is a power cycle without closing connections: outputs, inputs,
// latches, directions, counters, network settings and faults go back to
// what the module started with (its scenario set-up and start-up faults
// included), and "reset module K" leaves the other modules alone.
TEST(SimControl, ResetReturnsToPowerOnState) {
    // Module 1 is set up by a scenario, so reset must bring back that set-up and its start-up
    // fault, not bare defaults.
    Options o;
    ApplyScenario(R"({"ports": "0-1",
        "modules": [{"module": 1, "inputs": [1, 0, 0, 0, 0, 0], "ip": "10.0.0.7"}],
        "faults": ["garbage:word=STRT,command=RSta,module=1"]})",
                  o);
    RunningSim sim(o);
    Client m0(sim.Ip(), 0), m1(sim.Ip(), 1);
    // Captured before anything changes, so it is module 1's power-on state.
    const std::string powerOn1 = State(sim->At(1).Snap());
    // Change everything on both modules.
    for (Client *c : {&m0, &m1}) {
        ASSERT_EQ(Reply(*c, "ChIO" + B({1, 0x0F, 1, 0x00})), Frame("W_OK" + B({1})));
        ASSERT_EQ(Reply(*c, "WADO" + B({1, 0x05})), Frame("W_OK" + B({1})));
        ASSERT_EQ(Reply(*c, "ChIP" + B({10, 1, 2, 3})), Frame("W_OK" + B({10, 1, 2, 3})));
        ASSERT_EQ(ErrCode(Reply(*c, "WADO")), 2u);
    }
    // With no module given, port 1 changes on both modules.
    ASSERT_EQ(sim->Control("set port 1 0xf0"), "ok port 1 = 0xf0");
    ASSERT_EQ(sim->Control("pattern count 1000 module 1"), "ok pattern count 1000ms");
    // The id is #2 because the start-up fault holds #1.
    ASSERT_EQ(sim->Control("fault error:code=9,module=1"), "ok fault #2 error:code=9,module=1");
    // No module is given, so this fault applies everywhere and must survive "reset module 1".
    ASSERT_EQ(sim->Control("fault delay:ms=1"), "ok fault #3 delay:ms=1,jitter=0");
    const std::string changed0 = State(sim->At(0).Snap());

    // Reset removes #2 and recreates the start-up fault under a new id, #4. Ids keep rising and
    // are never reused.
    EXPECT_EQ(sim->Control("reset module 1"), "ok module 1 reset");
    EXPECT_EQ(State(sim->At(1).Snap()), powerOn1);
    EXPECT_EQ(State(sim->At(0).Snap()), changed0) << "module 0 was reset too";
    // Module 1's own faults are back to the start-up one; everyone's stays.
    EXPECT_EQ(sim->Control("faults"), "ok 2 fault(s); #3 delay:ms=1,jitter=0; #4 garbage:word=STRT,module=1,command=RSta");
    // The garbage fault answers RSta with the word STRT, so the start-up fault is active again on
    // the connection that stayed open.
    const auto st = m1.Exchange("RSta");  // the connection stays open
    ASSERT_TRUE(st);
    EXPECT_EQ(st->substr(1, 4), "STRT");
    Status s{st->substr(6)};
    EXPECT_EQ(Hex(s.Ip()), Hex(B({10, 0, 0, 7})));
    // The counters restart at reset, so this RSta is the only request counted; the bare WADO's
    // error is gone.
    EXPECT_EQ(s.Requests(), 1u);
    EXPECT_EQ(s.Errors(), 0u);
    EXPECT_EQ(Hex(s.Directions()), "00 00 00 00 00 00");
    EXPECT_EQ(s.LatchEnable(), 0x3F);
    EXPECT_EQ(s.Connections(), 1);
    // Only the power-on input byte 01 on port 0 shows; the changes made before the reset are not
    // latched.
    EXPECT_EQ(Hex(ReadLatched(m1, 1)), "01 00 00 00 00 00 00 00 00 00 00 00");

    // Module 0 has no scenario set-up, so a full reset brings it back to a default Snapshot.
    EXPECT_EQ(sim->Control("reset"), "ok reset");
    EXPECT_EQ(State(sim->At(0).Snap()), State(Snapshot{}));
    EXPECT_EQ(Hex(ReadStatus(m0).Ip()), Hex(B({192, 168, 1, 100})));
    // The everywhere fault #3 is gone too, and the start-up fault comes back as #5.
    EXPECT_EQ(sim->Control("faults"), "ok 1 fault(s); #5 garbage:word=STRT,module=1,command=RSta");
}

// JSON mode: one object per answer, on one line, with what the text says
// and the values behind it.
TEST(SimControl, JsonModeAnswersOneObjectPerLine) {
    using nlohmann::json;
    // Modules 0 and 2 are served, and a control port is opened for the session part at the end.
    Options o;
    o.modules = {0, 2};
    o.controlPort = 0;
    RunningSim sim(o);
    // A channel carries its own json flag, which starts off. Line() runs a control line and
    // answers in the channel's current mode.
    velkor::sim::ControlChannel ch;
    EXPECT_FALSE(ch.Json());
    EXPECT_EQ(ch.Line(*sim, "set input 9 on module 2"), "ok input 9 = 1");
    // "json LINE" answers that single line as JSON, whether the mode is on or off.
    auto j = json::parse(ch.Line(*sim, "json show module 2"));  // once, whatever the mode
    ASSERT_EQ(j["modules"].size(), 1u);
    const json m = j["modules"][0];
    EXPECT_EQ(m["module"], 2);
    EXPECT_EQ(m["port"], 51938);
    // Input 9 is port 1, bit 1, so inputs read 0, 2, 0, 0, 0, 0.
    EXPECT_EQ(m["inputs"], json({0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(m["levels"], json({0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(m["latch_enable"], 63);
    EXPECT_EQ(m["pattern"], "static");
    EXPECT_EQ(m["ip"], "192.168.1.102");
    EXPECT_EQ(m["requests"], 0);
    EXPECT_EQ(ch.Line(*sim, "faults"), "ok 0 fault(s)");

    // The answer to "json on" is already JSON, because the mode switches before the answer is
    // written.
    EXPECT_EQ(ch.Line(*sim, "json on"), R"({"json":true,"ok":true,"text":"ok json on"})");
    EXPECT_TRUE(ch.Json());
    // A fault answer carries its id, its described spec, kind and module, and command null when no
    // command is given.
    j = json::parse(ch.Line(*sim, "fault delay:ms=7,module=2"));
    EXPECT_EQ(j["fault"], json({{"id", 1}, {"spec", "delay:ms=7,jitter=0,module=2"}, {"kind", "delay"}, {"module", 2},
                                {"command", nullptr}}));
    j = json::parse(ch.Line(*sim, "faults"));
    EXPECT_EQ(j["faults"].size(), 1u);
    EXPECT_EQ(j["text"], "ok 1 fault(s); #1 delay:ms=7,jitter=0,module=2");
    j = json::parse(ch.Line(*sim, "set input 99 on"));
    // A refused line becomes ok false, with the message minus its "error: " prefix.
    EXPECT_EQ(j, json({{"ok", false}, {"error", "line must be 0 to 47, not '99'"}}));
    j = json::parse(ch.Line(*sim, "set input 1 on module 77"));
    EXPECT_FALSE(j["ok"]);
    // "json off" is answered as text, because the mode switches before the answer is written.
    EXPECT_EQ(ch.Line(*sim, "json off"), "ok json off");
    EXPECT_EQ(ch.Line(*sim, "set input 99 on"), "error: line must be 0 to 47, not '99'");
    // The json lines switch a channel: refused where there is none (the
    // API), and "json" does not wrap a json line.
    j = velkor::sim::ExecuteControl(*sim, velkor::sim::ParseControlLine("json on"));
    EXPECT_EQ(j, json({{"ok", false},
                       {"error", "'json on' belongs to a control channel (standard input or a control-port session)"}}));
    // Wrapping a json line inside "json" is refused.
    j = json::parse(ch.Line(*sim, "json json on"));
    EXPECT_EQ(j["error"], "'json' takes a control line other than a json one");
    // This is refused as text, since the mode is off, and the mode stays off afterward.
    EXPECT_EQ(ch.Line(*sim, "json on module 2"), "error: 'json on' takes no 'module K'; usage: json on|off");
    EXPECT_FALSE(ch.Json());
    // The wrapped line is still checked, so module 7 is refused inside the JSON answer.
    j = json::parse(ch.Line(*sim, "json reset module 7"));
    EXPECT_EQ(j["error"], "module 7 is not served");

    // Over the control port, "show" of two modules is still one line, and a
    // bad byte in a line is answered, not fatal.
    LineClient ctl(sim.Ip(), sim->ControlPort());
    // All four lines go in one send; the third holds a 0xFF byte.
    ctl.Send("json on\nshow\njson bogus \xff\nhelp\n");
    EXPECT_EQ(ctl.Line(), R"({"json":true,"ok":true,"text":"ok json on"})");
    const auto shown = ctl.Line();
    ASSERT_TRUE(shown);
    j = json::parse(*shown);
    ASSERT_EQ(j["modules"].size(), 2u);
    // The second entry is module 2, which still has input 9 set from earlier in the test.
    EXPECT_EQ(j["modules"][1]["inputs"], json({0, 2, 0, 0, 0, 0}));
    const auto bad = ctl.Line();
    ASSERT_TRUE(bad);
    // The line with the bad byte is answered with ok false, and help still comes after it, so the
    // session survived.
    EXPECT_FALSE(json::parse(*bad)["ok"]);
    const auto help = ctl.Line();
    ASSERT_TRUE(help);
    EXPECT_EQ(json::parse(*help)["text"], velkor::sim::ControlHelp());
}

// The control port is on the modules' address unless given one of its own.
TEST(SimControl, ControlPortAddressFollowsBindUnlessGiven) {
    // With controlHost given, the control port binds there and not on the modules' address.
    Options o;
    o.controlPort = 0;
    o.controlHost = vkrtest::NextLoopback();
    RunningSim sim(o);
    const uint16_t port = sim->ControlPort();
    EXPECT_NE(sim->ListeningLine().find(" control " + o.controlHost + ":" + std::to_string(port)), std::string::npos)
        << sim->ListeningLine();
    LineClient ctl(o.controlHost, port);
    ctl.Send("faults\n");
    EXPECT_EQ(ctl.Line(), "ok 0 fault(s)");
    // Connecting to the same port on the modules' address fails, which shows the control port
    // listens only on controlHost.
    EXPECT_THROW(LineClient(sim.Ip(), port), std::runtime_error) << "also listening on the modules' address";

    Options bad;
    bad.controlPort = 0;
    // 300 is not a valid octet. The Simulator constructor refuses the host with invalid_argument.
    bad.controlHost = "127.0.0.300";
    try {
        Simulator s(bad);
        FAIL() << "accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "'127.0.0.300' is not an IP address for the control port");
    }
}

// ---- scenario documents -------------------------------------------------

TEST(SimScenario, GoodDocumentFillsTheOptions) {
    // A document that sets every top-level key must land in the matching Options fields.
    Options o;
    ApplyScenario(R"({
        "bind": "127.0.0.9", "ports": "51936-51938,8", "threads": 3, "verbose": true, "seed": 4294967295,
        "control_port": 0,
        "faults": ["delay:ms=20,module=1", {"kind": "error", "code": 7, "command": "WADO"},
                   {"kind": "garbage", "word": "XY_Z", "port": 51944}],
        "modules": [
            {"module": 2, "inputs": [1, 2, 3, 4, 5, 255], "ip": "10.0.0.7", "gateway": "0.0.0.0"},
            {"module": 8, "pattern": "count", "period_ms": 25, "subnet": "255.255.0.0"}
        ]})",
                  o);
    EXPECT_EQ(o.bind, "127.0.0.9");
    // Ports 51936-51938 are modules 0-2, and 8 is taken as an index, giving 0, 1, 2, 8.
    EXPECT_EQ(o.modules, (std::vector<int>{0, 1, 2, 8}));
    EXPECT_EQ(o.threads, 3);
    EXPECT_TRUE(o.verbose);
    // The largest 32-bit value is accepted.
    EXPECT_EQ(o.seed, 4294967295u);
    EXPECT_EQ(o.controlPort, 0);
    ASSERT_EQ(o.faults.size(), 3u);
    // String faults are parsed like fault lines, and object faults are built from their keys. The
    // garbage fault's port 51944 becomes module 51944 - 51936 = 8.
    EXPECT_EQ(o.faults[0].Describe(), "delay:ms=20,jitter=0,module=1");
    EXPECT_EQ(o.faults[1].Describe(), "error:code=7,command=WADO");
    EXPECT_EQ(o.faults[2].Describe(), "garbage:word=XY_Z,module=8");
    ASSERT_EQ(o.setups.size(), 2u);
    EXPECT_EQ(o.setups[0].module, 2);
    ASSERT_TRUE(o.setups[0].inputs);
    EXPECT_EQ(Hex(SixBytes(*o.setups[0].inputs)), "01 02 03 04 05 FF");
    EXPECT_EQ(o.setups[0].ip, std::optional<uint32_t>(10u | 7u << 24));  // dotted order, first byte lowest
    EXPECT_EQ(o.setups[0].gateway, std::optional<uint32_t>(0u));
    EXPECT_FALSE(o.setups[0].subnet);
    EXPECT_FALSE(o.setups[0].pattern);
    EXPECT_EQ(o.setups[1].module, 8);
    EXPECT_EQ(o.setups[1].pattern, std::optional<PatternMode>(PatternMode::Count));
    EXPECT_EQ(o.setups[1].periodMs, 25u);
    EXPECT_EQ(o.setups[1].subnet, std::optional<uint32_t>(0xFFFFu));
}

TEST(SimScenario, ModulesStartTheWayTheDocumentSetsThemUp) {
    Options o;
    // Only modules 0 and 2 are served; module 2 gets fixed inputs and addresses, and module 0 gets
    // a 2 ms toggle.
    ApplyScenario(R"({"ports": "0,2", "modules": [
        {"module": 2, "inputs": [1, 2, 3, 4, 5, 6], "ip": "10.0.0.7", "gateway": "0.0.0.0"},
        {"module": 0, "pattern": "toggle", "period_ms": 2}]})",
                  o);
    RunningSim sim(o);
    Client m2(sim.Ip(), 2), m0(sim.Ip(), 0);
    EXPECT_EQ(Hex(ReadLevels(m2)), "01 02 03 04 05 06");
    // The inputs a module powers on with are its first levels, not changes.
    EXPECT_EQ(Hex(ReadLatched(m2, 1)), "01 02 03 04 05 06 00 00 00 00 00 00");
    const Status s = ReadStatus(m2);
    EXPECT_EQ(Hex(s.Ip() + s.Subnet() + s.Gateway()), Hex(B({10, 0, 0, 7, 255, 255, 255, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(WaitUntil([&] { return ReadLevels(m0) == Bytes(6, '\xFF'); })) << "module 0 does not animate";
    // Module 0's pattern must not reach module 2.
    EXPECT_EQ(sim->At(2).Snap().mode, PatternMode::Static);
}

// The example shipped with the simulator loads and does what its manual says:
// a healthy module 0 next to a slow, erratic module 1.
TEST(SimScenario, ShippedExampleRuns) {
    Options o;
    // Loads the shipped example from the directory given by VELKOR_SCENARIO_DIR, the same file
    // users get.
    LoadScenario(VELKOR_SCENARIO_DIR "/side-by-side.json", o);
    o.controlPort = -1;
    RunningSim sim(o);  // on an address of its own
    Client healthy(sim.Ip(), 0), sick(sim.Ip(), 1);
    // These values come from the shipped file: module 0's levels and its ip 10.0.0.20.
    EXPECT_EQ(Hex(ReadLevels(healthy)), "00 FF 00 00 00 10");
    EXPECT_EQ(Hex(ReadStatus(healthy).Ip()), Hex(B({10, 0, 0, 20})));
    sick.Send(Frame("WADO" + B({1, 0xFF})));
    // Module 1 answers WADO with two zero-length frames, each hex "00", and then with error 77.
    EXPECT_EQ(Hex(sick.ReadFrame().value_or("none")), "00");  // zero-length frames first
    EXPECT_EQ(Hex(sick.ReadFrame().value_or("none")), "00");
    const auto r = sick.ReadFrame();
    ASSERT_TRUE(r);
    EXPECT_EQ(ErrCode(*r), 77u);
}

// ApplyScenario accepts a set-up for an unserved module; the refusal comes when the Simulator is
// built.
TEST(SimScenario, SetupForAModuleNotServedIsRefused) {
    Options o;
    ApplyScenario(R"({"ports": "0-1", "modules": [{"module": 3, "pattern": "walk"}]})", o);
    try {
        Simulator s(o);
        FAIL() << "accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "setup for module 3, which is not served");
    }
}

// A scenario document and the message expected after the "scenario: " prefix.
struct BadDoc {
    std::string json, message;
};

TEST(SimScenario, BadDocumentsAreRefusedWithTheReason) {
    const std::string kinds = "(delay, split, zeros, error, silent, close, stale, garbage)";
    // threads 0 gives "at least 1", while 65, -1, 1.5 and "2" give the range message. The range
    // and type check therefore runs before the minimum check.
    const std::vector<BadDoc> table = {
        {"[]", "the document must be a JSON object"},
        {R"({"bind": 5})", "\"bind\" must be a string"},
        {R"({"ports": 3})", "\"ports\" must be a string such as \"0-15\""},
        {R"({"ports": "0-16"})", "\"ports\": '16' is neither a module index 0-15 nor a port 51936-51951"},
        {R"({"ports": "5-2"})", "\"ports\": range '5-2' runs backwards"},
        {R"({"threads": 0})", "\"threads\" must be at least 1"},
        {R"({"threads": 65})", "\"threads\" must be a whole number from 0 to 64"},
        {R"({"threads": -1})", "\"threads\" must be a whole number from 0 to 64"},
        {R"({"threads": 1.5})", "\"threads\" must be a whole number from 0 to 64"},
        {R"({"threads": "2"})", "\"threads\" must be a whole number from 0 to 64"},
        {R"({"verbose": 1})", "\"verbose\" must be true or false"},
        {R"({"seed": 4294967296})", "\"seed\" must be a whole number from 0 to 4294967295"},
        {R"({"control_port": 65536})", "\"control_port\" must be a whole number from 0 to 65535"},
        {R"({"faults": "delay"})", "\"faults\" must be an array"},
        {R"({"faults": ["bogus"]})", "fault: unknown fault kind 'bogus' " + kinds},
        {R"({"faults": [5]})", "fault: a fault is an object with a \"kind\" string"},
        {R"({"faults": [{"ms": 5}]})", "fault: a fault is an object with a \"kind\" string"},
        {R"({"faults": [{"kind": "delay", "ms": -5}]})", "fault: fault key 'ms' needs a string or a non-negative number"},
        {R"({"faults": [{"kind": "delay", "speed": 1}]})", "fault: unknown fault key 'speed'"},
        {R"({"faults": [{"kind": "split", "size": 0}]})", "fault: split size must be at least 1"},
        {R"({"modules": {}})", "\"modules\" must be an array"},
        {R"({"modules": [3]})", "each entry of \"modules\" must be an object"},
        {R"({"modules": [{"inputs": [0, 0, 0, 0, 0, 0]}]})", "each entry of \"modules\" needs \"module\" (0-15)"},
        {R"({"modules": [{"module": 16}]})", "\"module\" must be a whole number from 0 to 15"},
        {R"({"modules": [{"module": 0, "inputs": [1, 2, 3]}]})", "\"inputs\" must be an array of six bytes"},
        {R"({"modules": [{"module": 0, "inputs": "010203040506"}]})", "\"inputs\" must be an array of six bytes"},
        {R"({"modules": [{"module": 0, "inputs": [1, 2, 3, 4, 5, 256]}]})",
         "\"inputs\" must be a whole number from 0 to 255"},
        {R"({"modules": [{"module": 0, "pattern": "fast"}]})",
         "\"pattern\" must be \"static\", \"walk\", \"count\" or \"toggle\""},
        {R"({"modules": [{"module": 0, "period_ms": 0}]})", "\"period_ms\" must be at least 1"},
        {R"({"modules": [{"module": 0, "period_ms": 3600001}]})",
         "\"period_ms\" must be a whole number from 0 to 3600000"},
        {R"({"modules": [{"module": 0, "ip": "10.0.0"}]})", "\"ip\": '10.0.0' is not an IPv4 address"},
        {R"({"modules": [{"module": 0, "subnet": "255.255.255.256"}]})",
         "\"subnet\": '255.255.255.256' is not an IPv4 address"},
        {R"({"modules": [{"module": 0, "gateway": 17}]})", "\"gateway\" must be a dotted IPv4 address string"},
        {R"({"modules": [{"module": 0, "ip": "127.0.0.1"}]})", "\"ip\": a module cannot take the address 127.0.0.1"},
        {R"({"modules": [{"module": 0, "subnet": "255.0.255.0"}]})", "\"subnet\": 255.0.255.0 is not a subnet mask"},
        {R"({"modules": [{"module": 0, "gateway": "224.0.0.1"}]})",
         "\"gateway\": a module cannot take the gateway 224.0.0.1"},
        {R"({"modules": [{"module": 0, "colour": "red"}]})", "unknown module key \"colour\""},
        {R"({"bogus": 1})", "unknown key \"bogus\""},
    };
    // Each row gets fresh Options. Every refusal must be a runtime_error whose text is "scenario:
    // " followed by the row's message.
    for (const auto &row : table) {
        Options o;
        try {
            ApplyScenario(row.json, o);
            ADD_FAILURE() << row.json << " accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "scenario: " + row.message) << row.json;
        }
    }
}

TEST(SimScenario, UnreadableDocuments) {
    Options o;
    // Broken syntax, and a number too large for any integer type.
    for (const char *doc : {"{\"bind\": ", "{\"seed\": 66666666666666666666666666666E66666666}"}) {
        try {
            ApplyScenario(doc, o);
            ADD_FAILURE() << doc << " accepted";
        } catch (const std::runtime_error &e) {
            // Only the prefix is compared, because the JSON library's own description follows it.
            EXPECT_EQ(std::string(e.what()).rfind("scenario: not valid JSON: ", 0), 0u) << e.what();
        }
    }
    // A path that cannot be opened is refused with its name quoted.
    const std::string missing = "/nonexistent-dir/scenario.json";
    try {
        LoadScenario(missing, o);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "scenario: cannot open '" + missing + "'");
    }
}

// ---- fault descriptions -------------------------------------------------

TEST(SimFaultText, GoodDescriptionsParse) {
    // Described forms fill in defaults (delay gets ms=0 and jitter=0, garbage gets its default
    // word), print hex values in decimal (0x10 as 16, 0x20 as 32), and turn ports into modules
    // (51951 becomes 15).
    const std::vector<Answer> table = {
        {"delay:ms=200,jitter=50,module=3", "delay:ms=200,jitter=50,module=3"},
        {"delay", "delay:ms=0,jitter=0"},
        {"delay:", "delay:ms=0,jitter=0"},
        {"split:size=3,pause=0x10", "split:size=3,pause=16"},
        {"zeros:count=1000", "zeros:count=1000"},
        {"error:code=0x20,command=WADO", "error:code=32,command=WADO"},
        {"silent:port=51951", "silent:module=15"},
        {"close:after=3,command=RSta", "close:after=3,command=RSta"},
        {"stale:module=0", "stale:module=0"},
        {"garbage", "garbage:word=G@RB"},
        {"garbage:word=R_OK", "garbage:word=R_OK"},
        {"delay:ms=3600000", "delay:ms=3600000,jitter=0"},
    };
    // Any exception is reported against its row, so one bad row does not stop the rest of the
    // table.
    for (const auto &row : table) {
        try {
            EXPECT_EQ(ParseFault(row.line).Describe(), row.answer) << row.line;
        } catch (const std::exception &e) {
            ADD_FAILURE() << row.line << ": " << e.what();
        }
    }
}

// Kinds are case-sensitive. Numbers must fit 32 bits without sign or junk, times stop at 3600000
// ms, and zeros count stops at 1000.
TEST(SimFaultText, BadDescriptionsNameTheProblem) {
    const std::vector<Answer> table = {
        {"", "unknown fault kind '' (delay, split, zeros, error, silent, close, stale, garbage)"},
        {"slow:ms=5", "unknown fault kind 'slow' (delay, split, zeros, error, silent, close, stale, garbage)"},
        {"Delay", "unknown fault kind 'Delay' (delay, split, zeros, error, silent, close, stale, garbage)"},
        {"delay:ms", "fault option 'ms' is not key=value"},
        {"delay:ms=5,,jitter=1", "fault option '' is not key=value"},
        {"delay:ms=", "fault key 'ms' needs a non-negative number, not ''"},
        {"delay:ms=abc", "fault key 'ms' needs a non-negative number, not 'abc'"},
        {"delay:ms=-5", "fault key 'ms' needs a non-negative number, not '-5'"},
        {"delay:ms=5x", "fault key 'ms' needs a non-negative number, not '5x'"},
        {"delay:ms=4294967296", "fault key 'ms' needs a non-negative number, not '4294967296'"},
        {"delay:speed=1", "unknown fault key 'speed'"},
        {"delay:module=16", "module must be 0-15 or a port 51936-51951, not 16"},
        {"delay:port=51952", "module must be 0-15 or a port 51936-51951, not 51952"},
        {"error:command=WAD", "command must be a four-letter code, not 'WAD'"},
        {"error:command=WADOO", "command must be a four-letter code, not 'WADOO'"},
        {"garbage:word=AB", "word must be four characters"},
        {"split:size=0", "split size must be at least 1"},
        {"close:after=0", "close after must be at least 1"},
        {"delay:ms=3600001", "times are limited to one hour"},
        {"delay:jitter=3600001", "times are limited to one hour"},
        {"split:pause=3600001", "times are limited to one hour"},
        {"zeros:count=1001", "zeros count is limited to 1000"},
    };
    ExpectRefused(table, [](const std::string &line) { ParseFault(line); });
}

// ---- module lists -------------------------------------------------------

TEST(SimModuleList, IndicesPortsAndRanges) {
    // Both ends of a range may be indices or ports: 5-51943 is 5 to 7. Duplicates are dropped, and
    // the list keeps the order of first mention.
    const std::vector<std::pair<std::string, std::vector<int>>> table = {
        {"0-15", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"51936-51951", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"0-3,8", {0, 1, 2, 3, 8}},
        {"3", {3}},
        {"51951", {15}},
        {"0,51937,2", {0, 1, 2}},
        {"5-51943", {5, 6, 7}},
        {"7,2-3,3,7", {7, 2, 3}},  // in order of first mention, once each
        {"4-4", {4}},
    };
    for (const auto &[list, modules] : table) {
        try {
            EXPECT_EQ(ParseModules(list), modules) << list;
        } catch (const std::exception &e) {
            ADD_FAILURE() << list << ": " << e.what();
        }
    }
}

TEST(SimModuleList, BadListsAreRefused) {
    // A leading '-' splits into an empty start, which is why "-1" names ''. "0-3-5" splits at the
    // first '-', leaving '3-5'.
    const std::vector<Answer> table = {
        {"", "no modules given"},
        {"16", "'16' is neither a module index 0-15 nor a port 51936-51951"},
        {"51952", "'51952' is neither a module index 0-15 nor a port 51936-51951"},
        {"51935", "'51935' is neither a module index 0-15 nor a port 51936-51951"},
        {"3-1", "range '3-1' runs backwards"},
        {"51940-51936", "range '51940-51936' runs backwards"},
        {"a", "'a' is not a module index (0-15) or port (51936-51951)"},
        {"1x", "'1x' is not a module index (0-15) or port (51936-51951)"},
        {"+1", "'+1' is not a module index (0-15) or port (51936-51951)"},
        {"-1", "'' is not a module index (0-15) or port (51936-51951)"},
        {"0-", "'' is not a module index (0-15) or port (51936-51951)"},
        {"0-3-5", "'3-5' is not a module index (0-15) or port (51936-51951)"},
        {"1,,2", "'' is not a module index (0-15) or port (51936-51951)"},
    };
    ExpectRefused(table, [](const std::string &line) { ParseModules(line); });
}

// ---- the shared number reader and hex printer ---------------------------

TEST(SimText, NumbersAreWholeDecimalOrHex) {
    // The second field allows a 0x or 0X prefix. Without it, "0x10" is refused while "16" reads as
    // 16. Signs, spaces and values past 32 bits give no value.
    const std::optional<uint32_t> none;
    const std::vector<std::tuple<std::string, bool, std::optional<uint32_t>>> table = {
        {"0", true, 0u},           {"010", true, 10u},  // a leading zero is not octal
        {"0x1F", true, 31u},       {"0X1f", true, 31u},
        {"4294967295", true, 4294967295u},
        {"0xFFFFFFFF", true, 4294967295u},
        {"4294967296", true, none}, {"0x100000000", true, none},
        {"", true, none},          {"0x", true, none},   {"x1", true, none},  {"0x-1", true, none},
        {"-1", true, none},        {"+1", true, none},   {" 1", true, none},  {"1 ", true, none},
        {"12a", true, none},       {"0x10", false, none}, {"16", false, 16u},
    };
    for (const auto &[text, hex, want] : table) EXPECT_EQ(ParseNumber(text, hex), want) << "'" << text << "'";
    // Bytes print as two-digit upper-case hex separated by spaces. Passing false gives lower case,
    // and empty input gives an empty string.
    EXPECT_EQ(HexBytes(B({0x04, 'R', 0xAB, 0})), "04 52 AB 00");
    EXPECT_EQ(HexBytes(B({0xAB, 0x0C}), false), "ab 0c");
    EXPECT_EQ(HexBytes(""), "");
}

}  // namespace
