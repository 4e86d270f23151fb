// Several threads issuing commands on one handle. The library does not
// serialise them, so replies go to whichever call takes them first; what it
// does promise is that the handle's receive state is never touched by two
// threads at once: no crash, no result a function may not return, no count
// past its capacity, no byte written outside the caller's buffer (and, under
// ThreadSanitizer, no race reported).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.h"
#include "support/raw_peer.h"
#include "velkor.h"

using namespace vkrtest;

namespace {

// Short, so that the waits a mixed-up exchange causes (a call whose reply
// another call threw away with its unexpected one) end soon.
constexpr uint32_t kSharedTimeoutMs = 200;
constexpr int kCallsPerThread = 600;
constexpr int32_t kCapacity = 8;
constexpr uint8_t kFence = 0xA5;

// Answers every request frame it reads by its command code, varying how the
// reply travels: now and then split over two sends, behind a zero-length
// frame, or replaced by the module's error status. Ends when the client
// hangs up.
void RunModule(RawPeer &peer) {
    if (!peer.Accept()) return;
    Bytes len, body;
    for (unsigned n = 0; peer.Read(1, len) && len[0] != 0 && peer.Read(static_cast<uint8_t>(len[0]), body); ++n) {
        const std::string code = body.substr(0, 4);
        Bytes reply;
        if (n % 7 == 6) reply = Frame("_Err" + B({0x2A}));
        else if (code == "RSta") reply = Frame("R_OK" + B({2, 0x11, 0x22}));
        else if (code == "RADI") reply = Frame("R_OK" + B({6, 1, 2, 3, 4, 5, 6}));
        else if (code == "WADO") reply = Frame("W_OK" + B({static_cast<int>(body.size() - 4)}));
        else reply = Frame(body);  // the raw pass-through: echoed
        if (n % 5 == 4) reply = B({0}) + reply;
        const bool ok = n % 3 == 2 ? peer.Send(reply.substr(0, 2)) && peer.Send(reply.substr(2)) : peer.Send(reply);
        if (!ok) return;
    }
}

struct Findings {
    std::mutex mu;
    int count = 0;
    std::string first;
    void Add(const std::string &what) {
        std::lock_guard<std::mutex> lock(mu);
        if (count++ == 0) first = what;
    }
};

bool OneOf(uint32_t r, std::initializer_list<uint32_t> allowed) {
    for (uint32_t a : allowed)
        if (r == a) return true;
    return false;
}

// One call of a mix of reads, a write and the raw pass-through, checked
// against what that function may return and leave in its outputs.
void MixedCall(VKR_HANDLE h, int i, Findings &f) {
    uint8_t buf[kCapacity + 8];
    std::memset(buf, kFence, sizeof buf);
    int32_t count = kCapacity;
    const char *name;
    uint32_t r;
    bool raw = false, write = false;
    static const uint8_t kData[3] = {0xAA, 0x55, 0x0F};
    switch (i % 8) {
    case 0: case 3: case 6:
        name = "GetStatus";
        r = VKR_GetStatus(h, &count, buf);
        break;
    case 1: case 4: case 7:
        name = "DIO_ReadAll";
        r = VKR_DIO_ReadAll(h, &count, buf);
        break;
    case 2:
        name = "DIO_WriteAll";
        write = true;
        count = 3;
        r = VKR_DIO_WriteAll(h, &count, kData);
        break;
    default: {
        name = "DEB_StrToStr";
        raw = true;
        const int32_t inSize = 5;
        const uint8_t in[5] = {'P', 'i', 'n', 'g', static_cast<uint8_t>(i)};
        r = VKR_DEB_StrToStr(h, &inSize, in, &count, buf);
        break;
    }
    }
    std::ostringstream why;
    // A reply taken by the wrong call: 0 with its data, 13 when its status is
    // not the expected one, 58 for the module's error; a call whose reply
    // another call threw away runs into its deadline.
    const bool resultOk = raw ? OneOf(r, {0, VKR_ERROR_TIMEOUT})
                              : OneOf(r, {0, VKR_ERROR_INVALID_DATA, VKR_ERROR_BAD_NET_RESP, VKR_ERROR_TIMEOUT});
    if (!resultOk) why << name << " returned " << r;
    const int32_t limit = write ? 255 : kCapacity;
    const int32_t entry = write ? 3 : kCapacity;
    if (count < 0 || count > limit) why << name << " left the count at " << count;
    if (r == VKR_ERROR_TIMEOUT && count != entry) why << name << " timed out with the count changed to " << count;
    if ((r == VKR_ERROR_INVALID_DATA || r == VKR_ERROR_BAD_NET_RESP) && count != 0)
        why << name << " failed with " << r << " and the count " << count;
    for (int32_t k = kCapacity; k < static_cast<int32_t>(sizeof buf); ++k)
        if (buf[k] != kFence) {
            why << name << " wrote past the capacity at " << k;
            break;
        }
    if (!why.str().empty()) f.Add(why.str());
}

class SharedHandle : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(SharedHandle, MixesRepliesButNeverCorruptsTheHandle) {
    const int threads = GetParam();
    RawPeer peer;
    ASSERT_TRUE(peer.Listening());
    std::thread module([&] { RunModule(peer); });
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    if (!h) {
        module.join();  // its accept times out
        FAIL() << "VKR_Connect to " << peer.Ip() << " failed";
    }
    ASSERT_EQ(VKR_SetTimeout(h, kSharedTimeoutMs), 0u);

    Findings f;
    std::atomic<int> successes{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kCallsPerThread; ++i) {
                MixedCall(h, t * 3 + i, f);
            }
            successes.fetch_add(1);
        });
    go = true;
    for (auto &c : callers) c.join();
    EXPECT_EQ(successes.load(), threads);
    EXPECT_EQ(f.count, 0) << "first: " << f.first;

    // The handle still works for one thread on its own once the others are
    // done: a read gets a reply (a late one from the mix-up, or its own).
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        int32_t count = kCapacity;
        uint8_t buf[kCapacity];
        const uint32_t r = VKR_DIO_ReadAll(h, &count, buf);
        answered = r == 0 || r == VKR_ERROR_INVALID_DATA || r == VKR_ERROR_BAD_NET_RESP;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    module.join();
}

INSTANTIATE_TEST_SUITE_P(Threads, SharedHandle, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int> &info) { return std::to_string(info.param); });
