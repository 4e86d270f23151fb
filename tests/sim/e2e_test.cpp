// The client library against the simulator, end to end: every exported
// function over real sockets, under each of its three names, and the faults
// the library has to live with (pieces, empty frames, late replies, closed
// connections, module errors).
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/handle.h"
#include "platform/os.h"
#include "sim_support.h"
#include "velkor.h"

using namespace simtest;
using velkor::sim::Snapshot;

namespace {

// The thread's last-error value, read the way an application reads it.
uint32_t LastError() {
#ifdef _WIN32
    return GetLastError();
#else
    return VKR_GetLastError();
#endif
}

// Replies come within milliseconds; this only bounds a broken run.
constexpr int32_t kReplyTimeoutMs = 10000;

// One set of the seventeen entry points: the VKR_, _VKR_ or VBVKR_ names
// (the last are stdcall on 32-bit Windows, hence std::function).
struct Api {
    const char *prefix;
    const char *label;  // for test names
    std::function<uint32_t()> LogEnable;
    std::function<VKR_HANDLE(const char *, uint32_t)> Connect;
    std::function<uint32_t(VKR_HANDLE)> Disconnect;
    std::function<uint32_t(VKR_HANDLE, int32_t)> SetTimeout;
    std::function<uint32_t(VKR_HANDLE, const char *)> ChangeDeviceIP;
    std::function<uint32_t(VKR_HANDLE, const char *)> ChangeSubnet;
    std::function<uint32_t(VKR_HANDLE, const char *)> ChangeGateway;
    std::function<uint32_t(VKR_HANDLE, const char *, const char *, const char *)> ChangeNetworking;
    std::function<uint32_t(VKR_HANDLE, int32_t *, uint8_t *)> GetStatus;
    std::function<uint32_t(VKR_HANDLE, int32_t *, const uint8_t *)> DIO_WriteAll;
    std::function<uint32_t(VKR_HANDLE, int32_t *, uint8_t *)> DIO_ReadAll;
    std::function<uint32_t(VKR_HANDLE, const int32_t *, const uint8_t *, int32_t *, uint8_t *)> DEB_StrToStr;
    std::function<uint32_t(VKR_HANDLE, const char *)> UploadFirmwareFile;
    std::function<uint32_t(VKR_HANDLE, int32_t *, const uint8_t *, const uint8_t *)> DIO_Configure;
    std::function<uint32_t(VKR_HANDLE, int32_t, uint32_t)> DIO_Write1;
    std::function<uint32_t(VKR_HANDLE, int32_t *, const uint8_t *, int32_t *, const uint8_t *)> DIO_WriteMasked;
    std::function<uint32_t(VKR_HANDLE, int32_t *, uint8_t *, uint32_t)> CSA_ReadAllWithLatch;
};

#define VKR_NAME_SET(P, LABEL)                                                                                       \
    Api {                                                                                                      \
        #P, LABEL, P##LogEnable, P##Connect, P##Disconnect, P##SetTimeout, P##ChangeDeviceIP, P##ChangeSubnet,        \
            P##ChangeGateway, P##ChangeNetworking, P##GetStatus, P##DIO_WriteAll, P##DIO_ReadAll,              \
            P##DEB_StrToStr, P##UploadFirmwareFile, P##DIO_Configure, P##DIO_Write1, P##DIO_WriteMasked,       \
            P##CSA_ReadAllWithLatch                                                                            \
    }

const Api kPlain = VKR_NAME_SET(VKR_, "VKR");
const Api kUnderscore = VKR_NAME_SET(_VKR_, "UnderscoreVKR");
const Api kStdcall = VKR_NAME_SET(VBVKR_, "VBVKR");

Bytes Bin(const uint8_t *p, int32_t n) { return Bytes(reinterpret_cast<const char *>(p), std::size_t(n > 0 ? n : 0)); }
Bytes Bin(const std::array<uint8_t, velkor::sim::kPortCount> &a) { return Bin(a.data(), int32_t(a.size())); }

uint32_t Le32At(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The 40-byte status block, decoded.
struct Status {
    uint8_t layout = 0, fwMajor = 0, fwMinor = 0, module = 0;
    Bytes ip, subnet, gateway;  // dotted order
    uint32_t uptime = 0, requests = 0, errors = 0, uploads = 0;
    uint8_t connections = 0;
    Bytes direction;
    uint8_t latchEnable = 0;
};

Status Decode(const uint8_t *b) {
    Status s;
    s.layout = b[0], s.fwMajor = b[1], s.fwMinor = b[2], s.module = b[3];
    s.ip = Bin(b + 4, 4), s.subnet = Bin(b + 8, 4), s.gateway = Bin(b + 12, 4);
    s.uptime = Le32At(b + 16), s.requests = Le32At(b + 20), s.errors = Le32At(b + 24), s.uploads = Le32At(b + 28);
    s.connections = b[32];
    s.direction = Bin(b + 33, 6);
    s.latchEnable = b[39];
    return s;
}

::testing::AssertionResult ReadStatus(const Api &api, VKR_HANDLE h, Status &out) {
    uint8_t buf[64] = {};
    int32_t n = sizeof buf;
    const uint32_t rc = api.GetStatus(h, &n, buf);
    if (rc != 0) return ::testing::AssertionFailure() << api.prefix << "GetStatus returned " << rc;
    if (n != 40) return ::testing::AssertionFailure() << "status block of " << n << " bytes";
    out = Decode(buf);
    return ::testing::AssertionSuccess();
}

// An Intel HEX record with its checksum; `damage` is added to the checksum.
std::string HexRecord(uint16_t addr, uint8_t type, const Bytes &data, int damage = 0) {
    std::string s = ":";
    uint8_t sum = 0;
    auto put = [&](uint8_t v) {
        char t[3];
        std::snprintf(t, sizeof t, "%02X", v);
        s += t;
        sum = uint8_t(sum + v);
    };
    put(uint8_t(data.size()));
    put(uint8_t(addr >> 8));
    put(uint8_t(addr));
    put(type);
    for (char c : data) put(uint8_t(c));
    put(uint8_t(-sum + damage));
    return s;
}

// A directory of its own under the system's temporary directory.
class TempDir {
public:
    TempDir() {
        // Random per process: test programs run side by side, and under Wine
        // they all get the same small process ids.
        static const unsigned tag = std::random_device{}();
        static std::atomic<int> next{0};
        path_ = std::filesystem::temp_directory_path() /
                ("velkor-e2e-" + std::to_string(tag) + "-" + std::to_string(next++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string Path(const std::string &name) const { return (path_ / name).string(); }
    std::string Write(const std::string &name, const std::vector<std::string> &lines) const {
        const std::string p = Path(name);
        std::ofstream f(p, std::ios::binary);
        for (const auto &l : lines) f << l << "\r\n";
        return p;
    }

private:
    std::filesystem::path path_;
};

// Firmware of three data records between an address record and the end record.
std::vector<std::string> GoodFirmware() {
    return {HexRecord(0, 0x04, B({0x00, 0x00})), HexRecord(0x0000, 0x00, B({0x01, 0x02, 0x03, 0x04})),
            HexRecord(0x0004, 0x00, B({0x55, 0xAA})), HexRecord(0x0006, 0x00, Bytes(16, char(0x7E))),
            HexRecord(0, 0x01, {})};
}

// Polls the module's own count of connections: the server learns of a
// client's close asynchronously.
bool WaitConnections(Simulator &sim, int module, uint32_t n, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sim.At(module).Snap().connections != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits until bytes have reached the handle's transport while no command
// runs: the flag its reader raises after every received block.
bool WaitBytesArrived(VKR_HANDLE h, uint32_t timeoutMs = 10000) {
    return vkr::os::WaitForObject(reinterpret_cast<vkr::TVClientSock *>(h)->hGotDataSem, timeoutMs) ==
           vkr::os::kWaitObject0;
}

// Every exported function once, in an order that lets each one's effect be
// seen by the next, against module `module` of a running simulator that
// serves only it. Device state starts at power-on.
void RunEveryCommand(const Api &api, RunningSim &sim, int module) {
    SCOPED_TRACE(std::string("names ") + api.prefix);
    Simulator &s = *sim;
    const uint8_t k = uint8_t(module);
    const std::string mod = " module " + std::to_string(module);

    EXPECT_EQ(api.LogEnable(), 0u);
    VKR_HANDLE h = api.Connect(sim.Ip().c_str(), uint32_t(module) + 16);  // only the low four bits count
    ASSERT_NE(h, nullptr) << "last-error " << LastError();
    EXPECT_EQ(LastError(), 0u);
    EXPECT_EQ(api.SetTimeout(h, 0), VKR_ERROR_BAD_LENGTH);
    ASSERT_EQ(api.SetTimeout(h, kReplyTimeoutMs), 0u);
    EXPECT_EQ(api.LogEnable(), 0u);

    // Power-on status, decoded.
    Status st;
    ASSERT_TRUE(ReadStatus(api, h, st));
    EXPECT_EQ(st.layout, 1);
    EXPECT_EQ(st.fwMajor, 1);
    EXPECT_EQ(st.fwMinor, 4);
    EXPECT_EQ(st.module, k);
    EXPECT_EQ(Hex(st.ip), Hex(B({192, 168, 1, 100 + module})));
    EXPECT_EQ(Hex(st.subnet), Hex(B({255, 255, 255, 0})));
    EXPECT_EQ(Hex(st.gateway), Hex(B({192, 168, 1, 1})));
    EXPECT_EQ(st.requests, 1u);
    EXPECT_EQ(st.errors, 0u);
    EXPECT_EQ(st.uploads, 0u);
    EXPECT_EQ(st.connections, 1);
    EXPECT_EQ(Hex(st.direction), Hex(Bytes(6, 0)));
    EXPECT_EQ(st.latchEnable, 0x3F);

    // Ports 0 and 1 outputs, the low half of port 2; only ports 4 and 5 latch.
    {
        const uint8_t cfg[6] = {0xFF, 0xFF, 0x0F, 0, 0, 0}, bits[1] = {0x30};
        int32_t n = 6;
        ASSERT_EQ(api.DIO_Configure(h, &n, cfg, bits), 0u);
        EXPECT_EQ(n, 6);
        const Snapshot snap = s.At(module).Snap();
        EXPECT_EQ(Hex(Bin(snap.direction)), Hex(Bin(cfg, 6)));
        EXPECT_EQ(snap.latchEnable, 0x30);
    }
    ASSERT_EQ(s.Control("set port 4 0xA5" + mod).rfind("ok", 0), 0u);

    {
        const uint8_t data[3] = {0x11, 0x22, 0x33};
        int32_t n = 3;
        ASSERT_EQ(api.DIO_WriteAll(h, &n, data), 0u);
        EXPECT_EQ(n, 3);
        EXPECT_EQ(Hex(Bin(s.At(module).Snap().outputs)), Hex(B({0x11, 0x22, 0x33, 0, 0, 0})));
    }
    auto readAll = [&](Bytes &out) {
        uint8_t buf[8];
        std::memset(buf, 0xEE, sizeof buf);
        int32_t n = sizeof buf;
        const uint32_t rc = api.DIO_ReadAll(h, &n, buf);
        out = Bin(buf, n);
        return rc;
    };
    Bytes levels;
    ASSERT_EQ(readAll(levels), 0u);
    // Port 2's input half reads the outside world (0), not the output register.
    EXPECT_EQ(Hex(levels), Hex(B({0x11, 0x22, 0x03, 0x00, 0xA5, 0x00})));

    EXPECT_EQ(api.DIO_Write1(h, 8, 1), 0u);     // port 1 bit 0 set
    EXPECT_EQ(api.DIO_Write1(h, 4, 256), 0u);   // low byte 0: port 0 bit 4 cleared
    EXPECT_EQ(api.DIO_Write1(h, 47, 1), 0u);    // an input line: the register changes, the level not
    EXPECT_EQ(api.DIO_Write1(h, 48, 1), VKR_ERROR_INVALID_INDEX);
    EXPECT_EQ(Hex(Bin(s.At(module).Snap().outputs)), Hex(B({0x01, 0x23, 0x33, 0, 0, 0x80})));

    {
        const uint8_t mask[2] = {0xF0, 0x0F}, data[2] = {0xAA, 0xAA};
        int32_t m = 2, d = 2;
        ASSERT_EQ(api.DIO_WriteMasked(h, &m, mask, &d, data), 0u);
        EXPECT_EQ(m, 2);  // the module's count of ports written
        EXPECT_EQ(d, 2);
    }
    ASSERT_EQ(readAll(levels), 0u);
    EXPECT_EQ(Hex(levels), Hex(B({0xA1, 0x2A, 0x03, 0x00, 0xA5, 0x00})));

    // Latched changes: port 4's change above, then line 40 (port 5 bit 0).
    // A latch byte of 0 reads without clearing; only the low byte is sent.
    ASSERT_EQ(s.Control("set input 40 1" + mod).rfind("ok", 0), 0u);
    auto readLatched = [&](uint32_t latch, Bytes &out) {
        uint8_t buf[16];
        std::memset(buf, 0xEE, sizeof buf);
        int32_t n = sizeof buf;
        const uint32_t rc = api.CSA_ReadAllWithLatch(h, &n, buf, latch);
        out = Bin(buf, n);
        return rc;
    };
    const Bytes nowLevels = B({0xA1, 0x2A, 0x03, 0x00, 0xA5, 0x01});
    Bytes latched;
    ASSERT_EQ(readLatched(0x100, latched), 0u);
    EXPECT_EQ(Hex(latched), Hex(nowLevels + B({0, 0, 0, 0, 0xA5, 0x01})));
    ASSERT_EQ(readLatched(1, latched), 0u);
    EXPECT_EQ(Hex(latched), Hex(nowLevels + B({0, 0, 0, 0, 0xA5, 0x01})));
    ASSERT_EQ(readLatched(0, latched), 0u);
    EXPECT_EQ(Hex(latched), Hex(nowLevels + Bytes(6, 0)));

    // Raw: the status word comes back with the payload; module errors are data.
    auto raw = [&](const Bytes &in, Bytes &out) {
        uint8_t buf[64];
        int32_t inSize = int32_t(in.size()), n = sizeof buf;
        const uint32_t rc = api.DEB_StrToStr(h, &inSize, reinterpret_cast<const uint8_t *>(in.data()), &n, buf);
        out = Bin(buf, n);
        return rc;
    };
    Bytes out;
    ASSERT_EQ(raw("RSta", out), 0u);
    ASSERT_EQ(out.size(), 45u);
    EXPECT_EQ(out.substr(0, 5), "R_OK" + B({40}));
    st = Decode(reinterpret_cast<const uint8_t *>(out.data()) + 5);
    EXPECT_EQ(st.module, k);
    EXPECT_EQ(Hex(st.direction), Hex(B({0xFF, 0xFF, 0x0F, 0, 0, 0})));
    EXPECT_EQ(st.latchEnable, 0x30);
    ASSERT_EQ(raw("Zzzz", out), 0u);
    EXPECT_EQ(Hex(out), Hex("_Err" + Le32(1)));

    // Network settings: each change shows in the status block; a refused
    // address is the module's code 3 and changes nothing.
    ASSERT_EQ(api.ChangeDeviceIP(h, "10.1.2.3"), 0u);
    ASSERT_EQ(api.ChangeSubnet(h, "255.255.0.0"), 0u);
    ASSERT_EQ(api.ChangeGateway(h, "10.1.0.1"), 0u);
    ASSERT_TRUE(ReadStatus(api, h, st));
    EXPECT_EQ(Hex(st.ip), Hex(B({10, 1, 2, 3})));
    EXPECT_EQ(Hex(st.subnet), Hex(B({255, 255, 0, 0})));
    EXPECT_EQ(Hex(st.gateway), Hex(B({10, 1, 0, 1})));
    ASSERT_EQ(api.ChangeNetworking(h, "172.16.0.9", "255.240.0.0", "0.0.0.0"), 0u);
    ASSERT_TRUE(ReadStatus(api, h, st));
    EXPECT_EQ(Hex(st.ip), Hex(B({172, 16, 0, 9})));
    EXPECT_EQ(Hex(st.subnet), Hex(B({255, 240, 0, 0})));
    EXPECT_EQ(Hex(st.gateway), Hex(B({0, 0, 0, 0})));

    const std::vector<std::pair<const char *, std::function<uint32_t()>>> refused = {
        {"loopback IP", [&] { return api.ChangeDeviceIP(h, "127.0.0.2"); }},
        {"multicast IP", [&] { return api.ChangeDeviceIP(h, "224.0.0.1"); }},
        {"mask with a hole", [&] { return api.ChangeSubnet(h, "255.0.255.0"); }},
        {"zero mask", [&] { return api.ChangeSubnet(h, "0.0.0.0"); }},
        {"gateway 0.x", [&] { return api.ChangeGateway(h, "0.1.2.3"); }},
        {"networking with a bad mask", [&] { return api.ChangeNetworking(h, "10.9.9.9", "255.0.255.0", "10.9.9.1"); }},
    };
    for (const auto &[what, call] : refused) {
        SCOPED_TRACE(what);
        vkr::os::SetLastErrorValue(0);
        EXPECT_EQ(call(), VKR_ERROR_BAD_NET_RESP);
        EXPECT_EQ(LastError(), 3u);
    }
    // A text that is no address never reaches the module.
    EXPECT_EQ(api.ChangeDeviceIP(h, "abc"), VKR_ERROR_INVALID_ADDRESS);
    ASSERT_TRUE(ReadStatus(api, h, st));
    EXPECT_EQ(Hex(st.ip), Hex(B({172, 16, 0, 9})));
    EXPECT_EQ(Hex(st.subnet), Hex(B({255, 240, 0, 0})));
    EXPECT_EQ(Hex(st.gateway), Hex(B({0, 0, 0, 0})));

    // Firmware: a good file is accepted and counted; a record whose own
    // checksum is wrong passes the library and is refused by the module.
    TempDir dir;
    const std::string good = dir.Write("good.hex", GoodFirmware());
    auto badLines = GoodFirmware();
    badLines[2] = HexRecord(0x0004, 0x00, B({0x55, 0xAA}), 1);
    const std::string bad = dir.Write("bad.hex", badLines);
    ASSERT_EQ(api.UploadFirmwareFile(h, good.c_str()), 0u);
    ASSERT_TRUE(ReadStatus(api, h, st));
    EXPECT_EQ(st.uploads, 1u);
    vkr::os::SetLastErrorValue(0);
    EXPECT_EQ(api.UploadFirmwareFile(h, bad.c_str()), VKR_ERROR_BAD_NET_RESP);
    EXPECT_EQ(LastError(), 35u);
    EXPECT_EQ(api.UploadFirmwareFile(h, dir.Path("missing.hex").c_str()), VKR_ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(ReadStatus(api, h, st));
    EXPECT_EQ(st.uploads, 1u);
    // "Zzzz", the six refused addresses and the bad upload.
    EXPECT_EQ(st.errors, 8u);
    EXPECT_EQ(st.connections, 1);

    EXPECT_EQ(api.Disconnect(h), 0u);
    EXPECT_TRUE(WaitConnections(s, module, 0));
    EXPECT_EQ(api.LogEnable(), 0u);
}

class SimEndToEnd : public ::testing::TestWithParam<Api> {};

TEST_P(SimEndToEnd, EveryCommandAgainstTheSimulator) {
    Options o;
    o.modules = {3};
    RunningSim sim(o);
    RunEveryCommand(GetParam(), sim, 3);
}

INSTANTIATE_TEST_SUITE_P(Names, SimEndToEnd, ::testing::Values(kPlain, kUnderscore, kStdcall),
                         [](const ::testing::TestParamInfo<Api> &i) { return std::string(i.param.label); });


// Replies in three-byte pieces a millisecond apart, each after two empty
// frames: the library reassembles and skips, and every result is the same.
TEST(SimEndToEndFaults, PiecesAndEmptyFramesChangeNoResult) {
    Options o = WithFaults({"zeros:count=2", "split:size=3,pause=1"}, {3});
    RunningSim sim(o);
    RunEveryCommand(kPlain, sim, 3);
}

// A reply held back past the handle's time-out is not lost: it waits in the
// handle and is taken, by order alone, as the next command's reply.
TEST(SimEndToEndFaults, LateReplyIsTakenByTheNextCommand) {
    RunningSim sim(WithFaults({"delay:ms=1000,command=RSta"}, {0}));
    VKR_HANDLE h = VKR_Connect(sim.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(h, 100), 0u);

    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    int32_t n = sizeof buf;
    EXPECT_EQ(VKR_GetStatus(h, &n, buf), VKR_ERROR_TIMEOUT);
    EXPECT_EQ(n, 64);  // the capacity, as passed
    EXPECT_EQ(Hex(Bin(buf, 4)), "EE EE EE EE");

    // The status reply arrives while no command runs.
    ASSERT_TRUE(WaitBytesArrived(h));
    ASSERT_EQ(VKR_SetTimeout(h, kReplyTimeoutMs), 0u);
    const uint8_t data[2] = {0x5A, 0xA5};
    n = 2;
    EXPECT_EQ(VKR_DIO_WriteAll(h, &n, data), VKR_ERROR_INVALID_DATA);  // "R_OK" where "W_OK" was due
    EXPECT_EQ(n, 0);
    // The write's own "W_OK" comes after the stale reply: the module did write ...
    ASSERT_TRUE(WaitBytesArrived(h));
    EXPECT_EQ(Hex(Bin(sim->At(0).Snap().outputs)), Hex(B({0x5A, 0xA5, 0, 0, 0, 0})));
    // ... and is the reply the next read gets.
    std::memset(buf, 0xEE, sizeof buf);
    n = 6;
    EXPECT_EQ(VKR_DIO_ReadAll(h, &n, buf), VKR_ERROR_INVALID_DATA);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(VKR_Disconnect(h), 0u);

    // A new handle starts in step.
    h = VKR_Connect(sim.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(h, kReplyTimeoutMs), 0u);
    n = 6;
    EXPECT_EQ(VKR_DIO_ReadAll(h, &n, buf), 0u);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(VKR_Disconnect(h), 0u);
}

// The module hangs up on the first request: the waiting command learns of
// it at its deadline, and from then on the handle is only good for closing.
TEST(SimEndToEndFaults, ClosedConnectionIsReportedAtTheDeadline) {
    constexpr int32_t kTimeout = 400;
    RunningSim sim(WithFaults({"close:after=1"}, {0}));
    VKR_HANDLE h = VKR_Connect(sim.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(h, kTimeout), 0u);

    uint8_t buf[6];
    int32_t n = sizeof buf;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VKR_DIO_ReadAll(h, &n, buf), VKR_ERROR_NOT_CONNECTED);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Nothing wakes the wait early; the clock is read in whole milliseconds.
    EXPECT_GE(waited, std::chrono::milliseconds(kTimeout - 20));
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(WaitConnections(*sim, 0, 0));

    n = sizeof buf;
    EXPECT_EQ(VKR_DIO_ReadAll(h, &n, buf), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(VKR_DIO_Write1(h, 0, 1), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(VKR_SetTimeout(h, kTimeout), VKR_ERROR_NOT_CONNECTED);
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    EXPECT_EQ(sim->At(0).Snap().requests, 0u);  // closed unanswered, never executed
}

// A module that refuses everything with code 77: every device command
// returns 58 with 77 as the last-error value, and nothing is executed; the
// raw command hands the error reply over as data.
TEST(SimEndToEndFaults, ModuleErrorCodeBecomesTheLastError) {
    RunningSim sim(WithFaults({"error:code=77"}, {0}));
    VKR_HANDLE h = VKR_Connect(sim.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(h, kReplyTimeoutMs), 0u);
    const Snapshot before = sim->At(0).Snap();

    TempDir dir;
    const std::string firmware = dir.Write("fw.hex", GoodFirmware());
    uint8_t buf[64];
    const uint8_t six[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, bits[1] = {0};
    struct Row {
        const char *what;
        std::function<uint32_t(int32_t &count)> call;
        bool hasCount;
    };
    const Row rows[] = {
        {"GetStatus", [&](int32_t &c) { return VKR_GetStatus(h, &c, buf); }, true},
        {"DIO_ReadAll", [&](int32_t &c) { return VKR_DIO_ReadAll(h, &c, buf); }, true},
        {"CSA_ReadAllWithLatch", [&](int32_t &c) { return VKR_CSA_ReadAllWithLatch(h, &c, buf, 1); }, true},
        {"DIO_Configure", [&](int32_t &c) { return VKR_DIO_Configure(h, &c, six, bits); }, true},
        {"DIO_WriteAll", [&](int32_t &c) { return VKR_DIO_WriteAll(h, &c, six); }, true},
        {"DIO_WriteMasked",
         [&](int32_t &c) {
             int32_t d = 6;
             const uint32_t rc = VKR_DIO_WriteMasked(h, &c, six, &d, six);
             EXPECT_EQ(d, 0);
             return rc;
         },
         true},
        {"DIO_Write1", [&](int32_t &) { return VKR_DIO_Write1(h, 3, 1); }, false},
        {"ChangeDeviceIP", [&](int32_t &) { return VKR_ChangeDeviceIP(h, "10.0.0.7"); }, false},
        {"ChangeSubnet", [&](int32_t &) { return VKR_ChangeSubnet(h, "255.0.0.0"); }, false},
        {"ChangeGateway", [&](int32_t &) { return VKR_ChangeGateway(h, "10.0.0.1"); }, false},
        {"ChangeNetworking", [&](int32_t &) { return VKR_ChangeNetworking(h, "10.0.0.7", "255.0.0.0", "10.0.0.1"); },
         false},
        // Last: each frame of the upload message gets an error reply of its
        // own; the first decides, the others are left in the handle.
        {"UploadFirmwareFile", [&](int32_t &) { return VKR_UploadFirmwareFile(h, firmware.c_str()); }, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int32_t count = 6;
        vkr::os::SetLastErrorValue(0);
        EXPECT_EQ(r.call(count), VKR_ERROR_BAD_NET_RESP);
        EXPECT_EQ(LastError(), 77u);
        if (r.hasCount) {
            EXPECT_EQ(count, 0);
        }
    }
    const Snapshot after = sim->At(0).Snap();
    EXPECT_EQ(Hex(Bin(after.direction)), Hex(Bin(before.direction)));
    EXPECT_EQ(Hex(Bin(after.outputs)), Hex(Bin(before.outputs)));
    EXPECT_EQ(after.ip, before.ip);
    EXPECT_EQ(after.subnet, before.subnet);
    EXPECT_EQ(after.gateway, before.gateway);
    EXPECT_EQ(after.uploads, 0u);
    EXPECT_EQ(VKR_Disconnect(h), 0u);

    // On a fresh handle, so no leftover error reply stands in front.
    h = VKR_Connect(sim.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(h, kReplyTimeoutMs), 0u);
    const int32_t inSize = 4;
    int32_t outSize = sizeof buf;
    EXPECT_EQ(VKR_DEB_StrToStr(h, &inSize, reinterpret_cast<const uint8_t *>("RADI"), &outSize, buf), 0u);
    EXPECT_EQ(Hex(Bin(buf, outSize)), Hex("_Err" + Le32(77)));
    EXPECT_EQ(VKR_Disconnect(h), 0u);
}

}  // namespace
