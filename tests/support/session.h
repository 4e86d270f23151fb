// One open handle on a fresh scripted module, and the pieces the command
// tables share: how the module answers, the invalid handles, and the check
// that a refused call left nothing on the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "platform/os.h"
#include "support/badmem.h"
#include "support/clock.h"
#include "support/peer.h"
#include "velkor.h"

namespace vkrtest {

// Rows that run into the deadline use the short time-out; rows that get a
// reply use the long one, which a loaded machine never reaches.
constexpr int kShortTimeoutMs = 200;
constexpr int kLongTimeoutMs = 10000;

class Session {
public:
    // `script` adds the module's steps before it starts accepting.
    template <class Script>
    explicit Session(Script script, int timeoutMs = kLongTimeoutMs) {
        script(peer_);
        peer_.Start();
        h_ = VKR_Connect(peer_.Ip().c_str(), 0);
        connectError_ = vkr::os::LastErrorValue();
        if (h_) VKR_SetTimeout(h_, timeoutMs);
    }
    ~Session() {
        if (h_) VKR_Disconnect(h_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    VKR_HANDLE h() const { return h_; }
    ScriptedPeer &peer() { return peer_; }
    // Checked with ASSERT_TRUE(s.Ready()); says what went wrong.
    ::testing::AssertionResult Ready() const {
        if (!peer_.Listening()) return ::testing::AssertionFailure() << "module cannot listen on " << peer_.Ip();
        if (!h_) return ::testing::AssertionFailure() << "VKR_Connect to " << peer_.Ip() << " failed: " << connectError_;
        return ::testing::AssertionSuccess();
    }

    // Waits until the library has seen the module close the connection.
    bool WaitNotConnected(int timeoutMs = 10000) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (VKR_SetTimeout(h_, kLongTimeoutMs) != VKR_ERROR_NOT_CONNECTED) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    ScriptedPeer peer_;
    VKR_HANDLE h_ = nullptr;
    uint32_t connectError_ = 0;
};

// How the module answers the request under test.
struct Answer {
    enum Kind { Reply, Silent, Drop };
    Kind kind;
    Bytes reply;  // Reply only
};
inline Answer Replies(const Bytes &reply) { return {Answer::Reply, reply}; }
inline Answer StaysSilent() { return {Answer::Silent, {}}; }
inline Answer Drops() { return {Answer::Drop, {}}; }

// A frame the module sends right behind a reply that the library rejects as
// unexpected: the library must throw it away with the rest of its receive
// buffer, so the next command gets its own reply instead of this one.
inline Bytes Leftover() { return Frame("_Err" + B({0x77})); }

// Script for one request of `requestLen` bytes answered as `a`; unless the
// module drops the connection, a second identical request gets `followUp`.
inline void AnswerThenFollowUp(ScriptedPeer &p, std::size_t requestLen, const Answer &a, const Bytes &followUp) {
    p.AwaitBytes(requestLen);
    switch (a.kind) {
    case Answer::Reply:
        p.Send(a.reply);
        break;
    case Answer::Silent:
        break;
    case Answer::Drop:
        p.Close();
        return;
    }
    p.Reply(2 * requestLen, followUp);
}

// A dropped connection is reported at the deadline only if the reader has
// seen the hang-up by then: on a loaded machine that can take longer than the
// short time-out a silent module needs.
constexpr int kDropTimeoutMs = 1000;

inline int TimeoutFor(const Answer &a) {
    switch (a.kind) {
    case Answer::Reply: return kLongTimeoutMs;
    case Answer::Drop: return kDropTimeoutMs;
    default: return kShortTimeoutMs;
    }
}

// Test name of a (command, case) pair of rows.
struct PairName {
    template <class Info>
    std::string operator()(const Info &info) const {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    }
};

// One command call and the exact request it must put on the wire.
struct RequestRow {
    const char *name;
    std::function<uint32_t(VKR_HANDLE)> call;
    Bytes request;
};
inline void PrintTo(const RequestRow &r, std::ostream *os) { *os << r.name; }

// A module that answers exactly one status read.
inline void AnswersOneStatusRead(ScriptedPeer &p) { p.Reply(5, Frame("R_OK" + B({0}))); }

// After a refused call: the next command's request must be the first thing
// the module ever received.
inline void ExpectNothingSent(Session &s) {
    int32_t size = 4;
    uint8_t buf[4];
    EXPECT_EQ(VKR_GetStatus(s.h(), &size, buf), 0u);
    EXPECT_EQ(Hex(s.peer().Received()), Hex(B({4, 'R', 'S', 't', 'a'})));
}

// Handles that must fail the handle test: null, memory that holds no handle,
// memory that cannot be read.
struct BadHandles {
    alignas(16) uint8_t zeros[256] = {};
    Pages noAccess{1, Pages::NoAccess};
    VKR_HANDLE list[3] = {nullptr, reinterpret_cast<VKR_HANDLE>(zeros), reinterpret_cast<VKR_HANDLE>(noAccess.data())};
};

// The last bytes of a readable page, directly followed by an unreadable one.
class EdgeOfReadable {
public:
    EdgeOfReadable() : pages_(2, Pages::ReadWrite) { pages_.Protect(Pages::NoAccess, 1); }
    // Places `bytes` so that they end exactly where the readable memory ends.
    uint8_t *Put(const Bytes &bytes) {
        uint8_t *at = pages_.data() + Pages::PageSize() - bytes.size();
        std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    uint8_t *End() const { return pages_.data() + Pages::PageSize(); }

private:
    Pages pages_;
};

}  // namespace vkrtest
