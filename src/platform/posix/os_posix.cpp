// POSIX implementation of the operating-system layer: Win32-style mutex and
// semaphore objects on pthreads, a per-thread last-error value, a 32-bit
// monotonic millisecond tick, joinable threads and BSD sockets.
#include "platform/os.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

namespace vkr::os {

// ---- synchronisation objects --------------------------------------------

namespace {

// A mutex is a semaphore of maximum count 1 that starts free; the library
// never takes one recursively and never relies on ownership checks.
struct SyncObject {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    int32_t count;
    int32_t maximum;
};

SyncObject *NewSync(int32_t initial, int32_t maximum) {
    if (maximum <= 0 || initial < 0 || initial > maximum) return nullptr;
    auto *o = new (std::nothrow) SyncObject;
    if (!o) return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_mutex_init(&o->lock, nullptr);
    pthread_cond_init(&o->cond, &attr);
    pthread_condattr_destroy(&attr);
    o->count = initial;
    o->maximum = maximum;
    return o;
}

SyncObject *AsSync(std::uintptr_t raw) { return reinterpret_cast<SyncObject *>(raw); }
std::uintptr_t Raw(SyncObject *o) { return reinterpret_cast<std::uintptr_t>(o); }

uint32_t WaitSync(std::uintptr_t raw, uint32_t ms);
bool ReleaseSync(std::uintptr_t raw, int32_t count);
void CloseSync(std::uintptr_t raw);

}  // namespace

Mutex CreateMutexObject() { return Mutex{Raw(NewSync(1, 1))}; }

Semaphore CreateSemaphoreObject(int32_t initial, int32_t maximum) {
    return Semaphore{Raw(NewSync(initial, maximum))};
}

uint32_t WaitForObject(Mutex h, uint32_t ms) { return WaitSync(h.raw, ms); }
uint32_t WaitForObject(Semaphore h, uint32_t ms) { return WaitSync(h.raw, ms); }
bool ReleaseSemaphoreObject(Semaphore h, int32_t count) { return ReleaseSync(h.raw, count); }
bool ReleaseMutexObject(Mutex h) { return ReleaseSync(h.raw, 1); }
void CloseObject(Mutex h) { CloseSync(h.raw); }
void CloseObject(Semaphore h) { CloseSync(h.raw); }

namespace {

uint32_t WaitSync(std::uintptr_t raw, uint32_t ms) {
    SyncObject *o = AsSync(raw);
    if (!o) return kWaitFailed;
    timespec deadline{};
    if (ms != kInfinite) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    pthread_mutex_lock(&o->lock);
    uint32_t result = kWaitObject0;
    while (o->count == 0) {
        if (ms == kInfinite) {
            pthread_cond_wait(&o->cond, &o->lock);
        } else if (ms == 0 || pthread_cond_timedwait(&o->cond, &o->lock, &deadline) == ETIMEDOUT) {
            if (o->count == 0) result = kWaitTimeout;
            break;
        }
    }
    if (result == kWaitObject0) --o->count;
    pthread_mutex_unlock(&o->lock);
    return result;
}

bool ReleaseSync(std::uintptr_t raw, int32_t count) {
    SyncObject *o = AsSync(raw);
    if (!o || count <= 0) return false;
    pthread_mutex_lock(&o->lock);
    bool ok = count <= o->maximum - o->count;
    if (ok) o->count += count;
    pthread_mutex_unlock(&o->lock);
    if (ok) {
        if (count == 1) pthread_cond_signal(&o->cond);
        else pthread_cond_broadcast(&o->cond);
    }
    return ok;
}

void CloseSync(std::uintptr_t raw) {
    SyncObject *o = AsSync(raw);
    if (!o) return;
    pthread_cond_destroy(&o->cond);
    pthread_mutex_destroy(&o->lock);
    delete o;
}

}  // namespace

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
    static_cast<Thread *>(param)->RunBody();
    return nullptr;
}
}  // namespace

void Thread::Join() {
    bTerminated = true;
    if (hThread) {
        auto *t = static_cast<pthread_t *>(hThread);
        pthread_join(*t, nullptr);
        delete t;
        hThread = nullptr;
    }
}

bool Thread::Start() {
    if (hThread) return false;
    auto *t = new (std::nothrow) pthread_t;
    if (!t) return false;
    if (pthread_create(t, nullptr, ThreadEntry, this) != 0) {
        delete t;
        return false;
    }
    hThread = t;
    return true;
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
    return connect(static_cast<int>(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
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

long Recv(Socket s, void *buf, std::size_t len) {
    for (;;) {
        ssize_t n = recv(static_cast<int>(s), buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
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

// ---- files ------------------------------------------------------------------

FileReadResult ReadWholeFile(const char *path, std::string &out) {
    out.clear();
    if (!path || !*path) return FileReadResult::OpenFailed;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileReadResult::OpenFailed;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return FileReadResult::ReadFailed;
    // Windows cannot open a directory as a file; neither can we.
    if (S_ISDIR(st.st_mode)) return FileReadResult::OpenFailed;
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
