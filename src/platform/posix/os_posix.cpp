// POSIX implementation of the operating-system layer: Win32-style mutexes
// (pthread mutexes) and semaphores (a futex word), a per-thread last-error
// value, a 32-bit monotonic millisecond tick, joinable threads with small
// stacks and BSD sockets.
#include "platform/os.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

namespace vkr::os {

// ---- synchronisation objects --------------------------------------------

namespace {

// A mutex is one futex word: 0 free, 1 held, 2 held with a thread waiting.
// Uncontended, taking and dropping it are one atomic operation each and no
// system call; an unlock enters the kernel only when a thread waits.
struct FutexMutex {
    std::atomic<int32_t> word{0};
};
FutexMutex *AsMutex(std::uintptr_t raw) { return reinterpret_cast<FutexMutex *>(raw); }

// A counting semaphore on one futex word. The count lives in user space: a
// release that finds nobody waiting and a wait that finds a count make no
// system call, so handing one item from a thread to a waiting one costs one
// wake and one wait.
struct FutexSemaphore {
    std::atomic<int32_t> count;
    std::atomic<int32_t> waiters{0};
    int32_t maximum;
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "the count is the futex word");

FutexSemaphore *AsSemaphore(std::uintptr_t raw) { return reinterpret_cast<FutexSemaphore *>(raw); }

long Futex(std::atomic<int32_t> *word, int op, int32_t value, const timespec *deadline) {
    return syscall(SYS_futex, reinterpret_cast<int32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, deadline,
                   nullptr, FUTEX_BITSET_MATCH_ANY);
}

bool TryTake(FutexSemaphore *s) {
    int32_t c = s->count.load(std::memory_order_relaxed);
    while (c > 0)
        if (s->count.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

// Now plus ms on the given clock: futex waits take CLOCK_MONOTONIC, the
// pthread timed calls CLOCK_REALTIME.
timespec DeadlineAfter(uint32_t ms, clockid_t clock = CLOCK_MONOTONIC) {
    timespec d{};
    clock_gettime(clock, &d);
    d.tv_sec += ms / 1000;
    d.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (d.tv_nsec >= 1000000000L) {
        d.tv_sec += 1;
        d.tv_nsec -= 1000000000L;
    }
    return d;
}

}  // namespace

Mutex CreateMutexObject() { return Mutex{reinterpret_cast<std::uintptr_t>(new (std::nothrow) FutexMutex)}; }

Semaphore CreateSemaphoreObject(int32_t initial, int32_t maximum) {
    if (maximum <= 0 || initial < 0 || initial > maximum) return Semaphore{};
    auto *s = new (std::nothrow) FutexSemaphore;
    if (!s) return Semaphore{};
    s->count.store(initial, std::memory_order_relaxed);
    s->maximum = maximum;
    return Semaphore{reinterpret_cast<std::uintptr_t>(s)};
}

uint32_t WaitForObject(Mutex h, uint32_t ms) {
    FutexMutex *m = AsMutex(h.raw);
    if (!m) return kWaitFailed;
    int32_t c = 0;
    if (m->word.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return kWaitObject0;
    if (ms == 0) return kWaitTimeout;
    const timespec deadline = ms == kInfinite ? timespec{} : DeadlineAfter(ms);
    // Held: mark it contended and sleep until the holder's unlock wakes us.
    while (m->word.exchange(2, std::memory_order_acquire) != 0) {
        const long r = Futex(&m->word, FUTEX_WAIT_BITSET, 2, ms == kInfinite ? nullptr : &deadline);
        if (r < 0 && errno == ETIMEDOUT) return kWaitTimeout;
    }
    return kWaitObject0;
}

uint32_t WaitForObject(Semaphore h, uint32_t ms) {
    FutexSemaphore *s = AsSemaphore(h.raw);
    if (!s) return kWaitFailed;
    if (TryTake(s)) return kWaitObject0;
    if (ms == 0) return kWaitTimeout;
    const timespec deadline = ms == kInfinite ? timespec{} : DeadlineAfter(ms);
    for (;;) {
        // Announce the wait before looking at the count once more; a release
        // adds to the count before it looks for waiters. Whichever comes
        // second sees the other, so no wake-up is lost.
        s->waiters.fetch_add(1, std::memory_order_seq_cst);
        long r = 0;
        if (s->count.load(std::memory_order_seq_cst) == 0)
            r = Futex(&s->count, FUTEX_WAIT_BITSET, 0, ms == kInfinite ? nullptr : &deadline);
        const int err = r < 0 ? errno : 0;
        s->waiters.fetch_sub(1, std::memory_order_relaxed);
        if (TryTake(s)) return kWaitObject0;
        if (err == ETIMEDOUT) return kWaitTimeout;
        if (err != 0 && err != EAGAIN && err != EINTR) return kWaitFailed;
    }
}

bool ReleaseMutexObject(Mutex h) {
    FutexMutex *m = AsMutex(h.raw);
    if (!m) return false;
    if (m->word.exchange(0, std::memory_order_release) == 2) Futex(&m->word, FUTEX_WAKE, 1, nullptr);
    return true;
}

bool ReleaseSemaphoreObject(Semaphore h, int32_t count) {
    FutexSemaphore *s = AsSemaphore(h.raw);
    if (!s || count <= 0) return false;
    int32_t c = s->count.load(std::memory_order_relaxed);
    do {
        if (count > s->maximum - c) return false;
    } while (!s->count.compare_exchange_weak(c, c + count, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (s->waiters.load(std::memory_order_seq_cst) > 0) Futex(&s->count, FUTEX_WAKE, count, nullptr);
    return true;
}

void CloseObject(Mutex h) { delete AsMutex(h.raw); }

void CloseObject(Semaphore h) { delete AsSemaphore(h.raw); }

// ---- last-error and ticks -----------------------------------------------

namespace {
thread_local uint32_t t_lastError = 0;
std::atomic<TickSource> g_tickSource{nullptr};
}  // namespace

void SetLastErrorValue(uint32_t code) { t_lastError = code; }
uint32_t LastErrorValue() { return t_lastError; }

uint32_t SystemTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

uint32_t TickCount() {
    TickSource src = g_tickSource.load(std::memory_order_relaxed);
    return src ? src() : SystemTickCount();
}

void SetTickSource(TickSource source) { g_tickSource.store(source); }

// ---- threads --------------------------------------------------------------

namespace {
void *ThreadEntry(void *param) {
    RunWorker(param);
    return nullptr;
}
}  // namespace

void *StartSystemThread(void *worker) {
    auto *t = new (std::nothrow) pthread_t;
    if (!t) return nullptr;
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r == 0) {
        pthread_attr_setstacksize(&attr, kWorkerStackSize);
        r = pthread_create(t, &attr, ThreadEntry, worker);
        pthread_attr_destroy(&attr);
    }
    // An application with a large static TLS block leaves too little of a
    // small stack: then the thread gets the default size.
    if (r == EINVAL) r = pthread_create(t, nullptr, ThreadEntry, worker);
    if (r != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

static_assert(sizeof(cpu_set_t) == sizeof Placement::mask, "a placement holds one cpu_set_t");

void ReadPlacement(Placement &p) {
    p.read = true;
    cpu_set_t set;
    CPU_ZERO(&set);
    p.known = pthread_getaffinity_np(pthread_self(), sizeof set, &set) == 0;
    if (p.known) std::memcpy(p.mask, &set, sizeof set);
}

bool PlaceSystemThread(void *t, const Placement &p) {
    cpu_set_t set;
    std::memcpy(&set, p.mask, sizeof set);
    return pthread_setaffinity_np(*static_cast<pthread_t *>(t), sizeof set, &set) == 0;
}

void JoinSystemThread(void *t) {
    auto *p = static_cast<pthread_t *>(t);
    pthread_join(*p, nullptr);
    delete p;
}

void ReleaseSystemThreadSelf(void *t) {
    // The library stays mapped once loaded (it is linked not to be unloaded),
    // so the few instructions this thread still runs are safe.
    auto *p = static_cast<pthread_t *>(t);
    pthread_detach(*p);
    delete p;
}

// ---- fork ---------------------------------------------------------------------

std::atomic<uint32_t> g_processGeneration{0};

namespace {
struct ForkHooks {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};
ForkHooks g_forkHooks{};
void ForkPrepare() {
    if (g_forkHooks.prepare) g_forkHooks.prepare();
}
void ForkParent() {
    if (g_forkHooks.parent) g_forkHooks.parent();
}
void ForkChild() {
    g_processGeneration.fetch_add(1, std::memory_order_relaxed);
    if (g_forkHooks.child) g_forkHooks.child();
}
}  // namespace

void WatchForks(void (*prepare)(), void (*parent)(), void (*child)()) {
    // Registered once per process; glibc drops the handlers again when the
    // library is unloaded.
    static const bool registered = [&] {
        g_forkHooks = ForkHooks{prepare, parent, child};
        return pthread_atfork(ForkPrepare, ForkParent, ForkChild) == 0;
    }();
    (void)registered;
}

// ---- sockets ----------------------------------------------------------------

bool SocketLibraryStart() { return true; }
void SocketLibraryCleanup() {}

Socket TcpSocket() {
    // Close-on-exec: a child process of the application must not keep the
    // module connection open.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? kInvalidSocket : s;
}

bool Connect(Socket s, uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addr;
    const int fd = static_cast<int>(s);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return true;
    if (errno != EINTR) return false;
    // A signal (from a handler installed without SA_RESTART) ended the wait,
    // not the attempt: it goes on in the kernel, and connecting again would
    // only fail with EALREADY. Wait for it to end and take its outcome.
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int r = poll(&p, 1, -1);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

long Send(Socket s, const void *buf, std::size_t len) {
    // A blocking send sends everything unless the connection fails;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the
    // application's process.
    const char *p = static_cast<const char *>(buf);
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = send(static_cast<int>(s), p + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<long>(done) : static_cast<long>(n);
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

// The caller's send and the reader's receive are made as bare system calls:
// the C library's wrappers are cancellation points, which cost a few dozen
// instructions a call, and the library's threads are never cancelled.
std::size_t SendNow(Socket s, const void *buf, std::size_t len) {
    for (;;) {
        const long n = syscall(SYS_sendto, static_cast<int>(s), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

long Recv(Socket s, void *buf, std::size_t len) {
    for (;;) {
        const long n = syscall(SYS_recvfrom, static_cast<int>(s), buf, len, 0, nullptr, nullptr);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void ShutdownBoth(Socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
void CloseSocket(Socket s) { close(static_cast<int>(s)); }

uint32_t InetAddr(const char *text) { return inet_addr(text); }

uint32_t GetHostByNameFirst(const char *name) {
    // getaddrinfo is the thread-safe form of gethostbyname here.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return kInaddrNone;
    uint32_t a = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

// ---- memory -----------------------------------------------------------------

namespace {
// Receive blocks of closed connections that used only their first page, kept
// for the next connections (as many as there are parked workers): connecting
// then maps nothing and disconnecting unmaps nothing, and an unmap of pages
// that threads on other CPUs touched makes every one of those CPUs flush its
// address cache. The lock is only ever tried: when another thread (or, in a
// child of fork, a thread that is not there) holds it, a block is mapped or
// unmapped as it would be without the cache.
struct KeptBlock {
    void *data;
    std::size_t size;
};
std::atomic_flag g_keptBusy = ATOMIC_FLAG_INIT;
KeptBlock g_kept[kMaxParkedWorkers];
std::size_t g_keptCount = 0;
}  // namespace

PageBlock::PageBlock(std::size_t size) : data_(nullptr), size_(size) {
    if (!g_keptBusy.test_and_set(std::memory_order_acquire)) {
        for (std::size_t i = g_keptCount; i-- > 0;)
            if (g_kept[i].size == size) {
                data_ = static_cast<char *>(g_kept[i].data);
                g_kept[i] = g_kept[--g_keptCount];
                break;
            }
        g_keptBusy.clear(std::memory_order_release);
        if (data_) return;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<char *>(p);
}

void PageBlock::Recycle() {
    if (!data_ || g_keptBusy.test_and_set(std::memory_order_acquire)) return;
    if (g_keptCount < kMaxParkedWorkers) g_kept[g_keptCount++] = {std::exchange(data_, nullptr), size_};
    g_keptBusy.clear(std::memory_order_release);
}

PageBlock::~PageBlock() {
    if (data_) munmap(data_, size_);
}

// ---- files ------------------------------------------------------------------

FileReadResult ReadWholeFile(const char *path, std::string &out) {
    out.clear();
    if (!path || !*path) return FileReadResult::OpenFailed;
    // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly for
    // ever; no regular file is affected by it.
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return FileReadResult::OpenFailed;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return FileReadResult::ReadFailed;
    // Only a regular file holds firmware: a directory, FIFO, socket or
    // device counts as a file that cannot be opened.
    if (!S_ISREG(st.st_mode)) return FileReadResult::OpenFailed;
    if (st.st_size >= 0x80000000LL) return FileReadResult::TooLarge;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FileReadResult::ReadFailed;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return FileReadResult::Ok;
}

}  // namespace vkr::os
