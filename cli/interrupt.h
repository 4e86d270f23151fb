// Ctrl+C and SIGTERM while a command waits. A StopSignals object makes them
// a request to stop instead of the end of the process; whatever waits sees
// the request at once: WaitForStop returns, and each Interrupter runs its
// interrupt, which cuts a blocked library call short (Device::Interrupt ends
// the connection the call waits on).
#pragma once

#include <chrono>
#include <functional>

namespace velkor::cli {

// Takes Ctrl+C and SIGTERM (on Windows the console's Ctrl+C and Ctrl+Break)
// while it lives; the handling before it comes back at its end.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
};

// Whether a stop was asked for; it stays asked.
bool StopRequested();
// What asked: "Ctrl+C", "SIGTERM" or "Ctrl+Break".
const char *StopName();
// Sleeps until `deadline` or a stop; true: a stop.
bool WaitForStop(std::chrono::steady_clock::time_point deadline);
// Sleeps until a stop.
void WaitForStop();

// While it lives, a stop runs `interrupt` once, on another thread, or here at
// once when the stop came before. `interrupt` must make the blocked call
// return; the destructor waits for an interrupt under way, so the thread
// that destroys it must not hold what `interrupt` takes.
class Interrupter {
public:
    explicit Interrupter(std::function<void()> interrupt);
    ~Interrupter();
    Interrupter(const Interrupter &) = delete;
    Interrupter &operator=(const Interrupter &) = delete;
    // Whether `interrupt` ran.
    bool Fired() const;

private:
    friend struct StopState;
    std::function<void()> interrupt_;
    bool fired_ = false;    // under the stop state's lock
    bool running_ = false;  // likewise
};

}  // namespace velkor::cli
