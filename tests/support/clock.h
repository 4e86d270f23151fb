// Measuring waits in the tests: lower bounds only, with room for coarse
// tick counters (about 16 ms on Windows).
#pragma once

#include <chrono>

namespace vkrtest {

using Clock = std::chrono::steady_clock;

constexpr int kTickSlackMs = 40;

inline long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Measures a call in milliseconds.
template <class F>
long long TimedMs(F &&f) {
    const auto t0 = Clock::now();
    f();
    return MsSince(t0);
}

}  // namespace vkrtest
