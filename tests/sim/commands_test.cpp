// The module's commands over a real connection: reply layouts, the status
// block and its counters, network settings, and the requests it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe.h"
#include "sim_client.h"

using namespace simtest;
using velkor::sim::Snapshot;

namespace {

// Returns n copies of one byte value, for zero-filled level blocks and repeated port data.
Bytes Rep(int n, int byte) { return Bytes(std::size_t(n), char(byte)); }

// The "_Err" code of the reply to `content`; ~0u for any other reply.
uint32_t Refusal(Client &c, const Bytes &content) {
    // EXPECT_TRUE records a missing reply but lets the test go on; returning ~0u in that case
    // gives the caller's code comparison a value to fail on, without dereferencing an empty reply.
    const auto r = c.Exchange(content);
    EXPECT_TRUE(r) << "no reply to " << Hex(content);
    return r ? ErrCode(*r) : ~0u;
}

// Builds the whole reply frame of an accepted write or setting: "W_OK" followed by what the module
// echoes, with Frame adding the length byte in front.
Bytes WOk(const Bytes &payload) { return Frame("W_OK" + payload); }

// One row of the layout table: the request is frame content that Exchange sends, while the reply
// is compared as the whole frame, length byte included.
struct Layout {
    const char *what;
    Bytes request;  // frame content
    Bytes reply;    // whole frame
};

// Each expected length byte is the content size: RADI's 0x0B is 4 status bytes, 1 count byte and 6
// levels, giving 11; RAWL's 0x11 is 4 + 1 + 12, giving 17, because it returns levels and latched
// bytes for all six ports.
TEST(SimCommands, RepliesHaveTheirLayouts) {
    const Bytes ip = B({10, 0, 0, 5}), mask = B({255, 255, 255, 0}), gw = B({10, 0, 0, 1});
    const std::vector<Layout> table = {
        {"RADI: six levels", "RADI", B({0x0B, 'R', '_', 'O', 'K', 6}) + Rep(6, 0)},
        {"RAWL: levels and latched", "RAWL" + B({1, 0}), B({0x11, 'R', '_', 'O', 'K', 12}) + Rep(12, 0)},
        {"ChIO six ports", "ChIO" + B({6}) + Rep(6, 0) + B({1, 0x3F}), WOk(B({6}))},
        {"ChIO one port", "ChIO" + B({1, 0xFF, 1, 1}), WOk(B({1}))},
        {"WADO two ports", "WADO" + B({2, 0xAA, 0x55}), WOk(B({2}))},
        {"WADO six ports", "WADO" + B({6}) + Rep(6, 0x11), WOk(B({6}))},
        {"WPDO one port", "WPDO" + B({2, 0xFF, 0x00}), WOk(B({1}))},
        {"WPDO six ports (Write1 of line 10)", "WPDO" + B({12, 0, 4, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}), WOk(B({6}))},
        {"ChIP echoes", "ChIP" + ip, WOk(ip)},
        {"ChSN echoes", "ChSN" + mask, WOk(mask)},
        {"ChGW echoes", "ChGW" + gw, WOk(gw)},
        {"ChGW takes 0.0.0.0", "ChGW" + Rep(4, 0), WOk(Rep(4, 0))},
        {"ChNW echoes all three", "ChNW" + ip + mask + gw, WOk(ip + mask + gw)},
    };
    RunningSim sim;
    Client c(sim.Ip(), 0);
    // All rows share one connection and one module, so each setting stays in effect for the rows
    // after it; RADI and RAWL come first, while every line still reads zero.
    for (const auto &row : table) {
        const auto r = c.Exchange(row.request);
        ASSERT_TRUE(r) << row.what;
        // Comparing hex strings makes a mismatch print readable bytes for both sides.
        EXPECT_EQ(Hex(*r), Hex(row.reply)) << row.what;
    }
}

TEST(SimCommands, StatusBlockOnPowerOn) {
    Options o;
    o.modules = {0, 5, 15};
    RunningSim sim(o);
    for (int k : {0, 5, 15}) {
        SCOPED_TRACE("module " + std::to_string(k));
        Client c(sim.Ip(), k);
        const auto r = c.Exchange("RSta");
        ASSERT_TRUE(r);
        // 46 bytes is a 6-byte header (length 0x2D = 45, "R_OK", count 40) plus the 40-byte status
        // block parsed below.
        ASSERT_EQ(r->size(), 46u) << Hex(*r);
        EXPECT_EQ(Hex(r->substr(0, 6)), Hex(B({0x2D, 'R', '_', 'O', 'K', 40})));
        const Status s{r->substr(6)};
        EXPECT_EQ(s.Layout(), 1);
        EXPECT_EQ(s.FwMajor(), 1);
        EXPECT_EQ(s.FwMinor(), 4);
        EXPECT_EQ(s.Index(), k);
        EXPECT_EQ(Hex(s.Ip()), Hex(B({192, 168, 1, 100 + k})));
        EXPECT_EQ(Hex(s.Subnet()), Hex(B({255, 255, 255, 0})));
        EXPECT_EQ(Hex(s.Gateway()), Hex(B({192, 168, 1, 1})));
        EXPECT_LT(s.Uptime(), 600u);
        EXPECT_EQ(s.Requests(), 1u) << "the RSta itself";
        EXPECT_EQ(s.Errors(), 0u);
        EXPECT_EQ(s.Uploads(), 0u);
        EXPECT_EQ(s.Connections(), 1);
        EXPECT_EQ(Hex(s.Directions()), Hex(Rep(6, 0))) << "all lines are inputs at power-on";
        EXPECT_EQ(s.LatchEnable(), 0x3F) << "every port latches at power-on";
    }
}

// Requests are counted per module, not per connection: this status read is request 1.
TEST(SimCommands, CountersFollowRequestsErrorsAndConnections) {
    RunningSim sim;
    Client a(sim.Ip(), 0);
    EXPECT_EQ(ReadStatus(a).Requests(), 1u);

    // Refused requests count as requests and as errors; zero-length frames
    // are dropped before they count; "Upld" counts though it gets no reply.
    EXPECT_EQ(Refusal(a, "XY"), 2u);
    // Trace of the count: "XY" is request 2 (error 1, code 2), "Nope" is request 3 (error 2, code
    // 1). In the next send the two zero-length frames are dropped, Upld is request 4 and WADO is
    // request 5, and the status read below makes 6.
    EXPECT_EQ(Refusal(a, "Nope"), 1u);
    a.Send(B({0, 0}) + Frame("Upld" + Le32(0) + B({0, 0})) + Frame("WADO" + B({1, 0})));
    // Upld sends no reply, so the next frame to arrive must be the one for WADO.
    const auto w = a.ReadFrame();
    ASSERT_TRUE(w);
    EXPECT_EQ(Hex(*w), Hex(WOk(B({1}))));
    Status s = ReadStatus(a);
    EXPECT_EQ(s.Requests(), 6u);
    EXPECT_EQ(s.Errors(), 2u);
    EXPECT_EQ(s.Connections(), 1);

    {
        // A second client on the same module sees the first client's counters, plus its own status
        // read as request 7.
        Client b(sim.Ip(), 0);
        s = ReadStatus(b);  // b is served, so it is counted
        EXPECT_EQ(s.Connections(), 2);
        EXPECT_EQ(s.Requests(), 7u) << "counters belong to the module, not the connection";
        EXPECT_EQ(s.Errors(), 2u);
    }
    // The count drops only once the simulator notices the close, so it is polled; each poll also
    // adds a request, which is why the counters are not checked here.
    EXPECT_TRUE(WaitUntil([&] { return ReadStatus(a).Connections() == 1; })) << "closed connection still counted";
}

TEST(SimCommands, NetworkChangesShowInStatusAndOutliveTheConnection) {
    Options o;
    o.modules = {0, 1};
    RunningSim sim(o);
    {
        Client c(sim.Ip(), 0);
        // Changing only the IP leaves the subnet and the gateway at their power-on values.
        EXPECT_EQ(Hex(Reply(c, "ChIP" + B({10, 1, 2, 3}))), Hex(WOk(B({10, 1, 2, 3}))));
        Status s = ReadStatus(c);
        EXPECT_EQ(Hex(s.Ip()), Hex(B({10, 1, 2, 3})));
        EXPECT_EQ(Hex(s.Subnet()), Hex(B({255, 255, 255, 0})));
        EXPECT_EQ(Hex(s.Gateway()), Hex(B({192, 168, 1, 1})));

        EXPECT_EQ(Hex(Reply(c, "ChSN" + B({255, 255, 0, 0}))), Hex(WOk(B({255, 255, 0, 0}))));
        EXPECT_EQ(Hex(Reply(c, "ChGW" + B({10, 1, 0, 1}))), Hex(WOk(B({10, 1, 0, 1}))));
        s = ReadStatus(c);
        EXPECT_EQ(Hex(s.Ip() + s.Subnet() + s.Gateway()), Hex(B({10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1})));
    }
    // A new connection reads the settings made on the closed one: they belong to the module.
    Client again(sim.Ip(), 0);
    const Bytes nw = B({172, 16, 5, 9, 255, 240, 0, 0, 0, 0, 0, 0});
    Status s = ReadStatus(again);
    EXPECT_EQ(Hex(s.Ip() + s.Subnet() + s.Gateway()), Hex(B({10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1})));
    EXPECT_EQ(Hex(Reply(again, "ChNW" + nw)), Hex(WOk(nw)));
    s = ReadStatus(again);
    EXPECT_EQ(Hex(s.Ip() + s.Subnet() + s.Gateway()), Hex(nw));

    // Module 1 keeps its own power-on network, so a change on module 0 does not spread to other
    // modules.
    Client other(sim.Ip(), 1);
    s = ReadStatus(other);
    EXPECT_EQ(Hex(s.Ip() + s.Subnet() + s.Gateway()), Hex(B({192, 168, 1, 101, 255, 255, 255, 0, 192, 168, 1, 1})));
}

struct AddressCase {
    const char *code;
    Bytes address;  // dotted order
    bool valid;
};

TEST(SimCommands, AddressesAreValidatedInDottedOrder) {
    // Several rows only differ from a valid address by byte order, so a
    // module that read the bytes reversed would fail them.
    const std::vector<AddressCase> table = {
        {"ChIP", B({10, 0, 0, 127}), true},
        {"ChIP", B({127, 0, 0, 10}), false},
        {"ChIP", B({1, 0, 0, 224}), true},
        {"ChIP", B({224, 0, 0, 1}), false},
        {"ChIP", B({223, 255, 255, 254}), true},
        {"ChIP", B({255, 255, 255, 255}), false},
        {"ChIP", B({0, 1, 2, 3}), false},
        {"ChIP", B({0, 0, 0, 0}), false},
        {"ChIP", B({1, 2, 3, 0}), true},
        {"ChSN", B({255, 255, 255, 0}), true},
        {"ChSN", B({0, 255, 255, 255}), false},
        {"ChSN", B({128, 0, 0, 0}), true},
        {"ChSN", B({0, 0, 0, 128}), false},
        {"ChSN", B({255, 255, 255, 255}), true},
        {"ChSN", B({255, 255, 255, 252}), true},
        {"ChSN", B({255, 0, 255, 0}), false},
        {"ChSN", B({255, 255, 255, 253}), false},
        {"ChSN", B({0, 0, 0, 0}), false},
        {"ChGW", B({0, 0, 0, 0}), true},
        {"ChGW", B({192, 168, 1, 254}), true},
        {"ChGW", B({127, 0, 0, 1}), false},
        {"ChGW", B({240, 0, 0, 1}), false},
        {"ChGW", B({0, 0, 0, 1}), false},
    };
    RunningSim sim;
    Client c(sim.Ip(), 0);
    for (const auto &row : table) {
        const std::string code = row.code;
        SCOPED_TRACE(code + " " + Hex(row.address));
        // Status block bytes 4 to 15 hold IP, subnet and gateway, 12 bytes in all, as the ChNW
        // test confirms; they are saved so that a refusal can be shown to change none of the
        // three.
        const Bytes before = ReadStatus(c).raw;
        const auto r = c.Exchange(code + row.address);
        ASSERT_TRUE(r);
        const Status after = ReadStatus(c);
        // Only the field the command targets is checked for an accepted value; a refusal is
        // checked against all three.
        const Bytes field = code == "ChIP" ? after.Ip() : code == "ChSN" ? after.Subnet() : after.Gateway();
        if (row.valid) {
            EXPECT_EQ(Hex(*r), Hex(WOk(row.address)));
            EXPECT_EQ(Hex(field), Hex(row.address));
        } else {
            // Every refused address in the table gets code 3, not the length error 2, since all
            // addresses are four bytes long.
            EXPECT_EQ(ErrCode(*r), 3u) << Hex(*r);
            EXPECT_EQ(Hex(after.raw.substr(4, 12)), Hex(before.substr(4, 12))) << "refused address was applied";
        }
    }
}

TEST(SimCommands, ChangeNetworkingAppliesAllThreeOrNone) {
    const Bytes ip = B({10, 0, 0, 5}), mask = B({255, 255, 255, 0}), gw = B({10, 0, 0, 1});
    const Bytes badIp = B({127, 0, 0, 5}), badMask = B({255, 0, 255, 0}), badGw = B({224, 0, 0, 1});
    RunningSim sim;
    Client c(sim.Ip(), 0);
    // The power-on network triple, which each partly bad ChNW below must leave untouched.
    const Bytes power = ReadStatus(c).raw.substr(4, 12);
    // Each parameter set has exactly one bad part, in turn IP, mask and gateway, so applying any
    // of the good parts would show up.
    for (const Bytes &params : {badIp + mask + gw, ip + badMask + gw, ip + mask + badGw}) {
        EXPECT_EQ(Refusal(c, "ChNW" + params), 3u) << Hex(params);
        EXPECT_EQ(Hex(ReadStatus(c).raw.substr(4, 12)), Hex(power)) << "part of " << Hex(params) << " was applied";
    }
    EXPECT_EQ(Hex(Reply(c, "ChNW" + ip + mask + gw)), Hex(WOk(ip + mask + gw)));
    EXPECT_EQ(Hex(ReadStatus(c).raw.substr(4, 12)), Hex(ip + mask + gw));
}

struct Refused {
    const char *what;
    Bytes content;
    uint32_t code;
};

// Everything a request could change, counters aside.
std::string State(const Snapshot &s) {
    auto six = [](const std::array<uint8_t, 6> &a) { return Hex(Bytes(a.begin(), a.end())); };
    return "dir " + six(s.direction) + " out " + six(s.outputs) + " in " + six(s.pattern) + " levels " +
           six(s.levels) + " latched " + six(s.latched) + " le " + std::to_string(s.latchEnable) + " net " +
           std::to_string(s.ip) + "/" + std::to_string(s.subnet) + "/" + std::to_string(s.gateway) + " uploads " +
           std::to_string(s.uploads);
}

TEST(SimCommands, RefusedRequestsGetTheirCodeAndChangeNothing) {
    // WPDO takes two bytes per port: 2 bytes mean one port and 12 mean six, an odd count gets code
    // 4, and 14 bytes (seven ports) gets code 3, as out-of-range port counts do for ChIO and WADO.
    const std::vector<Refused> table = {
        {"one byte", "R", 2},
        {"three bytes", "RSt", 2},
        {"unknown code", "XXXX", 1},
        {"codes are case-sensitive", "rsta", 1},
        {"a status word is no command", "W_OK", 1},
        {"RSta with a parameter", "RSta" + B({0}), 2},
        {"RADI with a parameter", "RADI" + B({1}), 2},
        {"RAWL without latch", "RAWL", 2},
        {"RAWL inner frame cut short", "RAWL" + B({1}), 2},
        {"RAWL empty inner frame", "RAWL" + B({0}), 2},
        {"RAWL two latch bytes", "RAWL" + B({2, 1, 1}), 2},
        {"RAWL trailing byte", "RAWL" + B({1, 1, 0}), 2},
        {"ChIO without parameters", "ChIO", 2},
        {"ChIO config cut short", "ChIO" + B({3, 0, 0}), 2},
        {"ChIO without port bits", "ChIO" + B({1, 0}), 2},
        {"ChIO port bits too short", "ChIO" + B({1, 0, 0}), 2},
        {"ChIO port bits too long", "ChIO" + B({1, 0, 2, 1, 1}), 2},
        {"ChIO trailing byte", "ChIO" + B({6}) + Rep(6, 0) + B({1, 0x3F, 0}), 2},
        {"ChIO nine ports, one port-bit byte", "ChIO" + B({9}) + Rep(9, 0) + B({1, 0}), 2},
        {"ChIO no ports", "ChIO" + B({0, 0}), 3},
        {"ChIO seven ports", "ChIO" + B({7}) + Rep(7, 0) + B({1, 0}), 3},
        {"ChIO nine ports", "ChIO" + B({9}) + Rep(9, 0) + B({2, 0, 0}), 3},
        {"WADO without data", "WADO", 2},
        {"WADO data cut short", "WADO" + B({2, 0}), 2},
        {"WADO trailing byte", "WADO" + B({1, 0, 0}), 2},
        {"WADO no ports", "WADO" + B({0}), 3},
        {"WADO seven ports", "WADO" + B({7}) + Rep(7, 0), 3},
        {"WPDO without data", "WPDO", 2},
        {"WPDO cut short", "WPDO" + B({2, 0xFF}), 2},
        {"WPDO trailing byte", "WPDO" + B({2, 0xFF, 0, 0}), 2},
        {"WPDO one byte", "WPDO" + B({1, 0xFF}), 4},
        {"WPDO three bytes", "WPDO" + B({3, 0xFF, 0xFF, 0}), 4},
        {"WPDO odd beats too long", "WPDO" + B({13}) + Rep(13, 0xFF), 4},
        {"WPDO no ports", "WPDO" + B({0}), 3},
        {"WPDO seven ports", "WPDO" + B({14}) + Rep(14, 0xFF), 3},
        {"ChIP three bytes", "ChIP" + B({10, 0, 0}), 2},
        {"ChIP five bytes", "ChIP" + B({10, 0, 0, 5, 0}), 2},
        {"ChSN without address", "ChSN", 2},
        {"ChGW five bytes", "ChGW" + B({10, 0, 0, 1, 0}), 2},
        {"ChNW eleven bytes", "ChNW" + Rep(11, 10), 2},
        {"ChNW thirteen bytes", "ChNW" + B({10, 0, 0, 5, 255, 255, 255, 0, 10, 0, 0, 1, 0}), 2},
        {"ChIP loopback", "ChIP" + B({127, 0, 0, 1}), 3},
        {"ChSN holes", "ChSN" + B({255, 0, 255, 0}), 3},
        {"ChGW multicast", "ChGW" + B({224, 0, 0, 1}), 3},
        {"Upld short", "Upld" + Le32(0) + B({0}), 2},
        {"Upld long", "Upld" + Le32(0) + B({0, 0, 0}), 2},
        {"UDat without Upld", "UDat:0100000055AA", 32},
        {"UFin without Upld", "UFin" + B({0, 0}), 32},
    };
    RunningSim sim;
    Client c(sim.Ip(), 0);
    // A state that each refused request, had it run, would visibly change:
    // outputs on every line, something latched, inputs set.
    ASSERT_EQ(Hex(Reply(c, "ChIO" + B({6, 0xFF, 0xFF, 0xFF, 0x0F, 0xF0, 0x00, 1, 0x3F}))), Hex(WOk(B({6}))));
    ASSERT_EQ(Hex(Reply(c, "WADO" + B({6, 0x5A, 0xA5, 0x3C, 0xC3, 0x81, 0x18}))), Hex(WOk(B({6}))));
    ASSERT_EQ(sim->Control("set port 5 0x77"), "ok port 5 = 0x77");

    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        // Snapshots read the module directly instead of through RSta, so checking adds no request
        // and the counts can be compared exactly.
        const Snapshot before = sim->At(0).Snap();
        const auto r = c.Exchange(row.content);
        ASSERT_TRUE(r) << "no reply";
        // Every refusal is "_Err" followed by its code as a 32-bit little-endian value, nine bytes
        // as a frame.
        EXPECT_EQ(Hex(*r), Hex(Frame("_Err" + Le32(row.code))));
        const Snapshot after = sim->At(0).Snap();
        EXPECT_EQ(State(after), State(before));
        EXPECT_EQ(after.requests, before.requests + 1);
        EXPECT_EQ(after.errors, before.errors + 1);
    }
}

TEST(SimCommands, FramesAreCutFromTheStreamWhateverTheSegments) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    // Three requests with zero-length frames between them, in one send.
    c.Send(B({0}) + Frame("WADO" + B({1, 0x0F})) + B({0, 0}) + Frame("RSt") + Frame("RADI"));
    EXPECT_EQ(Hex(c.Read(6)), Hex(WOk(B({1}))));
    // "RSt" is too short to be a command and gets code 2, but the RADI after it is still read from
    // the right place.
    EXPECT_EQ(Hex(c.Read(9)), Hex(Frame("_Err" + Le32(2))));
    EXPECT_EQ(Hex(c.Read(12)), Hex(B({0x0B, 'R', '_', 'O', 'K', 6}) + Rep(6, 0)));

    // A zero-length frame answered above would stand in front of these.
    // One request a byte at a time, the next one following in the last piece.
    const Bytes req = Frame("ChGW" + B({10, 0, 0, 1})) + Frame("RADI");
    // Each byte goes out in its own send, so the simulator must build the frame across many
    // partial reads.
    for (std::size_t i = 0; i < req.size(); ++i) c.Send(req.substr(i, 1));
    EXPECT_EQ(Hex(c.Read(9)), Hex(WOk(B({10, 0, 0, 1}))));
    EXPECT_EQ(Hex(c.Read(12)), Hex(B({0x0B, 'R', '_', 'O', 'K', 6}) + Rep(6, 0)));

    // A full-size frame that is not a valid request is still cut at its end.
    c.Send(Frame("WADO" + B({250}) + Rep(250, 0xEE)) + Frame("RADI"));
    EXPECT_EQ(Hex(c.Read(9)), Hex(Frame("_Err" + Le32(3))));
    EXPECT_EQ(Hex(c.Read(12)), Hex(B({0x0B, 'R', '_', 'O', 'K', 6}) + Rep(6, 0)));
}

}  // namespace
