// The connection handle through the exported functions: VKR_Connect and its
// port choice and failures, the validity test every handle-taking function
// applies, VKR_SetTimeout, VKR_Disconnect and what a connection leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "device/handle.h"
#include "platform/os.h"
#include "support/badmem.h"
#include "support/peer.h"
#include "support/proc_counts.h"
#include "support/raw_peer.h"
#include "velkor.h"

using namespace vkrtest;
using vkr::TVClientSock;

namespace {

constexpr uint32_t kUnrelatedError = 0xBEEF;

TVClientSock *Dev(VKR_HANDLE h) { return reinterpret_cast<TVClientSock *>(h); }
VKR_HANDLE AsHandle(void *p) { return static_cast<VKR_HANDLE>(p); }

// VKR_Connect with the last-error value it leaves, read before anything else
// can change it.
struct ConnectResult {
    VKR_HANDLE handle;
    uint32_t lastError;
};
ConnectResult Connect(const char *address, uint32_t portIndex) {
    vkr::os::SetLastErrorValue(kUnrelatedError);
    VKR_HANDLE h = VKR_Connect(address, portIndex);
    const uint32_t err = vkr::os::LastErrorValue();
    return {h, err};
}

}  // namespace

// Only the low four bits of PortIndex count: the port is 51936 + (index & 15).
// Each peer has an address of its own, so a connection on any other port
// finds nothing listening. Success clears the last-error value.
TEST(Connect, PortIndexChoosesTheModulePort) {
    struct Case {
        uint32_t index;
        uint16_t port;
    };
    const Case cases[] = {{0, 51936}, {15, 51951}, {16, 51936}, {0x10005, 51941}};
    for (const Case &c : cases) {
        SCOPED_TRACE("PortIndex " + std::to_string(c.index));
        ScriptedPeer peer(c.port);
        ASSERT_TRUE(peer.Listening());
        peer.Start();
        const ConnectResult r = Connect(peer.Ip().c_str(), c.index);
        ASSERT_NE(r.handle, nullptr) << "last-error " << r.lastError;
        EXPECT_EQ(r.lastError, 0u);
        EXPECT_TRUE(peer.WaitConnections(1));
        EXPECT_EQ(Dev(r.handle)->Timeout, 2000u);
        EXPECT_EQ(VKR_Disconnect(r.handle), 0u);
        EXPECT_TRUE(peer.WaitClientClosed());
    }
}

TEST(Connect, FailureGivesNullAndTheReasonAsLastError) {
    Pages unreadable(1, Pages::NoAccess);
    // Text with no terminator before an unreadable page.
    Pages runsOff(2, Pages::ReadWrite);
    std::memset(runsOff.data(), '1', Pages::PageSize());
    runsOff.Protect(Pages::NoAccess, 1);
    const std::string silent = NextLoopback();

    struct Case {
        const char *name;
        const char *address;
        uint32_t lastError;
    };
    const Case cases[] = {
        {"nothing listens", silent.c_str(), VKR_ERROR_NO_NET_OR_BAD_PATH},
        {"name does not resolve", "no-such-host.invalid", VKR_ERROR_NO_NET_OR_BAD_PATH},
        {"address unreadable", reinterpret_cast<const char *>(unreadable.data()), VKR_ERROR_NOACCESS},
        {"address runs into an unreadable page", reinterpret_cast<const char *>(runsOff.data()),
         VKR_ERROR_NOACCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectResult r = Connect(c.address, 0);
        EXPECT_EQ(r.handle, nullptr);
        EXPECT_EQ(r.lastError, c.lastError);
    }
}

// Every function that takes a handle refuses one that is null, unreadable,
// or whose tags are not both right, with 6 and without a fault; the count
// out-parameters that the function clears on refusal are 0, the others and
// all buffers are untouched.
TEST(Handle, InvalidHandlesAreRefusedByEveryFunction) {
    struct Outs {
        int32_t a = 7;
        int32_t b = 9;
        uint8_t buf[16];
        Outs() { std::memset(buf, 0xAA, sizeof buf); }
    };
    static const uint8_t kIn[16] = {'R', 'S', 't', 'a', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Call {
        const char *name;
        uint32_t (*fn)(VKR_HANDLE, Outs &);
        bool clearsA, clearsB;
    };
    const Call calls[] = {
        {"Disconnect", [](VKR_HANDLE h, Outs &) { return VKR_Disconnect(h); }, false, false},
        {"SetTimeout", [](VKR_HANDLE h, Outs &) { return VKR_SetTimeout(h, 100); }, false, false},
        {"ChangeDeviceIP", [](VKR_HANDLE h, Outs &) { return VKR_ChangeDeviceIP(h, "10.0.0.2"); }, false, false},
        {"ChangeSubnet", [](VKR_HANDLE h, Outs &) { return VKR_ChangeSubnet(h, "255.255.0.0"); }, false, false},
        {"ChangeGateway", [](VKR_HANDLE h, Outs &) { return VKR_ChangeGateway(h, "10.0.0.1"); }, false, false},
        {"ChangeNetworking",
         [](VKR_HANDLE h, Outs &) { return VKR_ChangeNetworking(h, "10.0.0.2", "255.255.0.0", "10.0.0.1"); }, false,
         false},
        {"GetStatus", [](VKR_HANDLE h, Outs &o) { return VKR_GetStatus(h, &o.a, o.buf); }, true, false},
        {"DIO_WriteAll", [](VKR_HANDLE h, Outs &o) { return VKR_DIO_WriteAll(h, &o.a, kIn); }, true, false},
        {"DIO_ReadAll", [](VKR_HANDLE h, Outs &o) { return VKR_DIO_ReadAll(h, &o.a, o.buf); }, true, false},
        {"DEB_StrToStr", [](VKR_HANDLE h, Outs &o) { return VKR_DEB_StrToStr(h, &o.b, kIn, &o.a, o.buf); }, true,
         false},
        {"UploadFirmwareFile", [](VKR_HANDLE h, Outs &) { return VKR_UploadFirmwareFile(h, "no-such-file.hex"); },
         false, false},
        {"DIO_Configure", [](VKR_HANDLE h, Outs &o) { return VKR_DIO_Configure(h, &o.a, kIn, kIn + 8); }, true,
         false},
        {"DIO_Write1", [](VKR_HANDLE h, Outs &) { return VKR_DIO_Write1(h, 3, 1); }, false, false},
        {"DIO_WriteMasked", [](VKR_HANDLE h, Outs &o) { return VKR_DIO_WriteMasked(h, &o.a, kIn, &o.b, kIn + 8); },
         true, true},
        {"CSA_ReadAllWithLatch",
         [](VKR_HANDLE h, Outs &o) { return VKR_CSA_ReadAllWithLatch(h, &o.a, o.buf, 1); }, true, false},
    };

    // Stack bytes that happen to be there.
    unsigned char junk[64];
    uint32_t x = 0x12345u;
    for (auto &c : junk) c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
    Pages unreadable(1, Pages::NoAccess);
    Pages freed(1, Pages::ReadWrite);
    freed.Free();
    // Real objects as a released handle leaves them, or with one tag wrong.
    auto zeroTags = std::make_unique<TVClientSock>();
    auto onlyFirst = std::make_unique<TVClientSock>();
    onlyFirst->ProCheck = vkr::kProCheckTag;
    auto onlySecond = std::make_unique<TVClientSock>();
    onlySecond->PubCheck = vkr::kPubCheckTag;
    auto swapped = std::make_unique<TVClientSock>();
    swapped->ProCheck = vkr::kPubCheckTag;
    swapped->PubCheck = vkr::kProCheckTag;
    // The first tag right and readable, the second on an unreadable page.
    const std::size_t secondTagAt = reinterpret_cast<const char *>(&zeroTags->PubCheck) -
                                    reinterpret_cast<const char *>(zeroTags.get());
    Pages straddle(2, Pages::ReadWrite);
    uint8_t *straddling = straddle.data() + Pages::PageSize() - 8;
    ASSERT_GE(secondTagAt, 8u);
    std::memcpy(straddling, &vkr::kProCheckTag, sizeof vkr::kProCheckTag);
    straddle.Protect(Pages::NoAccess, 1);

    struct Kind {
        const char *name;
        VKR_HANDLE h;
    };
    const Kind kinds[] = {
        {"null", nullptr},
        {"stack bytes", AsHandle(junk)},
        {"unreadable page", AsHandle(unreadable.data())},
        {"freed page", AsHandle(freed.data())},
        {"tags zero", AsHandle(zeroTags.get())},
        {"second tag zero", AsHandle(onlyFirst.get())},
        {"first tag zero", AsHandle(onlySecond.get())},
        {"tags swapped", AsHandle(swapped.get())},
        {"second tag unreadable", AsHandle(straddling)},
    };
    for (const Kind &k : kinds) {
        for (const Call &c : calls) {
            SCOPED_TRACE(std::string(k.name) + " handle, VKR_" + c.name);
            Outs o;
            EXPECT_EQ(c.fn(k.h, o), VKR_ERROR_INVALID_HANDLE);
            EXPECT_EQ(o.a, c.clearsA ? 0 : 7);
            EXPECT_EQ(o.b, c.clearsB ? 0 : 9);
            for (uint8_t byte : o.buf) ASSERT_EQ(byte, 0xAA);
        }
    }
    // Refused objects were not released: they are still whole.
    EXPECT_EQ(onlyFirst->ProCheck, vkr::kProCheckTag);
    EXPECT_NE(zeroTags->ClientSock, nullptr);
}

// The time-out is checked after the handle and the connection and changes
// only when accepted.
TEST(Handle, SetTimeoutAcceptsOnlyPositiveValues) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Start();
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Dev(h)->Timeout, 2000u);

    struct Step {
        int32_t value;
        uint32_t result;
        uint32_t timeoutAfter;
    };
    const Step steps[] = {
        {0, VKR_ERROR_BAD_LENGTH, 2000},
        {-1, VKR_ERROR_BAD_LENGTH, 2000},
        {std::numeric_limits<int32_t>::min(), VKR_ERROR_BAD_LENGTH, 2000},
        {1, 0, 1},
        {-5, VKR_ERROR_BAD_LENGTH, 1},
        {std::numeric_limits<int32_t>::max(), 0, 0x7FFFFFFFu},
        {250, 0, 250},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE("VKR_SetTimeout(" + std::to_string(s.value) + ")");
        EXPECT_EQ(VKR_SetTimeout(h, s.value), s.result);
        EXPECT_EQ(Dev(h)->Timeout, s.timeoutAfter);
    }
    EXPECT_EQ(VKR_Disconnect(h), 0u);
}

// After the module has dropped the connection the handle stays valid:
// VKR_SetTimeout reports 2250 whatever the value and keeps the time-out,
// and VKR_Disconnect releases everything.
TEST(Handle, DroppedConnectionRefusesTimeoutAndStillDisconnects) {
    RawPeer peer;
    ASSERT_TRUE(peer.Listening());
    ProcCounts before;
    // The first round also lets the system set up whatever it creates on
    // first use; the second must end where it started.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 1) {
            before = CountProcess();
            ASSERT_GT(before.handles, 0);
            ASSERT_GT(before.threads, 0);
        }
        VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(peer.Accept());
        ASSERT_EQ(VKR_SetTimeout(h, 777), 0u);
        peer.Close();
        ASSERT_TRUE(WaitUntil([&] { return !Dev(h)->ClientSock->bConnected; }));
        for (int32_t value : {500, 1, 0, -1}) {
            EXPECT_EQ(VKR_SetTimeout(h, value), VKR_ERROR_NOT_CONNECTED) << value;
            EXPECT_EQ(Dev(h)->Timeout, 777u);
        }
        EXPECT_EQ(VKR_Disconnect(h), 0u);
    }
    ProcCounts now;
    EXPECT_TRUE(WaitUntil([&] {
        now = CountProcess();
        return now.handles <= before.handles && now.threads <= before.threads;
    })) << "handles " << now.handles << " (before " << before.handles << "), threads " << now.threads
        << " (before " << before.threads << ")";
}

TEST(Handle, LogEnableSucceedsAtAnyTime) {
    EXPECT_EQ(VKR_LogEnable(), 0u);
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    peer.Start();
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(VKR_LogEnable(), 0u);
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    EXPECT_EQ(VKR_LogEnable(), 0u);
}

// Connecting and disconnecting over and over, with failed attempts in
// between, leaves no thread, socket or other system handle behind. The peer
// runs on this thread, so whatever the process holds beyond the baseline
// belongs to the connections.
TEST(Handle, ConnectDisconnectCyclesLeaveNothingBehind) {
    const int cycles = 1000;
    RawPeer peer;
    ASSERT_TRUE(peer.Listening());
    const std::string silent = NextLoopback();

    auto cycle = [&](int n) {
        VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
        ASSERT_NE(h, nullptr) << "cycle " << n;
        ASSERT_TRUE(peer.Accept()) << "cycle " << n;
        ASSERT_EQ(VKR_Disconnect(h), 0u) << "cycle " << n;
        ASSERT_TRUE(peer.WaitEnd()) << "cycle " << n;
        peer.Close();
        if (n % 10 == 0) ASSERT_EQ(VKR_Connect(silent.c_str(), 0), nullptr) << "cycle " << n;
    };
    cycle(0);
    if (HasFatalFailure()) return;
    const ProcCounts before = CountProcess();
    ASSERT_GT(before.handles, 0);
    ASSERT_GT(before.threads, 0);
    for (int n = 1; n <= cycles; ++n) {
        cycle(n);
        if (HasFatalFailure()) return;
    }
    // The system may list a joined thread for a moment longer.
    ProcCounts now;
    EXPECT_TRUE(WaitUntil([&] {
        now = CountProcess();
        return now.handles <= before.handles && now.threads <= before.threads;
    })) << "after " << cycles << " cycles: handles " << now.handles << " (before " << before.handles
        << "), threads " << now.threads << " (before " << before.threads << ")";
}
