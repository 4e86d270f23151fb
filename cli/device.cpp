/*
 * Opens and owns one connection to a module. The host is resolved (or the -v tap is asked to
 * prepare an upstream first), then the library connect runs on a detached thread so the caller's
 * wait can end at a deadline or on a stop request; OpenRetrying wraps this for modules that are
 * still booting. The handle sits in an atomic so Interrupt, from any thread, disconnects it once.
 * Check and MakeFailure turn result codes into Failure messages that name this module and the
 * time-out.
 */
#include "device.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "args.h"
#include "format.h"
#include "interrupt.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace velkor::cli {

namespace {

// connected=false lets callers tell a failure before any connection from one on a live connection.
Failure Unconnected(uint32_t code, uint32_t moduleCode, const std::string &message) {
    Failure f(code, moduleCode, message);
    f.connected = false;
    return f;
}

// A connection attempt on a thread of its own, so that the client can stop
// waiting for it; a handle that arrives after that is disconnected there.
struct PendingConnect {
    std::mutex mu;
    std::condition_variable cv;
    // Under mu, exactly one side owns the handle: the waiter takes it when done is set, and the
    // connect thread disconnects it itself when abandoned is set first.
    bool done = false, abandoned = false;
    VKR_HANDLE handle = nullptr;
    uint32_t error = 0;
};

// Attempts still running, abandoned ones included: each holds a thread, so
// their number is bounded.
constexpr int kMaxConnecting = 128;
// gConnecting counts connect threads still running, abandoned ones included; Open waits until it
// is below kMaxConnecting before starting another.
std::mutex gConnectingMu;
std::condition_variable gConnectingCv;
int gConnecting = 0;

// Empty means every Open goes straight to the resolved host.
std::string gRoute;  // -v: the in-process tap's address
PrepareUpstream gPrepare;

}  // namespace

// Sets the route for every later Open in the process; an empty address restores direct connects.
void RouteThrough(const std::string &address, PrepareUpstream prepare) {
    gRoute = address;
    gPrepare = std::move(prepare);
}

// Literal addresses pass straight through. Names are looked up once per process under a mutex and
// cached, so retries do not repeat the lookup. Only the first IPv4 result is kept.
std::string Resolve(const std::string &host) {
    if (IsAddress(host)) return host;
    static std::mutex mu;
    static std::map<std::string, std::string> known;
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = known.find(host); it != known.end()) return it->second;
#ifdef _WIN32
    // Winsock must be started before getaddrinfo works; the static initialiser does it once.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    // The message contains "cannot resolve", which OpenRetrying searches for so that it does not
    // retry.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        throw Unconnected(VKR_ERROR_NO_NET_OR_BAD_PATH, 0,
                      fmt::format("{} ({}): cannot resolve \"{}\" to an IPv4 address",
                                  vkr_result_name(VKR_ERROR_NO_NET_OR_BAD_PATH), VKR_ERROR_NO_NET_OR_BAD_PATH, host));
    // The AF_INET hint makes the entry a sockaddr_in; sin_addr is in network order, so its bytes
    // come out in dotted order.
    const auto *in = reinterpret_cast<const sockaddr_in *>(list->ai_addr);
    const auto *b = reinterpret_cast<const uint8_t *>(&in->sin_addr);
    const std::string dotted = Dotted(b);
    freeaddrinfo(list);
    return known[host] = dotted;
}

// A connect time-out of 0 falls back to the reply time-out: timeoutMs 2000 with connectTimeoutMs 0
// connects within 2000 ms.
Device::Device(const Globals &g)
    : Device(g.host, g.portIndex, g.timeoutMs, g.connectTimeoutMs > 0 ? g.connectTimeoutMs : g.timeoutMs,
             g.retries) {}

Device::Device(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs, int retries)
    : host_(host), portIndex_(portIndex), timeoutMs_(timeoutMs) {
    OpenRetrying(host, portIndex, timeoutMs, connectTimeoutMs, retries);
}

// --retry: a module that is booting refuses connections or does not answer
// yet; each further attempt comes a second after the one before began.
void Device::OpenRetrying(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs, int retries) {
    // retries=2 allows up to three Open calls; attempt counts the ones already failed.
    for (int attempt = 0;; ++attempt) {
        const auto began = std::chrono::steady_clock::now();
        try {
            Open(host, portIndex, timeoutMs, connectTimeoutMs);
            return;
        } catch (const Failure &f) {
            const bool retryable = f.code == VKR_ERROR_NO_NET_OR_BAD_PATH || f.code == VKR_ERROR_TIMEOUT ||
                                   f.code == VKR_ERROR_NOT_CONNECTED;
            // A name that does not resolve stays so.
            const bool unresolved = std::string(f.what()).find("cannot resolve") != std::string::npos;
            if (attempt >= retries || !retryable || unresolved || StopRequested()) throw;
            fmt::print(stderr, "velkor: {}; retrying ({} of {})\n", f.what(), attempt + 1, retries);
            std::fflush(stderr);
        }
        // The second is measured from when the attempt began: an attempt that failed after 300 ms
        // waits 700 ms, and one that took over a second does not wait. A stop ends the wait early,
        // and the next failure is rethrown by the StopRequested check.
        const auto next = began + std::chrono::seconds(1);
        WaitForStop(next);
    }
}

std::string Device::Where() const {
    return fmt::format("{} port {}", host_, VKR_BASE_PORT + static_cast<unsigned>(portIndex_));
}

void Device::Open(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs) {
    // One deadline covers preparing the upstream, waiting for a connect slot and the connect
    // itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
    auto timedOut = [&] {
        return Unconnected(VKR_ERROR_TIMEOUT, 0,
                       fmt::format("{} ({}): no connection to {} within {} ms", vkr_result_name(VKR_ERROR_TIMEOUT),
                                   VKR_ERROR_TIMEOUT, Where(), connectTimeoutMs));
    };
    auto stopped = [&] {
        return Unconnected(VKR_ERROR_NOT_CONNECTED, 0,
                           fmt::format("{} ({}): stopped by {} while connecting to {}",
                                       vkr_result_name(VKR_ERROR_NOT_CONNECTED), VKR_ERROR_NOT_CONNECTED, StopName(),
                                       Where()));
    };
    std::string address;
    if (gRoute.empty()) {
        address = Resolve(host);
    } else {
        switch (gPrepare(portIndex, deadline)) {
        case Upstream::Ready: address = gRoute; break;
        // Connecting to the module directly lets the library's own connect produce the error that
        // would appear without -v.
        case Upstream::Failed: address = Resolve(host); break;  // the library's own connect says why
        case Upstream::TimedOut: throw timedOut();
        case Upstream::Stopped: throw stopped();
        }
    }
    {
        std::unique_lock<std::mutex> lock(gConnectingMu);
        if (!gConnectingCv.wait_until(lock, deadline, [] { return gConnecting < kMaxConnecting; })) throw timedOut();
        ++gConnecting;
    }
    auto pending = std::make_shared<PendingConnect>();
    // The thread holds its own shared_ptr and a copy of the address, so the state outlives Open if
    // Open gives up and returns.
    std::thread([pending, address, portIndex] {
        VKR_HANDLE h = VKR_Connect(address.c_str(), static_cast<uint32_t>(portIndex));
        const uint32_t error = h ? 0 : LastError();
        {
            std::lock_guard<std::mutex> lock(pending->mu);
            if (pending->abandoned) {
                if (h) VKR_Disconnect(h);
            } else {
                pending->handle = h;
                pending->error = error;
                pending->done = true;
            }
        }
        // Notified after the lock is released, so the woken waiter can take mu at once.
        pending->cv.notify_all();
        {
            std::lock_guard<std::mutex> lock(gConnectingMu);
            // The slot is released whatever the outcome, so abandoned attempts free slots only
            // when they actually finish.
            --gConnecting;
        }
        gConnectingCv.notify_all();
    }).detach();

    // Ctrl+C ends the wait too. Made before the lock, so that it ends after it.
    const Interrupter wake([pending] {
        std::lock_guard<std::mutex> lock(pending->mu);
        pending->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(pending->mu);
    pending->cv.wait_until(lock, deadline, [&] { return pending->done || StopRequested(); });
    if (!pending->done) {
        // Set under the lock, so the connect thread's later check sees it and disconnects any
        // handle it gets.
        pending->abandoned = true;
        if (StopRequested()) throw stopped();
        throw timedOut();
    }
    // done with a null handle: error holds the last-error value read on the connect thread.
    if (pending->handle == nullptr) {
        const uint32_t code = pending->error;
        const std::string where = fmt::format("{} port {} (port index {})", host,
                                              VKR_BASE_PORT + static_cast<unsigned>(portIndex), portIndex);
        throw Unconnected(code, 0,
                      code == VKR_ERROR_NO_NET_OR_BAD_PATH
                          ? fmt::format("{} ({}): cannot connect to {}", vkr_result_name(code), code, where)
                          : FailureMessage(code, 0, -1, where));
    }
    h_ = pending->handle;
    // Capture reads the last-error value on this thread immediately after the call, where the
    // module's code lives.
    const Result r = Capture(VKR_SetTimeout(h_, timeoutMs));
    if (r.code != VKR_ERROR_SUCCESS) {
        // The destructor does not run when a constructor throws, so the handle is disconnected
        // here.
        Interrupt();
        throw MakeFailure(r);
    }
}

Device::~Device() { Interrupt(); }

void Device::Interrupt() {
    // exchange makes the disconnect happen at most once, even when Interrupt and the destructor
    // race.
    if (VKR_HANDLE h = h_.exchange(nullptr)) VKR_Disconnect(h);
}

Failure Device::MakeFailure(Result r, int waitMs) const {
    // A negative waitMs names the reply time-out: an upload can pass twice that instead.
    return Failure(r.code, r.lastError, FailureMessage(r.code, r.lastError, waitMs >= 0 ? waitMs : timeoutMs_, Where()));
}

void Device::Check(Result r, int waitMs) const {
    if (r.code != VKR_ERROR_SUCCESS) throw MakeFailure(r, waitMs);
}

}  // namespace velkor::cli
