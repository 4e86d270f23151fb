// Reads a module's state over its own protocol, for the device-model tests:
// the status block, the input levels and the latched bits, decoded.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "sim_client.h"

namespace simtest {

using Six = std::array<uint8_t, 6>;

inline Bytes SixBytes(const Six &s) { return Bytes(reinterpret_cast<const char *>(s.data()), s.size()); }

inline uint32_t LoadLe32(const Bytes &b, std::size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The 40-byte block of an "RSta" reply.
struct Status {
    Bytes raw;
    uint8_t Layout() const { return uint8_t(raw[0]); }
    uint8_t FwMajor() const { return uint8_t(raw[1]); }
    uint8_t FwMinor() const { return uint8_t(raw[2]); }
    uint8_t Index() const { return uint8_t(raw[3]); }
    Bytes Ip() const { return raw.substr(4, 4); }
    Bytes Subnet() const { return raw.substr(8, 4); }
    Bytes Gateway() const { return raw.substr(12, 4); }
    uint32_t Uptime() const { return LoadLe32(raw, 16); }
    uint32_t Requests() const { return LoadLe32(raw, 20); }
    uint32_t Errors() const { return LoadLe32(raw, 24); }
    uint32_t Uploads() const { return LoadLe32(raw, 28); }
    uint8_t Connections() const { return uint8_t(raw[32]); }
    Bytes Directions() const { return raw.substr(33, 6); }
    uint8_t LatchEnable() const { return uint8_t(raw[39]); }
};

// The reply frame to `content`, or a text that no reply equals.
inline Bytes Reply(Client &c, const Bytes &content) { return c.Exchange(content).value_or("(no reply)"); }
inline Bytes NextFrame(Client &c, int timeoutMs = 5000) { return c.ReadFrame(timeoutMs).value_or("(no reply)"); }

// "R_OK" + count + data: the data, after checking the frame around it.
inline Bytes ReadData(Client &c, const Bytes &request, std::size_t count) {
    const auto r = c.Exchange(request);
    if (!r) {
        ADD_FAILURE() << "no reply to " << Hex(request);
        return Bytes(count, '\0');
    }
    const Bytes head = Bytes(1, char(5 + count)) + "R_OK" + Bytes(1, char(count));
    if (r->size() != 6 + count || r->compare(0, 6, head) != 0) {
        ADD_FAILURE() << "reply to " << Hex(request) << " is " << Hex(*r);
        return Bytes(count, '\0');
    }
    return r->substr(6);
}

inline Status ReadStatus(Client &c) { return Status{ReadData(c, "RSta", 40)}; }
inline Bytes ReadLevels(Client &c) { return ReadData(c, "RADI", 6); }
// Six levels, then six latched bytes.
inline Bytes ReadLatched(Client &c, uint8_t latch) { return ReadData(c, "RAWL" + B({1, latch}), 12); }

// Polls `done` until it holds or `timeoutMs` have passed.
inline bool WaitUntil(const std::function<bool()> &done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::yield();
    }
    return done();
}

}  // namespace simtest
