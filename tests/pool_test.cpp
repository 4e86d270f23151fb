// The process's parked workers: what a connection reuses, how many are
// kept, when they end, and that a child of fork starts without them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/os.h"
#include "support/peer.h"
#include "support/proc_counts.h"
#include "velkor.h"

using namespace vkrtest;
namespace os = vkr::os;

namespace {

// A body that returns its number at once.
class Quick final : public os::Thread {
public:
    explicit Quick(uint32_t code) : code_(code) {}
    ~Quick() override { Join(); }

protected:
    uint32_t Execute() override { return code_; }

private:
    uint32_t code_;
};

// Each test starts from an empty pool with the default idle time.
class WorkerPool : public ::testing::Test {
protected:
    void SetUp() override {
        os::SetWorkerIdleTime(0);
        os::EndParkedWorkers();
    }
    void TearDown() override {
        os::SetWorkerIdleTime(0);
        os::EndParkedWorkers();
    }
};

// One read on a connected handle: the module's answer arrives.
void ExpectReadWorks(VKR_HANDLE h) {
    uint8_t buf[6] = {};
    int32_t n = sizeof buf;
    EXPECT_EQ(VKR_DIO_ReadAll(h, &n, buf), 0u);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(buf[1], 0x22);
}

}  // namespace

// The second connection runs on the workers the first one left: no thread
// is created, and the workers serve the new connection fully.
TEST_F(WorkerPool, ASecondConnectionRunsOnTheParkedWorkers) {
    ScriptedPeer peer, other;  // one connection each
    for (ScriptedPeer *p : {&peer, &other}) {
        ASSERT_TRUE(p->Listening());
        p->Reply(5, Frame("R_OK" + B({2, 0x11, 0x22}))).Start();
    }

    VKR_HANDLE first = VKR_Connect(peer.Ip().c_str(), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(os::ParkedWorkers(), 0u);
    ExpectReadWorks(first);
    EXPECT_EQ(VKR_Disconnect(first), 0u);
    EXPECT_EQ(os::ParkedWorkers(), 2u);

    // Both parked workers are taken (none idles out this soon): the
    // connection starts no thread. (A count of the process's threads says
    // less: Wine and the sanitizers start threads of their own.)
    VKR_HANDLE second = VKR_Connect(other.Ip().c_str(), 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(os::ParkedWorkers(), 0u);
    ExpectReadWorks(second);
    EXPECT_EQ(VKR_Disconnect(second), 0u);
    EXPECT_EQ(os::ParkedWorkers(), 2u);
}

// At most the bound stays parked; the rest end on their join. Every body
// still runs once and leaves its own exit code.
TEST_F(WorkerPool, KeepsAtMostItsBound) {
    const long before = CountProcess().threads;
    constexpr uint32_t kThreads = os::kMaxParkedWorkers + 6;
    std::vector<std::unique_ptr<Quick>> threads;
    for (uint32_t i = 0; i < kThreads; ++i) {
        threads.push_back(std::make_unique<Quick>(100 + i));
        ASSERT_TRUE(threads.back()->Start());
    }
    for (uint32_t i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(threads[i]->WaitEnded(30000));
        EXPECT_EQ(threads[i]->ExitCode(), 100 + i);
    }
    EXPECT_EQ(os::ParkedWorkers(), os::kMaxParkedWorkers);
    EXPECT_TRUE(WaitUntil([&] { return CountProcess().threads <= before + long{os::kMaxParkedWorkers}; }));
    // Started again, they take the parked workers before any new one.
    for (auto &t : threads) t = std::make_unique<Quick>(7);
    for (uint32_t i = 0; i < os::kMaxParkedWorkers; ++i) ASSERT_TRUE(threads[i]->Start());
    EXPECT_EQ(os::ParkedWorkers(), 0u);
    threads.clear();  // joins
    EXPECT_EQ(os::ParkedWorkers(), os::kMaxParkedWorkers);
}

// A body that records that it ran.
class Marker final : public os::Thread {
public:
    ~Marker() override { Join(); }
    std::atomic<bool> ran{false};

protected:
    uint32_t Execute() override {
        ran = true;
        return 9;
    }
};

// A reserved worker, new or parked, runs nothing until it is woken; one let
// go unwoken never runs, goes back to the pool, and reports the code given.
TEST_F(WorkerPool, AReservedWorkerRunsOnlyWhenWoken) {
    for (const bool parked : {false, true})
        for (const bool wake : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (parked ? "parked" : "new") << (wake ? ", woken" : ", dropped"));
            os::EndParkedWorkers();
            if (parked) {
                Quick q(1);
                ASSERT_TRUE(q.Start());
                ASSERT_TRUE(q.WaitEnded(30000));
                ASSERT_EQ(os::ParkedWorkers(), 1u);
            }
            Marker m;
            ASSERT_TRUE(m.Reserve());
            EXPECT_EQ(os::ParkedWorkers(), 0u);
            EXPECT_FALSE(m.ran);
            if (wake) {
                m.Wake();
                ASSERT_TRUE(m.WaitEnded(30000));
                EXPECT_TRUE(m.ran);
                EXPECT_EQ(m.ExitCode(), 9u);
            } else {
                m.Drop(1223);
                EXPECT_EQ(m.ExitCode(), 1223u);
                EXPECT_TRUE(m.WaitEnded(0));
                EXPECT_FALSE(m.ran);
            }
            EXPECT_EQ(os::ParkedWorkers(), 1u);
            // The worker given back serves the next body.
            Quick next(4);
            ASSERT_TRUE(next.Start());
            ASSERT_TRUE(next.WaitEnded(30000));
            EXPECT_EQ(next.ExitCode(), 4u);
            EXPECT_FALSE(m.ran && !wake);
        }
}

// Parked workers end by themselves after the idle time; a worker whose body
// nobody joins ends too, and a late join still returns its exit code.
TEST_F(WorkerPool, WorkersEndAfterTheIdleTime) {
    std::thread([] {}).join();  // a runtime's helper thread, if any, before the count
    const long before = CountProcess().threads;
    os::SetWorkerIdleTime(50);
    {
        Quick a(1), b(2);
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(b.Start());
        ASSERT_TRUE(a.WaitEnded(30000));
        ASSERT_TRUE(b.WaitEnded(30000));
    }
    Quick unjoined(3);
    ASSERT_TRUE(unjoined.Start());
    long now = 0;
    EXPECT_TRUE(WaitUntil([&] { return os::ParkedWorkers() == 0 && (now = CountProcess().threads) <= before; },
                          30000))
        << os::ParkedWorkers() << " parked, " << now << " threads, " << before << " before";
    EXPECT_TRUE(unjoined.WaitEnded(30000));
    EXPECT_EQ(unjoined.ExitCode(), 3u);
    EXPECT_EQ(os::ParkedWorkers(), 0u);  // an ended worker is not parked again
}

// A body that runs until the test lets it end.
class Held final : public os::Thread {
public:
    explicit Held(os::Semaphore release) : release_(release) {}
    ~Held() override { Join(); }

protected:
    uint32_t Execute() override { return os::WaitForObject(release_, os::kInfinite); }

private:
    os::Semaphore release_;
};

// Parked workers stay the whole idle time, not just the second that a worker
// nobody joins is given. The clock is the pool's own: a worker whose body
// ends after the others were parked, and that nobody joins, ends a second
// later; the two parked before it must still be there then.
TEST_F(WorkerPool, ParkedWorkersOutliveAnUnjoinedOne) {
    const os::Semaphore release = os::CreateSemaphoreObject(0, 1);
    ASSERT_TRUE(release);
    Held late(release);
    ASSERT_TRUE(late.Start());
    {
        Quick a(1), b(2);
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(b.Start());
    }
    ASSERT_EQ(os::ParkedWorkers(), 2u);
    ASSERT_EQ(os::LiveWorkers(), 3u);
    ASSERT_TRUE(os::ReleaseSemaphoreObject(release, 1));  // its body ends now, and nobody joins it
    // It ends one second after its body; the bound covers a loaded machine.
    EXPECT_TRUE(WaitUntil([] { return os::LiveWorkers() == 2; }, 30000)) << os::LiveWorkers() << " live";
    EXPECT_EQ(os::ParkedWorkers(), 2u);
    EXPECT_EQ(os::LiveWorkers(), 2u);
    EXPECT_TRUE(late.WaitEnded(30000));
    os::CloseObject(release);
}

#if !defined(_WIN32)
namespace {
// A body that records the CPUs it may run on.
class Where final : public os::Thread {
public:
    ~Where() override { Join(); }
    cpu_set_t cpus{};

protected:
    uint32_t Execute() override {
        CPU_ZERO(&cpus);
        return static_cast<uint32_t>(pthread_getaffinity_np(pthread_self(), sizeof cpus, &cpus));
    }
};

// Starts two bodies from a thread allowed on `cpus`, with one placement as
// a connection does, and returns the CPUs each body ran with.
std::vector<cpu_set_t> StartFrom(const cpu_set_t &cpus) {
    std::vector<cpu_set_t> seen;
    std::thread([&] {
        if (pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) != 0) return;
        os::Placement placement;
        Where a, b;
        if (!a.Start(&placement) || !b.Start(&placement) || !a.WaitEnded(30000) || !b.WaitEnded(30000)) return;
        if (a.ExitCode() == 0 && b.ExitCode() == 0) seen = {a.cpus, b.cpus};
    }).join();
    return seen;
}
}  // namespace

// A parked worker runs on the CPUs of the thread that takes it, as a new
// thread would on those of the thread that creates it: a program that pins a
// thread gets that thread's connections' workers beside it.
TEST_F(WorkerPool, ParkedWorkersTakeTheStartingThreadsCpus) {
    cpu_set_t all;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
    int last = CPU_SETSIZE - 1;
    while (!CPU_ISSET(last, &all)) --last;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);

    // New workers, then parked ones taken from a pinned thread, then from
    // an unpinned one again.
    for (const cpu_set_t *want : {&all, &one, &all, &one}) {
        const std::vector<cpu_set_t> seen = StartFrom(*want);
        ASSERT_EQ(seen.size(), 2u);
        for (const cpu_set_t &s : seen) EXPECT_TRUE(CPU_EQUAL(&s, want)) << CPU_COUNT(&s) << " CPUs";
        EXPECT_EQ(os::ParkedWorkers(), 2u);
    }
}

// A child of fork has none of its parent's parked workers (they do not run
// there) and makes its own.
TEST_F(WorkerPool, AChildOfForkStartsWithoutParkedWorkers) {
    {
        Quick a(1), b(2);
        ASSERT_TRUE(a.Start());
        ASSERT_TRUE(b.Start());
    }
    ASSERT_EQ(os::ParkedWorkers(), 2u);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (os::ParkedWorkers() != 0) _exit(10);
#ifdef __SANITIZE_THREAD__
        _exit(0);  // ThreadSanitizer refuses new threads in a child of a threaded process
#endif
        Quick c(42);
        if (!c.Start() || !c.WaitEnded(30000) || c.ExitCode() != 42) _exit(11);
        if (os::ParkedWorkers() != 1) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(os::ParkedWorkers(), 2u);  // the parent's are still there
}
#endif
