// What the application's process does around the library (POSIX): fork()
// with handles open, where a child holds a copy of each handle but none of
// its threads, and signals that interrupt the library's blocking calls.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.h"
#include "support/proc_counts.h"
#include "platform/os.h"
#include "velkor.h"

using namespace vkrtest;

namespace {

const Bytes kReadReply = Frame("R_OK" + B({6, 1, 2, 3, 4, 5, 6}));

// A module that answers every read request on every connection it accepts,
// for as long as it lives: the parent's handle and the child's own handle
// reach the same module.
class AnsweringModule {
public:
    AnsweringModule() {
        listener_ = ListenOnLoopback(ip_, kModulePort);
        if (listener_ != ScriptedPeer::kNoSocket) acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~AnsweringModule() {
        // shutdown() wakes the blocked accept and receives.
        shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int s : conns_) shutdown(s, SHUT_RDWR);
        }
        for (auto &t : servers_) t.join();
        for (int s : conns_) close(s);
        CloseSock(listener_);
    }
    bool Listening() const { return listener_ != ScriptedPeer::kNoSocket; }
    const std::string &Ip() const { return ip_; }
    int Connections() const { return accepted_.load(); }

private:
    void AcceptLoop() {
        for (;;) {
            const int s = accept(listener_, nullptr, nullptr);
            if (s < 0 && errno == EINTR) continue;  // the signal tests
            if (s < 0) return;
            ++accepted_;
            std::lock_guard<std::mutex> lock(mu_);
            conns_.push_back(s);
            servers_.emplace_back([s] {
                char req[5];
                for (;;) {
                    std::size_t got = 0;
                    while (got < sizeof req) {
                        const ssize_t n = recv(s, req + got, sizeof req - got, 0);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) return;
                        got += static_cast<std::size_t>(n);
                    }
                    ssize_t n;
                    do n = send(s, kReadReply.data(), kReadReply.size(), MSG_NOSIGNAL);
                    while (n < 0 && errno == EINTR);
                    if (n <= 0) return;
                }
            });
        }
    }

    std::string ip_;
    int listener_ = ScriptedPeer::kNoSocket;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> servers_;
    std::atomic<int> accepted_{0};
};

uint32_t ReadAll(VKR_HANDLE h) {
    int32_t size = 8;
    uint8_t buf[8];
    return VKR_DIO_ReadAll(h, &size, buf);
}

// What the child checks, one bit per check that failed; 0 when all held.
enum ChildFailure {
    kCallNotRefused = 1,        // a command on the inherited handle did not give 2250
    kSetTimeoutNotRefused = 2,  // VKR_SetTimeout on it did not give 2250
    kDisconnectFailed = 4,      // VKR_Disconnect on it did not give 0
    kStillValid = 8,            // the handle still passed after that
    kOwnHandleFailed = 16,      // a handle the child opened itself did not work
};

// Runs in the child: the inherited handle h, then a handle of its own to ip.
int ChildChecks(VKR_HANDLE h, const std::string &ip) {
    // A hang here ends the child, and the parent sees the signal.
    alarm(60);
    int failed = 0;
    if (ReadAll(h) != VKR_ERROR_NOT_CONNECTED) failed |= kCallNotRefused;
    if (VKR_SetTimeout(h, 500) != VKR_ERROR_NOT_CONNECTED) failed |= kSetTimeoutNotRefused;
    if (VKR_Disconnect(h) != 0) failed |= kDisconnectFailed;
    if (VKR_Disconnect(h) != VKR_ERROR_INVALID_HANDLE || ReadAll(h) != VKR_ERROR_INVALID_HANDLE)
        failed |= kStillValid;
    if (!ip.empty()) {
        VKR_HANDLE own = VKR_Connect(ip.c_str(), 0);
        if (!own || ReadAll(own) != 0 || VKR_Disconnect(own) != 0) failed |= kOwnHandleFailed;
    }
    return failed;
}

// Forks; the child runs body and exits with its result. Returns the child's
// wait status (the child bounds itself with alarm()).
template <class F>
int InChild(F body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string Describe(int status) {
    if (status == -1) return "fork failed";
    if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
    return "child exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// The child refuses every call on the inherited handle at once, its
// VKR_Disconnect leaves the parent's connection alone, and a handle the
// child opens itself works.
TEST(Fork, ChildLeavesTheParentsConnectionAlone) {
    AnsweringModule module;
    ASSERT_TRUE(module.Listening());
    VKR_HANDLE h = VKR_Connect(module.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ReadAll(h), 0u);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // ThreadSanitizer cannot follow threads started in the child of a
    // multithreaded process, and this AddressSanitizer does not take its
    // allocator's lock across fork: a parent thread that held it at the fork
    // leaves the child's new threads waiting for it forever. glibc's malloc
    // is fork-safe, so the other builds check the child's own handle.
    const std::string kChildOwnHandle;
#else
    const std::string kChildOwnHandle = module.Ip();
#endif
    for (int trial = 0; trial < 5; ++trial) {
        const int status = InChild([&] { return ChildChecks(h, trial == 0 ? kChildOwnHandle : std::string()); });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "trial " << trial << ": " << Describe(status);
        // The parent's handle is still connected and still answered.
        EXPECT_EQ(ReadAll(h), 0u) << "trial " << trial;
    }
    EXPECT_EQ(module.Connections(), kChildOwnHandle.empty() ? 1 : 2);  // the parent's and the child's own
    EXPECT_EQ(VKR_Disconnect(h), 0u);
}

// Forked while another thread of the parent is inside calls on the handle:
// the child's calls on its copy neither wait for a lock that thread held at
// the fork nor for the time-out; the parent's thread carries on.
TEST(Fork, ChildOfABusyParentNeverWaits) {
    AnsweringModule module;
    ASSERT_TRUE(module.Listening());
    VKR_HANDLE h = VKR_Connect(module.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(h, 300000), 0u);  // a child that waits for it hangs, and alarm() ends it
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::atomic<uint32_t> bad{0};
    std::thread poller([&] {
        while (!stop) {
            const uint32_t r = ReadAll(h);
            if (r != 0) {
                bad = r;
                return;
            }
            ++polls;
        }
    });
    for (int trial = 0; trial < 30 && bad == 0 && !HasFailure(); ++trial) {
        const int before = polls.load();
        ASSERT_TRUE(WaitUntil([&] { return polls.load() > before; }));
        const int status = InChild([&] { return ChildChecks(h, std::string()); });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "trial " << trial << ": " << Describe(status);
    }
    stop = true;
    poller.join();
    EXPECT_EQ(bad.load(), 0u) << "the parent's calls failed after a child's";
    EXPECT_EQ(VKR_Disconnect(h), 0u);
}

// ---------------------------------------------------------------- signals

namespace {

std::atomic<long> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// A timer raising SIGUSR2 every 100 µs, handled without SA_RESTART (as
// Python installs its handlers): every blocking system call of the
// process's threads may end early with EINTR.
class SignalStorm {
public:
    SignalStorm() {
        struct sigaction sa {};
        sa.sa_handler = CountSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR2, &sa, &old_);
        sigevent ev{};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGUSR2;
        armed_ = timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
        const itimerspec every{{0, 100000}, {0, 100000}};
        if (armed_) armed_ = timer_settime(timer_, 0, &every, nullptr) == 0;
    }
    ~SignalStorm() {
        timer_delete(timer_);
        // Ignoring it first drops a signal still pending.
        signal(SIGUSR2, SIG_IGN);
        sigaction(SIGUSR2, &old_, nullptr);
    }
    bool Armed() const { return armed_; }

private:
    struct sigaction old_ {};
    timer_t timer_{};
    bool armed_ = false;
};

}  // namespace

// An interrupted connect goes on in the kernel: VKR_Connect waits for its
// outcome instead of failing. The handle's threads and the caller's waits
// ride out the same storm.
TEST(Signals, ConnectAndCommandsRideOutASignalStorm) {
    AnsweringModule module;
    ASSERT_TRUE(module.Listening());
    SignalStorm storm;
    ASSERT_TRUE(storm.Armed());
    const long before = g_signals.load();
    int connectFailures = 0, commandFailures = 0;
    uint32_t lastConnectError = 0, lastCommandResult = 0;
    for (int i = 0; i < 200; ++i) {
        VKR_HANDLE h = VKR_Connect(module.Ip().c_str(), 0);
        if (!h) {
            ++connectFailures;
            lastConnectError = vkr::os::LastErrorValue();
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const uint32_t r = ReadAll(h);
            if (r != 0) {
                ++commandFailures;
                lastCommandResult = r;
            }
        }
        EXPECT_EQ(VKR_Disconnect(h), 0u);
    }
    EXPECT_EQ(connectFailures, 0) << "last error " << lastConnectError;
    EXPECT_EQ(commandFailures, 0) << "last result " << lastCommandResult;
    EXPECT_GT(g_signals.load() - before, 200) << "the storm did not blow";
    RecordProperty("signals", static_cast<int>(g_signals.load() - before));
}

#endif  // _WIN32
