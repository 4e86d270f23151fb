// The module's lines over a real connection: directions, the output
// register, input levels from the outside world, latching, and whose state
// is shared with whom.
#include <gtest/gtest.h>

#include "probe.h"
#include "sim_client.h"

using namespace simtest;

namespace {

Bytes WOk(int n) { return Frame("W_OK" + B({n})); }

void Configure(Client &c, const Bytes &dirs, uint8_t latchBits) {
    const auto r = c.Exchange("ChIO" + Frame(dirs) + B({1, latchBits}));
    ASSERT_TRUE(r);
    ASSERT_EQ(Hex(*r), Hex(WOk(int(dirs.size()))));
}

void WriteAll(Client &c, const Bytes &data) {
    const auto r = c.Exchange("WADO" + Frame(data));
    ASSERT_TRUE(r);
    ASSERT_EQ(Hex(*r), Hex(WOk(int(data.size()))));
}

void WriteMasked(Client &c, const Bytes &mask, const Bytes &data) {
    const auto r = c.Exchange("WPDO" + Frame(mask + data));
    ASSERT_TRUE(r);
    ASSERT_EQ(Hex(*r), Hex(WOk(int(mask.size()))));
}

const Bytes kZero6(6, '\0');
const Bytes kOnes6(6, '\xFF');

TEST(SimDevice, ConfigureSetsDirectionsAndLatchEnableOfTheFirstNPorts) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    // Two ports; bit 0 of the port bits clear, bit 1 set: port 0 stops
    // latching, port 1 latches, ports 2-5 keep direction and latching.
    Configure(c, B({0xFF, 0x0F}), 0x02);
    Status s = ReadStatus(c);
    EXPECT_EQ(Hex(s.Directions()), Hex(B({0xFF, 0x0F, 0, 0, 0, 0})));
    EXPECT_EQ(s.LatchEnable(), 0x3E);

    Configure(c, B({0x00, 0xF0, 0x81, 0x7E, 0x01, 0x80}), 0x15);
    s = ReadStatus(c);
    EXPECT_EQ(Hex(s.Directions()), Hex(B({0x00, 0xF0, 0x81, 0x7E, 0x01, 0x80})));
    EXPECT_EQ(s.LatchEnable(), 0x15);

    Configure(c, B({0xAA}), 0xFF);  // only bit 0 counts for a single port
    s = ReadStatus(c);
    EXPECT_EQ(Hex(s.Directions()), Hex(B({0xAA, 0xF0, 0x81, 0x7E, 0x01, 0x80})));
    EXPECT_EQ(s.LatchEnable(), 0x15);
}

TEST(SimDevice, OutputLinesReadWhatTheyDriveAndInputLinesTheOutsideWorld) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    Configure(c, B({0xFF, 0x00, 0x0F, 0xF0, 0xAA, 0x00}), 0x3F);
    WriteAll(c, B({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
    for (const char *line : {"set port 0 0xFF", "set port 1 0xC3", "set port 2 255", "set port 4 0x55"})
        ASSERT_EQ(sim->Control(line).substr(0, 3), "ok ") << line;
    //                       out only, in only, mixed: out low nibble / in high, ...
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0x12, 0xC3, 0xF6, 0x70, 0xDF, 0x00})));

    // Single input lines; output lines ignore the outside world.
    ASSERT_EQ(sim->Control("set input 47 1"), "ok input 47 = 1");
    ASSERT_EQ(sim->Control("set input 3 0"), "ok input 3 = 0");  // port 0 is all outputs
    ASSERT_EQ(sim->Control("set input 9 0"), "ok input 9 = 0");
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0x12, 0xC1, 0xF6, 0x70, 0xDF, 0x80})));
}

TEST(SimDevice, OutputRegisterIsKeptWhileLinesAreInputs) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    ASSERT_EQ(sim->Control("set port 2 0xC0"), "ok port 2 = 0xc0");
    WriteAll(c, B({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0, 0, 0xC0, 0, 0, 0}))) << "outputs written to input lines show";
    Configure(c, kOnes6, 0x3F);
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0x11, 0x22, 0x33, 0x44, 0x55, 0x66})));
    Configure(c, B({0x00, 0x00, 0x0F}), 0x3F);
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0, 0, 0xC3, 0x44, 0x55, 0x66})));
}

TEST(SimDevice, WriteAllAndMaskedWritesTouchOnlyTheirPortsAndBits) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    Configure(c, kOnes6, 0x3F);
    WriteAll(c, B({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
    WriteAll(c, B({0xE1, 0xE2}));  // ports 0 and 1 only
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0xE1, 0xE2, 0x56, 0x78, 0x9A, 0xBC})));

    // mask F0 00 FF 01 00 80 with data AB FF 00 FF 00 00: data bits outside
    // the mask are ignored, masked bits take the data.
    WriteMasked(c, B({0xF0, 0x00, 0xFF, 0x01, 0x00, 0x80}), B({0xAB, 0xFF, 0x00, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0xA1, 0xE2, 0x00, 0x79, 0x9A, 0x3C})));

    WriteMasked(c, B({0x0F}), B({0xF5}));  // one port: mask 0F, data F5
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0xA5, 0xE2, 0x00, 0x79, 0x9A, 0x3C})));

    // Line 10 set and cleared the way a single-line write does it.
    const Bytes line10 = B({0, 0x04, 0, 0, 0, 0});
    WriteMasked(c, line10, line10);
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0xA5, 0xE6, 0x00, 0x79, 0x9A, 0x3C})));
    WriteMasked(c, line10, kZero6);
    WriteMasked(c, B({0, 0, 0, 0, 0, 0x80}), B({0, 0, 0, 0, 0, 0x80}));  // line 47
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(B({0xA5, 0xE2, 0x00, 0x79, 0x9A, 0xBC})));
}

TEST(SimDevice, LatchKeepsEveryChangeUntilAClearingRead) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    // A pulse on input line 3: the level is back to 0, the change is kept.
    ASSERT_EQ(sim->Control("set input 3 1"), "ok input 3 = 1");
    ASSERT_EQ(sim->Control("set input 3 0"), "ok input 3 = 0");
    ASSERT_EQ(sim->Control("set port 4 0xA0"), "ok port 4 = 0xa0");
    const Bytes expected = B({0, 0, 0, 0, 0xA0, 0, 0x08, 0, 0, 0, 0xA0, 0});
    EXPECT_EQ(Hex(ReadLatched(c, 0)), Hex(expected)) << "latch 0 reads";
    EXPECT_EQ(Hex(ReadLatched(c, 0)), Hex(expected)) << "latch 0 keeps";
    EXPECT_EQ(Hex(ReadLevels(c)), Hex(expected.substr(0, 6)));
    EXPECT_EQ(Hex(ReadLatched(c, 1)), Hex(expected)) << "a clearing read still reports";
    EXPECT_EQ(Hex(ReadLatched(c, 0)), Hex(B({0, 0, 0, 0, 0xA0, 0}) + kZero6)) << "latch 1 clears";

    // Any nonzero latch byte clears; the levels stay.
    ASSERT_EQ(sim->Control("set port 4 0x20"), "ok port 4 = 0x20");
    EXPECT_EQ(Hex(ReadLatched(c, 0x80)), Hex(B({0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0x80, 0})));
    EXPECT_EQ(Hex(ReadLatched(c, 0)), Hex(B({0, 0, 0, 0, 0x20, 0}) + kZero6));
}

TEST(SimDevice, OnlyLatchEnabledPortsLatch) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    Configure(c, B({0x00, 0x00, 0xFF, 0x00}), 0x0A);  // ports 1 and 3 latch (0 and 2 not)
    ReadLatched(c, 1);
    ASSERT_EQ(sim->Control("set port 0 0x0F"), "ok port 0 = 0x0f");
    ASSERT_EQ(sim->Control("set port 1 0xF0"), "ok port 1 = 0xf0");
    WriteAll(c, B({0, 0, 0x81, 0}));  // port 2 is outputs, not latching
    ASSERT_EQ(sim->Control("set port 4 0x01"), "ok port 4 = 0x01");  // beyond the configured ports
    EXPECT_EQ(Hex(ReadLatched(c, 1)), Hex(B({0x0F, 0xF0, 0x81, 0, 0x01, 0, 0, 0xF0, 0, 0, 0x01, 0})));

    // Enabling latching later does not bring back the changes it missed,
    // but records the next ones, output changes included.
    Configure(c, B({0x00, 0x00, 0xFF, 0x00}), 0x0F);
    EXPECT_EQ(Hex(ReadLatched(c, 0)), Hex(B({0x0F, 0xF0, 0x81, 0, 0x01, 0}) + kZero6));
    WriteAll(c, B({0, 0, 0x80, 0}));
    ASSERT_EQ(sim->Control("set input 0 0"), "ok input 0 = 0");
    EXPECT_EQ(Hex(ReadLatched(c, 0)), Hex(B({0x0E, 0xF0, 0x80, 0, 0x01, 0, 0x01, 0, 0x01, 0, 0, 0})));
}

TEST(SimDevice, DirectionChangesThatMoveALevelAreLatched) {
    RunningSim sim;
    Client c(sim.Ip(), 0);
    ASSERT_EQ(sim->Control("set port 0 0xFF"), "ok port 0 = 0xff");
    WriteAll(c, B({0x0F}));
    ReadLatched(c, 1);
    Configure(c, B({0xFF}), 0x01);  // lines 4-7 drop from the input's 1 to the output's 0
    EXPECT_EQ(Hex(ReadLatched(c, 0)), Hex(B({0x0F, 0, 0, 0, 0, 0, 0xF0, 0, 0, 0, 0, 0})));
}

TEST(SimDevice, ConnectionsToOneModuleShareItsState) {
    RunningSim sim;
    Client a(sim.Ip(), 0), b(sim.Ip(), 0);
    Configure(a, B({0xFF}), 0x3F);
    EXPECT_EQ(Hex(ReadStatus(b).Directions()), Hex(B({0xFF, 0, 0, 0, 0, 0})));
    WriteAll(b, B({0x5A}));
    EXPECT_EQ(Hex(ReadLevels(a)), Hex(B({0x5A, 0, 0, 0, 0, 0})));
    // A clearing read on one connection clears for the other.
    EXPECT_EQ(Hex(ReadLatched(b, 0)), Hex(B({0x5A, 0, 0, 0, 0, 0, 0x5A, 0, 0, 0, 0, 0})));
    ReadLatched(a, 1);
    EXPECT_EQ(Hex(ReadLatched(b, 0)), Hex(B({0x5A, 0, 0, 0, 0, 0}) + kZero6));
}

TEST(SimDevice, ModulesKeepSeparateState) {
    Options o;
    o.modules = {0, 1};
    RunningSim sim(o);
    Client m0(sim.Ip(), 0), m1(sim.Ip(), 1);
    Configure(m0, kOnes6, 0x00);
    WriteAll(m0, B({1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(sim->Control("set port 3 0x44 module 1"), "ok port 3 = 0x44");

    EXPECT_EQ(Hex(ReadLevels(m0)), Hex(B({1, 2, 3, 4, 5, 6})));
    EXPECT_EQ(Hex(ReadLatched(m0, 0).substr(6)), Hex(kZero6));
    const Status s1 = ReadStatus(m1);
    EXPECT_EQ(s1.Index(), 1);
    EXPECT_EQ(Hex(s1.Directions()), Hex(kZero6));
    EXPECT_EQ(s1.LatchEnable(), 0x3F);
    EXPECT_EQ(Hex(ReadLatched(m1, 0)), Hex(B({0, 0, 0, 0x44, 0, 0, 0, 0, 0, 0x44, 0, 0})));
}

}  // namespace
