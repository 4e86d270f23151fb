// One connection to a module through the library's public API, and the
// route -v gives it through an in-process tap.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "failure.h"
#include "globals.h"

namespace velkor::cli {

// -v: connections go to `address` (an in-process tap) instead of the host
// named; empty: straight to the host. Before each, `prepare` has the tap
// connect to the module on the port index by the deadline, so that -v never
// changes a result: Ready, the client connects to the tap; Failed (refused,
// unreachable), the client connects to the module itself and the library
// reports the failure as it would without -v; TimedOut, Stopped, the
// connect fails as it would have at that point.
enum class Upstream { Ready, Failed, TimedOut, Stopped };
using PrepareUpstream = std::function<Upstream(int portIndex, std::chrono::steady_clock::time_point deadline)>;
void RouteThrough(const std::string &address, PrepareUpstream prepare);

// The dotted address of a host name (the text itself when it is one);
// throws Failure 1203 "cannot resolve".
std::string Resolve(const std::string &host);

// One connection to a module, closed by the destructor.
class Device {
public:
    // Resolves the host, connects within the connect time-out and sets the
    // reply time-out; throws Failure.
    explicit Device(const Globals &g);
    Device(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs, int retries = 0);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    VKR_HANDLE Handle() const { return h_.load(); }
    int TimeoutMs() const { return timeoutMs_; }
    // "127.0.0.1 port N": where the module is.
    std::string Where() const;
    // Ends the connection from another thread: a call waiting on it returns
    // at once, and the handle is not used again.
    void Interrupt();
    // Throws Failure for a nonzero result; waitMs is what the message
    // names for a time-out (twice the time-out for an upload).
    void Check(uint32_t result, int waitMs = -1) const { Check(Capture(result), waitMs); }
    void Check(Result r, int waitMs = -1) const;
    Failure MakeFailure(Result r, int waitMs = -1) const;

private:
    void Open(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs);
    void OpenRetrying(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs, int retries);
    std::atomic<VKR_HANDLE> h_{nullptr};
    std::string host_;
    int portIndex_ = 0;
    int timeoutMs_ = 0;
};

}  // namespace velkor::cli
