// What the library keeps safe when its caller or its module misbehaves: a
// disconnect racing a call on the same handle, count pointers that cannot be
// read or written, unloading the library with a handle open, a module that
// floods the connection, and a firmware "file" that is no regular file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "device/handle.h"
#include "support/badmem.h"
#include "support/clock.h"
#include "support/peer.h"
#include "support/proc_counts.h"
#include "support/raw_peer.h"
#include "support/session.h"
#include "velkor.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vkrtest;

namespace {

// Long enough that a call which returns at all was woken, not timed out.
constexpr int32_t kNeverMs = 120000;
// A call woken by a disconnect returns far sooner than this; a call left to
// its deadline (kNeverMs) does not.
constexpr long kWokenWithinMs = 20000;

// The reply every read request gets from the polling tests' module.
const Bytes kReadReply = Frame("R_OK" + B({6, 1, 2, 3, 4, 5, 6}));

}  // namespace

// ---------------------------------------------------------------- disconnect

// A stop button on one thread while another thread waits for a silent
// module: the waiting call returns with 2250 (its count kept, as for every
// failed wait), and VKR_Disconnect does not sit out the wait.
TEST(DisconnectRace, WakesACallWaitingForASilentModule) {
    long worstDisconnectMs = 0, worstWakeMs = 0;
    for (int trial = 0; trial < 5; ++trial) {
        ScriptedPeer peer;  // accepts and reads, never answers
        ASSERT_TRUE(peer.Listening());
        peer.Start();
        VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(VKR_SetTimeout(h, kNeverMs), 0u);

        std::atomic<uint32_t> rc{0xFFFFFFFFu};
        int32_t size = 8;
        uint8_t buf[8];
        std::thread caller([&] { rc = VKR_DIO_ReadAll(h, &size, buf); });
        ASSERT_TRUE(peer.WaitReceived(5));  // the request is out: the caller waits for the reply
        const auto t0 = Clock::now();
        EXPECT_EQ(VKR_Disconnect(h), 0u);
        const long disconnectMs = static_cast<long>(MsSince(t0));
        caller.join();
        const long wakeMs = static_cast<long>(MsSince(t0));
        EXPECT_EQ(rc.load(), VKR_ERROR_NOT_CONNECTED) << "trial " << trial;
        EXPECT_EQ(size, 8) << "trial " << trial;
        EXPECT_LT(disconnectMs, kWokenWithinMs) << "trial " << trial;
        EXPECT_LT(wakeMs, kWokenWithinMs) << "trial " << trial;
        EXPECT_TRUE(peer.WaitClientClosed());
        if (disconnectMs > worstDisconnectMs) worstDisconnectMs = disconnectMs;
        if (wakeMs > worstWakeMs) worstWakeMs = wakeMs;
    }
    RecordProperty("worst_disconnect_ms", static_cast<int>(worstDisconnectMs));
    RecordProperty("worst_wake_ms", static_cast<int>(worstWakeMs));
}

// Threads that share a handle (documented misuse, but the stop button must
// still stop): every call waiting on it returns 2250 at once, and
// VKR_Disconnect does not wait for any of them to reach its deadline.
class DisconnectWaiters : public ::testing::TestWithParam<int> {};

TEST_P(DisconnectWaiters, WakesEveryCallWaitingOnTheHandle) {
    const int waiters = GetParam();
    ScriptedPeer peer;  // accepts and reads, never answers
    ASSERT_TRUE(peer.Listening());
    peer.Start();
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(h, kNeverMs), 0u);

    std::vector<std::atomic<uint32_t>> rc(static_cast<std::size_t>(waiters));
    std::vector<int32_t> sizes(static_cast<std::size_t>(waiters), 8);
    std::vector<std::thread> callers;
    for (int i = 0; i < waiters; ++i) {
        rc[i] = 0xFFFFFFFFu;
        callers.emplace_back([&, i] {
            uint8_t buf[8];
            rc[i] = VKR_DIO_ReadAll(h, &sizes[i], buf);
        });
    }
    // Every request is out: each caller waits for its reply.
    ASSERT_TRUE(peer.WaitReceived(5 * static_cast<std::size_t>(waiters)));
    const auto t0 = Clock::now();
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    const long disconnectMs = static_cast<long>(MsSince(t0));
    for (auto &t : callers) t.join();
    const long wakeMs = static_cast<long>(MsSince(t0));
    for (int i = 0; i < waiters; ++i) {
        EXPECT_EQ(rc[i].load(), VKR_ERROR_NOT_CONNECTED) << "caller " << i;
        EXPECT_EQ(sizes[i], 8) << "caller " << i;
    }
    EXPECT_LT(disconnectMs, kWokenWithinMs);
    EXPECT_LT(wakeMs, kWokenWithinMs);
    EXPECT_TRUE(peer.WaitClientClosed());
    RecordProperty("disconnect_ms", static_cast<int>(disconnectMs));
}

INSTANTIATE_TEST_SUITE_P(Threads, DisconnectWaiters, ::testing::Values(2, 4, 8));

// The same stop button while the other thread polls a healthy module as
// fast as it answers: each poll either completes, is ended by the
// disconnect (2250), or starts after it and finds the handle gone (6).
TEST(DisconnectRace, StopsAThreadPollingAHealthyModule) {
    for (int trial = 0; trial < 20; ++trial) {
        RawPeer peer;
        ASSERT_TRUE(peer.Listening());
        std::thread module([&] {
            if (!peer.Accept()) return;
            Bytes request;
            while (peer.Read(5, request) && peer.Send(kReadReply)) {
            }
        });
        VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(VKR_SetTimeout(h, kNeverMs), 0u);

        std::atomic<int> polls{0};
        std::atomic<uint32_t> last{0};
        std::thread poller([&] {
            for (;;) {
                int32_t size = 8;
                uint8_t buf[8];
                const uint32_t r = VKR_DIO_ReadAll(h, &size, buf);
                last = r;
                if (r != 0) return;
                ++polls;
            }
        });
        EXPECT_TRUE(WaitUntil([&] { return polls.load() >= 3 + trial % 7; }));
        const auto t0 = Clock::now();
        EXPECT_EQ(VKR_Disconnect(h), 0u);
        EXPECT_LT(MsSince(t0), kWokenWithinMs);
        poller.join();
        EXPECT_TRUE(last == VKR_ERROR_NOT_CONNECTED || last == VKR_ERROR_INVALID_HANDLE)
            << "trial " << trial << ": the last poll gave " << last.load();
        module.join();
    }
}

// ---------------------------------------------------------------- count pointers

namespace {

// A count pointer that the library must not trust.
struct BadCount {
    const char *name;
    std::function<int32_t *(Pages &)> make;
};

// One function whose count pointer is under test; the other arguments are
// good, and the count a good pointer would hold is 8.
struct CountedCall {
    const char *name;
    std::function<uint32_t(VKR_HANDLE, int32_t *)> call;
};

uint8_t g_scratch[256];
const int32_t kEight = 8;

const BadCount kBadCounts[] = {
    {"Null", [](Pages &) { return static_cast<int32_t *>(nullptr); }},
    {"One", [](Pages &) { return reinterpret_cast<int32_t *>(std::uintptr_t{1}); }},
    {"NoAccess", [](Pages &p) { return reinterpret_cast<int32_t *>(p.data()); }},
    {"ReadOnly",
     [](Pages &p) {
         p.Protect(Pages::ReadWrite);
         *reinterpret_cast<int32_t *>(p.data()) = 8;
         p.Protect(Pages::ReadOnly);
         return reinterpret_cast<int32_t *>(p.data());
     }},
};

const CountedCall kCountedCalls[] = {
    {"GetStatus", [](VKR_HANDLE h, int32_t *n) { return VKR_GetStatus(h, n, g_scratch); }},
    {"ReadAll", [](VKR_HANDLE h, int32_t *n) { return VKR_DIO_ReadAll(h, n, g_scratch); }},
    {"ReadAllWithLatch", [](VKR_HANDLE h, int32_t *n) { return VKR_CSA_ReadAllWithLatch(h, n, g_scratch, 1); }},
    {"WriteAll", [](VKR_HANDLE h, int32_t *n) { return VKR_DIO_WriteAll(h, n, g_scratch); }},
    {"Configure", [](VKR_HANDLE h, int32_t *n) { return VKR_DIO_Configure(h, n, g_scratch, g_scratch); }},
    {"StrToStr", [](VKR_HANDLE h, int32_t *n) { return VKR_DEB_StrToStr(h, &kEight, g_scratch, n, g_scratch); }},
};

void PrintTo(const BadCount &b, std::ostream *os) { *os << b.name; }
void PrintTo(const CountedCall &c, std::ostream *os) { *os << c.name; }

class BadCountPointer : public ::testing::TestWithParam<std::tuple<CountedCall, BadCount>> {};

}  // namespace

// A count that cannot be read and written is refused with 998 before
// anything goes to the module (a read-only one used to be written after
// the module had acted on the request); with a null handle the call gives
// 6 as always, and neither path faults.
TEST_P(BadCountPointer, RefusedWithoutAFault) {
    const CountedCall &c = std::get<0>(GetParam());
    const BadCount &bad = std::get<1>(GetParam());
    Pages pages(1, Pages::NoAccess);
    int32_t *count = bad.make(pages);

    EXPECT_EQ(c.call(nullptr, count), VKR_ERROR_INVALID_HANDLE);

    Session s(AnswersOneStatusRead);
    ASSERT_TRUE(s.Ready());
    EXPECT_EQ(c.call(s.h(), count), VKR_ERROR_NOACCESS);
    ExpectNothingSent(s);
}

INSTANTIATE_TEST_SUITE_P(All, BadCountPointer,
                         ::testing::Combine(::testing::ValuesIn(kCountedCalls), ::testing::ValuesIn(kBadCounts)),
                         PairName());

// ---------------------------------------------------------------- firmware file

namespace {

// Runs the upload of `path` on a thread; if it has not returned after a
// generous bound, `unblock` is called once (to end a read that would wait
// forever) so the test can report the failure instead of hanging.
uint32_t UploadWithWatchdog(VKR_HANDLE h, const std::string &path, const std::function<void()> &unblock,
                            bool &returnedInTime) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint32_t rc = 0;
    std::thread t([&] {
        const uint32_t r = VKR_UploadFirmwareFile(h, path.c_str());
        std::lock_guard<std::mutex> lock(mu);
        rc = r;
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        returnedInTime = cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    if (!returnedInTime) unblock();
    t.join();
    return rc;
}

}  // namespace

#ifndef _WIN32
// A FIFO (or a device) is no firmware file: 2 at once, without waiting for
// a writer, and nothing sent.
TEST(FirmwareFile, NonRegularFilesAreRefusedWithoutBlocking) {
    char dir[] = "/tmp/velkor-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/firmware.hex";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/null"), std::string(dir)}) {
        Session s(AnswersOneStatusRead);
        ASSERT_TRUE(s.Ready());
        bool inTime = false;
        const uint32_t rc = UploadWithWatchdog(s.h(), path,
                                               [&] {
                                                   // A writer that goes away at once: the read sees the end.
                                                   int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                                                   if (fd >= 0) close(fd);
                                               },
                                               inTime);
        EXPECT_TRUE(inTime) << path << ": the upload waited for a writer";
        EXPECT_EQ(rc, VKR_ERROR_FILE_NOT_FOUND) << path;
        ExpectNothingSent(s);
    }
    unlink(fifo.c_str());
    rmdir(dir);
}
#else
// A named pipe or a device is no firmware file: 2 at once, without waiting
// for the pipe's other end, and nothing sent.
TEST(FirmwareFile, NonRegularFilesAreRefusedWithoutBlocking) {
    char pipeName[96];
    std::snprintf(pipeName, sizeof pipeName, "\\\\.\\pipe\\velkor-firmware-%lu", GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(pipeName, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    for (const std::string &path : {std::string(pipeName), std::string("NUL")}) {
        Session s(AnswersOneStatusRead);
        ASSERT_TRUE(s.Ready());
        bool inTime = false;
        const uint32_t rc = UploadWithWatchdog(s.h(), path,
                                               [&] {
                                                   // The pipe's end goes away: a pending read returns.
                                                   CloseHandle(server);
                                                   server = INVALID_HANDLE_VALUE;
                                               },
                                               inTime);
        EXPECT_TRUE(inTime) << path << ": the upload waited for the other end";
        EXPECT_EQ(rc, VKR_ERROR_FILE_NOT_FOUND) << path;
        ExpectNothingSent(s);
    }
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
}
#endif

#ifndef _WIN32
// ---------------------------------------------------------------- unsent requests

// An application retries a firmware upload after each time-out while the
// module has stopped reading: the requests still waiting to go out stay
// bounded (a retry is refused while an earlier upload still waits in the
// queue) instead of piling up. Each message that does go out goes out
// whole once the module reads again.
TEST(UnsentRequests, RetriedUploadsDoNotPileUp) {
    constexpr int kRecords = 8000, kTries = 30;
    std::string file;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < kRecords; ++i) {
        std::string r = ":1000A000";  // type 00: a data record
        for (std::size_t k = r.size(); k < 251; ++k) r += kDigits[(k * 7 + static_cast<std::size_t>(i)) % 16];
        file += r + "\n";
    }
    const std::size_t messageSize = 11 + static_cast<std::size_t>(kRecords) * 256 + 7;
    const std::string path = ::testing::TempDir() + "velkor-unsent-" + std::to_string(Clock::now().time_since_epoch().count()) + ".hex";
    {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
        std::fclose(f);
    }
    RawPeer peer;  // reads only when told to
    ASSERT_TRUE(peer.Listening());
    VKR_HANDLE h = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(peer.Accept());
    ASSERT_EQ(VKR_SetTimeout(h, 20), 0u);
    for (int i = 0; i < kTries; ++i) EXPECT_EQ(VKR_UploadFirmwareFile(h, path.c_str()), VKR_ERROR_TIMEOUT) << "try " << i;

    // Of the 29 retries at most one still waits to go out.
    vkr::TDClientSock *sock = reinterpret_cast<vkr::TVClientSock *>(h)->ClientSock;
    const std::size_t queued = sock->QueuedBytes();
    RecordProperty("queued_kib", static_cast<int>(queued >> 10));
    EXPECT_LE(queued, messageSize);

    // The module reads again: what was queued goes out, each message whole.
    std::atomic<int> messages{0};
    std::atomic<bool> torn{false};
    std::thread module([&] {
        Bytes m;
        while (peer.Read(messageSize, m, 60000)) {
            if (m.substr(0, 5) != "\x0AUpld") torn = true;
            ++messages;
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return sock->QueuedBytes() == 0; }, 60000));
    EXPECT_TRUE(WaitUntil([&] { return messages.load() >= 1; }, 60000));
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    module.join();
    EXPECT_FALSE(torn.load());
    RecordProperty("uploads_sent", messages.load());
    std::remove(path.c_str());
}

// ---------------------------------------------------------------- unload (Linux)

namespace {

// Listening socket on a fresh loopback address, port 51936; -1 on failure.
int ListenFresh(std::string &ip) {
    ScriptedPeer::Sock s = ListenOnLoopback(ip, kModulePort);
    return s == ScriptedPeer::kNoSocket ? -1 : static_cast<int>(s);
}

// In a forked child: load the library, open a handle, unload the library,
// then let the module talk and hang up so that the connection's threads run
// their remaining code. Exit status 0 when the child got through.
int UnloadWithOpenHandleChild() {
    std::string ip;
    const int listener = ListenFresh(ip);
    if (listener < 0) return 10;
    void *lib = dlopen(VELKOR_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 11;
    using ConnectFn = VKR_HANDLE (*)(const char *, uint32_t);
    auto connect = reinterpret_cast<ConnectFn>(dlsym(lib, "VKR_Connect"));
    if (!connect) return 12;
    const long threadsBefore = CountProcess().threads;
    if (!connect(ip.c_str(), 0)) return 13;
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) return 14;
    if (dlclose(lib) != 0) return 15;
    // The module sends a frame and ends its side: the reader receives, sees
    // the end, and closes the connection, which the module then sees.
    const char frame[] = {4, 'R', '_', 'O', 'K'};
    if (send(conn, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) return 16;
    shutdown(conn, SHUT_WR);
    pollfd p{conn, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return 17;
    char byte;
    if (recv(conn, &byte, 1, 0) != 0) return 18;
    // Both workers run to their end.
    if (!WaitUntil([&] { return CountProcess().threads <= threadsBefore; })) return 19;
    close(conn);
    close(listener);
    return 0;
}

}  // namespace

TEST(Unload, WithAHandleOpenTheProcessCarriesOn) {
#ifdef __SANITIZE_THREAD__
    // The connection's threads end on their own here, but nobody joins them:
    // ThreadSanitizer reports that (and runs a thread of its own).
    GTEST_SKIP() << "threads left unjoined by design";
#endif
    for (int run = 0; run < 4; ++run) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(UnloadWithOpenHandleChild());
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFSIGNALED(status)) << "run " << run << ": the child died of signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << run;
    }
}

// ---------------------------------------------------------------- flood (Linux)

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kFloodBytes = 256ull << 20;  // the sanitizers' shadow memory is slow to grow
#else
constexpr uint64_t kFloodBytes = 1ull << 30;
#endif

long ResidentBytes() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long pages = 0, resident = -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident < 0 ? -1 : resident * static_cast<long>(sysconf(_SC_PAGESIZE));
}

// A module that sends `total` bytes of `pattern` as fast as the client
// takes them, reading and dropping whatever the client sends. It notes when
// it last got a byte out, so the test can see the client stop receiving.
class FloodingModule {
public:
    FloodingModule(uint64_t total, char pattern) : total_(total), pattern_(pattern) {}
    ~FloodingModule() { Stop(); }

    bool Listening() const { return listener_ >= 0; }
    const std::string &Ip() const { return ip_; }
    uint64_t Sent() const { return sent_; }
    bool Done() const { return done_; }
    // The client has taken nothing for `ms` while bytes were still to send.
    bool StalledFor(long ms) const { return !done_ && sent_ > 0 && MsSince(lastProgress()) >= ms; }

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(std::exchange(listener_, -1));
    }

private:
    Clock::time_point lastProgress() const {
        return Clock::time_point(Clock::duration(lastProgress_.load()));
    }
    void Run() {
        pollfd lp{listener_, POLLIN, 0};
        if (poll(&lp, 1, 10000) != 1) return;
        const int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        const std::string block(65536, pattern_);
        char sink[4096];
        lastProgress_ = Clock::now().time_since_epoch().count();
        while (!stop_ && sent_ < total_) {
            pollfd p{c, POLLIN | POLLOUT, 0};
            if (poll(&p, 1, 10) < 0) break;
            if (p.revents & POLLIN) {
                if (recv(c, sink, sizeof sink, MSG_DONTWAIT) == 0) break;
            }
            if (p.revents & (POLLERR | POLLHUP)) break;
            if (p.revents & POLLOUT) {
                const uint64_t left = total_ - sent_;
                const ssize_t n = send(c, block.data(), left < block.size() ? left : block.size(),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
                if (n > 0) {
                    sent_ += static_cast<uint64_t>(n);
                    lastProgress_ = Clock::now().time_since_epoch().count();
                }
            }
        }
        done_ = sent_ >= total_;
        close(c);
    }

    std::string ip_;
    int listener_ = ListenFresh(ip_);
    uint64_t total_;
    char pattern_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> sent_{0};
    std::atomic<Clock::rep> lastProgress_{0};
};

// Samples the process's resident memory until stopped; keeps the highest.
class PeakSampler {
public:
    PeakSampler() : thread_([this] {
                        while (!stop_) {
                            const long r = ResidentBytes();
                            if (r > peak_) peak_ = r;
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        }
                    }) {}
    ~PeakSampler() { Stop(); }
    long Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// Far above what a handle may hold (under 3 MiB of received bytes, plus the
// receive block), far below the flood. AddressSanitizer keeps freed blocks
// in quarantine (256 MiB by default), so the bytes that flowed through count
// there as if they were still held: its build checks the rest.
#ifdef __SANITIZE_ADDRESS__
constexpr long kGrowthBound = 1l << 40;
#else
constexpr long kGrowthBound = 128l << 20;
#endif

}  // namespace

// A module that floods an idle handle with zero-length frames: the client
// stops receiving once its bound is reached (the module is slowed down by
// TCP, not the client's memory grown), each command still ends near its own
// deadline, and a disconnect ends the blocked reader.
TEST(Flood, IdleHandleStaysBoundedAndTimeOutsHold) {
    FloodingModule module(kFloodBytes, '\0');
    ASSERT_TRUE(module.Listening());
    module.Start();
    const long before = ResidentBytes();
    PeakSampler sampler;
    VKR_HANDLE h = VKR_Connect(module.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    // Idle until the module could not get rid of more bytes for a while, or
    // sent them all.
    ASSERT_TRUE(WaitUntil([&] { return module.Done() || module.StalledFor(1000); }, 120000));
    RecordProperty("sent_while_idle_kib", static_cast<int>(module.Sent() >> 10));

    ASSERT_EQ(VKR_SetTimeout(h, 200), 0u);
    long worst = 0;
    for (int i = 0; i < 3; ++i) {
        int32_t size = 8;
        uint8_t buf[8];
        const auto t0 = Clock::now();
        EXPECT_EQ(VKR_DIO_ReadAll(h, &size, buf), VKR_ERROR_TIMEOUT);
        const long ms = static_cast<long>(MsSince(t0));
        if (ms > worst) worst = ms;
    }
    const long peak = sampler.Stop() - before;
    RecordProperty("worst_200ms_call_ms", static_cast<int>(worst));
    RecordProperty("growth_kib", static_cast<int>(peak >> 10));
    EXPECT_LT(peak, kGrowthBound) << "the module got " << module.Sent() << " bytes out";
    // Zero-length frames never end the wait, so each call runs to its
    // deadline; it must not run on for the backlog.
    EXPECT_LT(worst, 200 + 1000);

    const auto t0 = Clock::now();
    EXPECT_EQ(VKR_Disconnect(h), 0u);
    EXPECT_LT(MsSince(t0), kWokenWithinMs);
    module.Stop();
}

// The same bound while the client keeps taking bytes: a module that
// answers nothing but frames with a status word no command expects. Every
// command gives 13 and the flood passes through in full, without the
// client's memory growing with it.
TEST(Flood, BusyHandleStaysBounded) {
    FloodingModule module(kFloodBytes, '\x05');  // frames 05 05 05 05 05 05: status word 05050505
    ASSERT_TRUE(module.Listening());
    module.Start();
    const long before = ResidentBytes();
    PeakSampler sampler;
    VKR_HANDLE h = VKR_Connect(module.Ip().c_str(), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(VKR_SetTimeout(h, 2000), 0u);
    const auto t0 = Clock::now();
    long calls = 0;
    while (!module.Done() && MsSince(t0) < 300000) {
        int32_t size = 8;
        uint8_t buf[8];
        const uint32_t r = VKR_DIO_ReadAll(h, &size, buf);
        // The module hangs up once it has sent everything; a call that was
        // already waiting then ends with 2250.
        ASSERT_TRUE(r == VKR_ERROR_INVALID_DATA || r == VKR_ERROR_TIMEOUT ||
                    (r == VKR_ERROR_NOT_CONNECTED && module.Done()))
            << r;
        ++calls;
    }
    const long peak = sampler.Stop() - before;
    RecordProperty("busy_growth_kib", static_cast<int>(peak >> 10));
    EXPECT_TRUE(module.Done()) << module.Sent() << " bytes sent in " << calls << " calls";
    EXPECT_LT(peak, kGrowthBound);
    EXPECT_EQ(VKR_Disconnect(h), 0u);
}
#endif  // !_WIN32
