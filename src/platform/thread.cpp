// The thread object on every platform, and the process's pool of parked
// workers.
#include <cstring>
#include <new>
#include <thread>

#include "platform/os.h"
#include "platform/spin.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace vkr::os {

namespace {

enum : int {
    kBusy,    // running a body, or handed one
    kDone,    // the body has ended; its joiner has not come yet
    kParked,  // in the pool
    kGone,    // ended on its own after idling unjoined; the joiner releases it
};

struct Worker {
    void *sys = nullptr;  // the system thread
    Semaphore go;         // a body to run (job set), or quit
    Semaphore done;       // the body has ended
    Thread *job = nullptr;
    bool quit = false;
    int state = kBusy;  // under the pool's lock
    uint32_t parkedAt = 0;  // tick count when parked; under the pool's lock
    uint32_t generation = 0;
    Worker *next = nullptr;  // in the pool
    // The CPUs the thread was last put on (placed false: not known, as for
    // a thread that inherited its creator's).
    bool placed = false;
    alignas(8) unsigned char cpus[sizeof Placement::mask];
};

std::atomic<uint32_t> g_idleMs{kWorkerIdleMs};
constexpr uint32_t kUnjoinedMs = 1000;
std::atomic<std::size_t> g_liveWorkers{0};  // system threads of the pool that have not ended

void FreeWorker(Worker *w) {
    CloseObject(w->go);
    CloseObject(w->done);
    delete w;
}

class WorkerPool {
public:
    WorkerPool() {
#if !defined(_WIN32)
        pthread_atfork(nullptr, nullptr, [] { Pool().AfterFork(); });
#endif
    }
    static WorkerPool &Pool() {
        // Never destroyed: parked workers may still idle out while the
        // process exits.
        static WorkerPool *p = new WorkerPool;
        return *p;
    }
    uint32_t Generation() const { return generation_.load(std::memory_order_relaxed); }

    Worker *Take() {
        Hold hold(busy_);
        Worker *w = parked_;
        if (!w) return nullptr;
        parked_ = w->next;
        --count_;
        w->state = kBusy;
        return w;
    }
    // After the joiner has seen the body end: park the worker, or end it
    // when the pool is full or the worker has ended on its own.
    void GiveBack(Worker *w) {
        bool end = false;
        {
            Hold hold(busy_);
            if (w->generation != Generation()) return;  // a parent's worker: it does not run here
            if (w->state == kGone) {
                end = true;
            } else if (count_ < kMaxParkedWorkers) {
                w->state = kParked;
                w->parkedAt = SystemTickCount();
                w->next = parked_;
                parked_ = w;
                ++count_;
                return;
            } else {
                w->state = kBusy;
                w->quit = true;
                end = true;
            }
        }
        if (w->quit) ReleaseSemaphoreObject(w->go, 1);
        if (end) {
            JoinSystemThread(w->sys);
            FreeWorker(w);
        }
    }
    void Done(Worker *w) {
        Hold hold(busy_);
        w->state = kDone;
    }
    // A wait for work has timed out: true when the worker is to end now;
    // else *rest is how long it waits next. A parked worker ends once the
    // idle time has passed since it was parked, however the waits fell.
    bool Idle(Worker *w, uint32_t idle, bool *selfRelease, uint32_t *rest) {
        Hold hold(busy_);
        *rest = idle;
        if (w->state == kDone) {
            // Nobody has joined it: it ends, and the joiner, if one comes,
            // releases it.
            w->state = kGone;
            *selfRelease = false;
            return true;
        }
        if (w->state != kParked) return false;  // taken meanwhile: its body is coming
        const uint32_t parked = SystemTickCount() - w->parkedAt;
        if (parked < idle) {
            *rest = idle - parked;
            return false;
        }
        for (Worker **p = &parked_; *p; p = &(*p)->next)
            if (*p == w) {
                *p = w->next;
                --count_;
                break;
            }
        *selfRelease = true;
        return true;
    }
    void EndAll() {
        Worker *list;
        {
            Hold hold(busy_);
            list = parked_;
            parked_ = nullptr;
            count_ = 0;
            for (Worker *w = list; w; w = w->next) {
                w->state = kBusy;
                w->quit = true;
            }
        }
        while (list) {
            Worker *w = list;
            list = w->next;
            ReleaseSemaphoreObject(w->go, 1);
            JoinSystemThread(w->sys);
            FreeWorker(w);
        }
    }
    std::size_t Count() {
        Hold hold(busy_);
        return count_;
    }
    // In a child of fork only the forking thread runs: the parent's workers
    // are not there. Their records are left alone (their lock may have been
    // held by a thread that is not here either).
    void AfterFork() {
        busy_.clear();
        parked_ = nullptr;
        count_ = 0;
        generation_.fetch_add(1, std::memory_order_relaxed);
    }

private:
    using Hold = SpinHold;
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    Worker *parked_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<uint32_t> generation_{0};
};

WorkerPool &Pool() { return WorkerPool::Pool(); }

}  // namespace

void RunWorker(void *param) {
    auto *w = static_cast<Worker *>(param);
    // A new worker waits for its first body like a parked one: Start raises
    // go at once, Reserve when the body is woken.
    for (bool ran = false;; ran = true) {
        // After a body, a joiner normally comes at once: a worker whose body
        // nobody joins (a connection that ended by itself and is never
        // disconnected) ends after a second, as a thread of its own would
        // have at once. A parked one waits out the whole idle time, counted
        // from when it was parked.
        const uint32_t idle = g_idleMs.load(std::memory_order_relaxed);
        for (uint32_t wait = ran && idle > kUnjoinedMs ? kUnjoinedMs : idle;;) {
            if (WaitForObject(w->go, wait) == kWaitObject0) break;
            bool selfRelease = false;
            if (Pool().Idle(w, idle, &selfRelease, &wait)) {
                if (selfRelease) {
                    ReleaseSystemThreadSelf(w->sys);
                    FreeWorker(w);
                }
                g_liveWorkers.fetch_sub(1);
                return;
            }
        }
        if (w->quit) {
            g_liveWorkers.fetch_sub(1);
            return;
        }
        w->job->RunBody();  // the job's object may be gone once done is raised
        w->job = nullptr;
        Pool().Done(w);
        ReleaseSemaphoreObject(w->done, 1);
    }
}

Thread::Thread() = default;

Thread::~Thread() { Join(); }

uint32_t Thread::RunBody() {
    const uint32_t code = Execute();
    exitCode = code;
    return code;
}

bool Thread::Start(Placement *placement) {
    if (!Reserve(placement)) return false;
    Wake();
    return true;
}

bool Thread::Reserve(Placement *placement) {
    if (hThread) return false;
    Worker *w = Pool().Take();
    if (w) {
        if (placement) {
            if (!placement->read) ReadPlacement(*placement);
            if (placement->known && !(w->placed && std::memcmp(w->cpus, placement->mask, sizeof w->cpus) == 0)) {
                w->placed = PlaceSystemThread(w->sys, *placement);
                if (w->placed) std::memcpy(w->cpus, placement->mask, sizeof w->cpus);
            }
        }
        w->job = this;
        hThread = w;
        return true;
    }
    w = new (std::nothrow) Worker;
    if (!w) return false;
    w->go = CreateSemaphoreObject(0, 1);
    w->done = CreateSemaphoreObject(0, 1);
    w->job = this;
    w->generation = Pool().Generation();
    if (placement && placement->known) {
        // It inherits the CPUs just read.
        w->placed = true;
        std::memcpy(w->cpus, placement->mask, sizeof w->cpus);
    }
    g_liveWorkers.fetch_add(1);
    if (!w->go || !w->done || !(w->sys = StartSystemThread(w))) {
        g_liveWorkers.fetch_sub(1);  // no thread
        FreeWorker(w);
        return false;
    }
    hThread = w;
    return true;
}

void Thread::Wake() {
    if (auto *w = static_cast<Worker *>(hThread)) ReleaseSemaphoreObject(w->go, 1);
}

void Thread::Drop(uint32_t code) {
    auto *w = static_cast<Worker *>(hThread);
    if (!w) return;
    // It never left its wait for go: back to the pool as it is.
    w->job = nullptr;
    exitCode = code;
    bTerminated = true;
    GiveBack();
}

void Thread::GiveBack() {
    auto *w = static_cast<Worker *>(hThread);
    hThread = nullptr;
    Pool().GiveBack(w);
}

void Thread::Join() {
    bTerminated = true;
    auto *w = static_cast<Worker *>(hThread);
    if (!w) return;
    // A parent's worker never ends here (after fork it does not exist).
    if (w->generation != Pool().Generation()) {
        hThread = nullptr;
        return;
    }
    WaitForObject(w->done, kInfinite);
    GiveBack();
}

bool Thread::WaitEnded(uint32_t ms) {
    auto *w = static_cast<Worker *>(hThread);
    if (w && w->generation == Pool().Generation()) {
        if (WaitForObject(w->done, ms) != kWaitObject0) return false;
        GiveBack();
    }
    Join();
    return true;
}

void SetWorkerIdleTime(uint32_t ms) { g_idleMs.store(ms ? ms : kWorkerIdleMs); }
std::size_t ParkedWorkers() { return Pool().Count(); }
std::size_t LiveWorkers() { return g_liveWorkers.load(); }
void EndParkedWorkers() { Pool().EndAll(); }

}  // namespace vkr::os
