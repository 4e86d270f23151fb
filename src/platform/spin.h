// A lock of one flag for the library's process-wide lists (parked workers,
// device slabs): held for a few instructions, never across a system call, and
// plain memory, so a forked child can simply clear it.
#pragma once

#include <atomic>
#include <thread>

namespace vkr::os {

class SpinHold {
public:
    explicit SpinHold(std::atomic_flag &f) : f_(f) {
        while (f_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~SpinHold() { f_.clear(std::memory_order_release); }
    SpinHold(const SpinHold &) = delete;
    SpinHold &operator=(const SpinHold &) = delete;

private:
    std::atomic_flag &f_;
};

}  // namespace vkr::os
