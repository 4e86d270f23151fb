// Guarded memory access on POSIX without a signal handler in the
// application's process. The kernel itself copies between the caller's
// memory and ours and reports an unmapped or protected page as EFAULT:
// normally with process_vm_readv/writev on our own process, one system call
// per access. Sandboxes (container runtimes' seccomp policies) may refuse
// those calls with ENOSYS or EPERM; the library then moves the bytes
// through a pipe of the calling thread's own instead, where write() reads
// the source and read() writes the destination, and either reports a bad
// page as EFAULT or a short count.
//
// Memory between the calling frame and the top of the calling thread's own
// stack is always mapped and writable: a caller's buffer there (a local
// variable of the application's) is copied without a system call. The
// stack's top comes from the C library; a frame outside that stack (a
// signal stack, a coroutine's or a fibre's) takes the guarded path, as does
// every range that is not wholly between the frame and the top.
#include "platform/guard.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace vkr::guard {

namespace {

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The process id changes only across fork, so it is read once and again in
// a forked child: a stale id would address the parent's memory.
std::atomic<pid_t> g_pid{0};
void RefreshPid() { g_pid.store(getpid(), std::memory_order_relaxed); }
pid_t OwnPid() {
    static const bool registered = [] {
        RefreshPid();
        pthread_atfork(nullptr, nullptr, RefreshPid);
        return true;
    }();
    (void)registered;
    return g_pid.load(std::memory_order_relaxed);
}

// ---- the calling thread's stack --------------------------------------------

// The sanitizers keep locals in places of their own (AddressSanitizer's fake
// stacks) and check every plain copy: there the kernel does every access.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kStackCopies = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kStackCopies = false;
#else
constexpr bool kStackCopies = true;
#endif
#else
constexpr bool kStackCopies = true;
#endif

// This thread's stack as the C library reports it, read on the thread's
// first guarded access. Plain data, so that the thread-local needs no
// constructor or destructor; in the static TLS block (24 bytes), so that
// reaching it is one instruction rather than a call on every access.
struct StackBounds {
    std::uintptr_t low = 0, high = 0;
    int state = 0;  // 0 not read yet, 1 known, 2 unknown (no fast path)
};
__attribute__((tls_model("initial-exec"))) thread_local StackBounds t_stack;

void ReadStackBounds(StackBounds &b) {
    b.state = 2;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size > 0) {
        b.low = reinterpret_cast<std::uintptr_t>(addr);
        b.high = b.low + size;
        b.state = 1;
    }
    pthread_attr_destroy(&attr);
}

// The span of this thread's stack that is certainly mapped as seen from
// `frame` (an address in a guard routine's own frame): [frame, top), or an
// empty span when the frame is not on the thread's own stack.
struct StackSpan {
    std::uintptr_t from = 1, to = 0;
    bool Holds(const void *p, std::size_t n) const {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        return a >= from && a <= to && n <= to - a;
    }
};

inline StackSpan OwnStack(std::uintptr_t frame) {
    if (!kStackCopies) return {};
    StackBounds &b = t_stack;
    if (b.state == 0) ReadStackBounds(b);
    if (b.state != 1 || frame < b.low || frame >= b.high) return {};
    return StackSpan{frame, b.high};
}

// A copy of the few bytes a count or a short reply has, without a call into
// the C library; source and destination never overlap.
inline void CopyBytes(void *dst, const void *src, std::size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        uint64_t a, b;
        __builtin_memcpy(&a, s, 8);
        __builtin_memcpy(&b, s + n - 8, 8);
        __builtin_memcpy(d, &a, 8);
        __builtin_memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, s, 4);
        __builtin_memcpy(&b, s + n - 4, 4);
        __builtin_memcpy(d, &a, 4);
        __builtin_memcpy(d + n - 4, &b, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

inline void FillBytes(void *dst, uint8_t value, std::size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    if (n > 16) {
        std::memset(d, value, n);
    } else if (n >= 8) {
        const uint64_t a = 0x0101010101010101ull * value;
        __builtin_memcpy(d, &a, 8);
        __builtin_memcpy(d + n - 8, &a, 8);
    } else if (n >= 4) {
        const uint32_t a = 0x01010101u * value;
        __builtin_memcpy(d, &a, 4);
        __builtin_memcpy(d + n - 4, &a, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = value;
    }
}

#define VKR_STACK_HERE() OwnStack(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)))

// False once process_vm_readv/writev have been refused.
std::atomic<bool> g_processVm{true};

constexpr std::size_t kZeroBlock = 4096;
alignas(64) const char kZeros[kZeroBlock] = {};

// ---- the pipe fallback ----------------------------------------------------

constexpr std::size_t kPipeChunk = PIPE_BUF;  // fits an empty pipe of any capacity

// The system calls themselves, not the C library's wrappers: a sanitizer's
// wrapper would check the very memory whose access is being tested.
ssize_t RawWrite(int fd, const void *p, std::size_t n) { return syscall(SYS_write, fd, p, n); }
ssize_t RawRead(int fd, void *p, std::size_t n) { return syscall(SYS_read, fd, p, n); }

class ThreadPipe {
public:
    ~ThreadPipe() {
        if (fds_[0] >= 0) close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
    }
    bool Open() {
        const pid_t pid = OwnPid();
        if (fds_[0] >= 0 && owner_ == pid) return true;
        // A child of fork inherits the pipe, which its parent still uses:
        // the child takes one of its own.
        if (fds_[0] >= 0) {
            close(fds_[0]);
            close(fds_[1]);
        }
        owner_ = pid;
        return pipe2(fds_, O_CLOEXEC | O_NONBLOCK) == 0 || (fds_[0] = fds_[1] = -1, false);
    }
    // Moves n bytes (n <= kPipeChunk) from src to dst; false when either
    // side has a page that cannot be read (src) or written (dst). The pipe
    // is empty again on return.
    bool Move(void *dst, const void *src, std::size_t n) {
        ssize_t in;
        do in = RawWrite(fds_[1], src, n);
        while (in < 0 && errno == EINTR);
        if (in < 0) return false;
        std::size_t out = 0;
        bool ok = static_cast<std::size_t>(in) == n;
        while (out < static_cast<std::size_t>(in)) {
            ssize_t k = RawRead(fds_[0], static_cast<char *>(dst) + out, static_cast<std::size_t>(in) - out);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            out += static_cast<std::size_t>(k);
        }
        if (out < static_cast<std::size_t>(in)) {
            ok = false;
            Drain();
        }
        return ok;
    }

private:
    void Drain() {
        char sink[512];
        for (;;) {
            ssize_t k = read(fds_[0], sink, sizeof sink);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return;
        }
    }
    int fds_[2] = {-1, -1};
    pid_t owner_ = 0;
};

bool PipeMove(void *dst, const void *src, std::size_t n) {
    thread_local ThreadPipe pipe;
    if (!pipe.Open()) return false;
    for (std::size_t done = 0; done < n;) {
        const std::size_t chunk = std::min(n - done, kPipeChunk);
        if (!pipe.Move(static_cast<char *>(dst) + done, static_cast<const char *>(src) + done, chunk)) return false;
        done += chunk;
    }
    return true;
}

// ---- process_vm_readv/writev ----------------------------------------------

enum class Result { Done, Fault, Refused };

// One system call for the whole range unless it is longer than the local
// vector can describe; a short count means a fault at that point.
Result VmTransfer(bool write, const iovec *local, int nLocal, void *remote, std::size_t n) {
    iovec r{remote, n};
    for (;;) {
        ssize_t got = write ? process_vm_writev(OwnPid(), local, static_cast<unsigned long>(nLocal), &r, 1, 0)
                            : process_vm_readv(OwnPid(), local, static_cast<unsigned long>(nLocal), &r, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == ENOSYS || errno == EPERM)) return Result::Refused;
        return got == static_cast<ssize_t>(n) ? Result::Done : Result::Fault;
    }
}

// Moves n bytes between our memory (local) and the caller's (remote).
bool Transfer(bool write, void *local, void *remote, std::size_t n) {
    if (n == 0) return true;
    if (g_processVm.load(std::memory_order_relaxed)) {
        // process_vm_* transfer at most SSIZE_MAX; caller ranges never come near.
        iovec l{local, n};
        switch (VmTransfer(write, &l, 1, remote, n)) {
        case Result::Done:
            return true;
        case Result::Fault:
            return false;
        case Result::Refused:
            g_processVm.store(false, std::memory_order_relaxed);
            break;
        }
    }
    return write ? PipeMove(remote, local, n) : PipeMove(local, remote, n);
}

}  // namespace

void Init() { OwnPid(); }
void Shutdown() {}

bool CopyIn(void *dst, const void *src, std::size_t n) {
    if (VKR_STACK_HERE().Holds(src, n)) {
        CopyBytes(dst, src, n);
        return true;
    }
    if (n > 0 && n <= 8 && g_processVm.load(std::memory_order_relaxed)) {
        // A count: one system call, no loop but the one for a signal.
        const iovec l{dst, n}, r{const_cast<void *>(src), n};
        ssize_t got;
        do got = process_vm_readv(OwnPid(), &l, 1, &r, 1, 0);
        while (got < 0 && errno == EINTR);
        if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return got == static_cast<ssize_t>(n);
    }
    return Transfer(false, dst, const_cast<void *>(src), n);
}

bool CopyOut(void *dst, const void *src, std::size_t n) {
    if (VKR_STACK_HERE().Holds(dst, n)) {
        CopyBytes(dst, src, n);
        return true;
    }
    return Transfer(true, const_cast<void *>(src), dst, n);
}

bool Fill(void *dst, uint8_t value, std::size_t n) {
    if (n == 0) return true;
    if (VKR_STACK_HERE().Holds(dst, n)) {
        FillBytes(dst, value, n);
        return true;
    }
    // One source block repeated in the local vector: one system call for up
    // to 256 KiB, and no larger memset than the range needs.
    char block[kZeroBlock];
    const std::size_t blockSize = std::min(n, kZeroBlock);
    const char *src = kZeros;
    if (value != 0) {
        std::memset(block, value, blockSize);
        src = block;
    }
    constexpr std::size_t kMaxVec = 64;  // 256 KiB a call, 1 KiB of vectors on the stack
    for (std::size_t done = 0; done < n;) {
        const std::size_t span = std::min(n - done, kMaxVec * blockSize);
        char *at = static_cast<char *>(dst) + done;
        if (g_processVm.load(std::memory_order_relaxed)) {
            iovec local[kMaxVec];
            int count = 0;
            for (std::size_t left = span; left > 0; ++count) {
                const std::size_t k = std::min(left, blockSize);
                local[count] = iovec{const_cast<char *>(src), k};
                left -= k;
            }
            const Result r = VmTransfer(true, local, count, at, span);
            if (r == Result::Fault) return false;
            if (r == Result::Done) {
                done += span;
                continue;
            }
            g_processVm.store(false, std::memory_order_relaxed);
        }
        for (std::size_t k = 0; k < span;) {
            const std::size_t chunk = std::min(span - k, blockSize);
            if (!PipeMove(at + k, src, chunk)) return false;
            k += chunk;
        }
        done += span;
    }
    return true;
}

// How many pieces, in order, lie wholly within the first `moved` bytes of
// one vectored transfer (none when it failed).
template <class Piece>
std::size_t WholePieces(const Piece *pieces, std::size_t count, ssize_t moved) {
    const std::size_t bytes = moved < 0 ? 0 : static_cast<std::size_t>(moved);
    std::size_t whole = 0;
    for (std::size_t done = 0; whole < count && done + pieces[whole].n <= bytes; ++whole) done += pieces[whole].n;
    return whole;
}

namespace {

std::size_t WriteOutGuarded(const OutPiece *pieces, std::size_t count) {
    // One process_vm_writev with a remote vector per piece: the kernel
    // writes them in order and stops at the first bad page, so the count it
    // returns says which pieces are whole. Zero pieces take the shared zero
    // block; whatever does not fit the vectors goes piece by piece.
    constexpr std::size_t kMaxPieces = 4, kMaxLocal = 16;
    if (count > kMaxPieces || !g_processVm.load(std::memory_order_relaxed)) return WriteOutEach(pieces, count);
    if (count == 2 && pieces[0].n > 0 && pieces[1].n > 0 && (pieces[0].src || pieces[0].n <= kZeroBlock) &&
        (pieces[1].src || pieces[1].n <= kZeroBlock)) {
        // The commands' usual pair (a count and a buffer): one local vector
        // per piece, no loop.
        const iovec l2[2] = {{const_cast<void *>(pieces[0].src ? pieces[0].src : kZeros), pieces[0].n},
                             {const_cast<void *>(pieces[1].src ? pieces[1].src : kZeros), pieces[1].n}};
        const iovec r2[2] = {{pieces[0].dst, pieces[0].n}, {pieces[1].dst, pieces[1].n}};
        ssize_t got;
        do got = process_vm_writev(OwnPid(), l2, 2, r2, 2, 0);
        while (got < 0 && errno == EINTR);
        if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return WholePieces(pieces, count, got);
        g_processVm.store(false, std::memory_order_relaxed);
        return WriteOutEach(pieces, count);
    }
    iovec local[kMaxLocal], remote[kMaxPieces];
    int nLocal = 0, nRemote = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const OutPiece &p = pieces[i];
        if (p.n == 0) continue;
        remote[nRemote++] = iovec{p.dst, p.n};
        total += p.n;
        if (p.src) {
            if (nLocal == static_cast<int>(kMaxLocal)) return WriteOutEach(pieces, count);
            local[nLocal++] = iovec{const_cast<void *>(p.src), p.n};
            continue;
        }
        for (std::size_t left = p.n; left > 0;) {
            if (nLocal == static_cast<int>(kMaxLocal)) return WriteOutEach(pieces, count);
            const std::size_t k = std::min(left, kZeroBlock);
            local[nLocal++] = iovec{const_cast<char *>(kZeros), k};
            left -= k;
        }
    }
    if (total == 0) return count;
    ssize_t got;
    do got = process_vm_writev(OwnPid(), local, static_cast<unsigned long>(nLocal), remote,
                               static_cast<unsigned long>(nRemote), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
        g_processVm.store(false, std::memory_order_relaxed);
        return WriteOutEach(pieces, count);
    }
    return WholePieces(pieces, count, got);
}

std::size_t ReadInGuarded(const InPiece *pieces, std::size_t count) {
    // As WriteOutGuarded: one process_vm_readv, a vector pair per piece.
    constexpr std::size_t kMaxPieces = 4;
    if (count > kMaxPieces || !g_processVm.load(std::memory_order_relaxed)) return ReadInEach(pieces, count);
    iovec local[kMaxPieces], remote[kMaxPieces];
    int n = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const InPiece &p = pieces[i];
        if (p.n == 0) continue;
        local[n] = iovec{p.dst, p.n};
        remote[n++] = iovec{const_cast<void *>(p.src), p.n};
        total += p.n;
    }
    if (total == 0) return count;
    ssize_t got;
    do got = process_vm_readv(OwnPid(), local, static_cast<unsigned long>(n), remote, static_cast<unsigned long>(n), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) {
        g_processVm.store(false, std::memory_order_relaxed);
        return ReadInEach(pieces, count);
    }
    return WholePieces(pieces, count, got);
}

}  // namespace

// Pieces on the thread's own stack are copied directly, in their turn; each
// run of other pieces is one guarded access.
std::size_t WriteOut(const OutPiece *pieces, std::size_t count) {
    const StackSpan stack = VKR_STACK_HERE();
    for (std::size_t i = 0; i < count;) {
        const OutPiece &p = pieces[i];
        if (stack.Holds(p.dst, p.n)) {
            if (p.src) CopyBytes(p.dst, p.src, p.n);
            else FillBytes(p.dst, 0, p.n);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < count && !stack.Holds(pieces[j].dst, pieces[j].n)) ++j;
        const std::size_t whole = WriteOutGuarded(pieces + i, j - i);
        if (whole < j - i) return i + whole;
        i = j;
    }
    return count;
}

std::size_t ReadIn(const InPiece *pieces, std::size_t count) {
    const StackSpan stack = VKR_STACK_HERE();
    for (std::size_t i = 0; i < count;) {
        const InPiece &p = pieces[i];
        if (stack.Holds(p.src, p.n)) {
            CopyBytes(p.dst, p.src, p.n);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < count && !stack.Holds(pieces[j].src, pieces[j].n)) ++j;
        const std::size_t whole = ReadInGuarded(pieces + i, j - i);
        if (whole < j - i) return i + whole;
        i = j;
    }
    return count;
}

bool ProbeRead(const void *src, std::size_t n) {
    if (VKR_STACK_HERE().Holds(src, n)) return true;
    // One byte of every page touched is enough to know the range is readable.
    const auto base = reinterpret_cast<std::uintptr_t>(src);
    const std::size_t page = PageSize();
    char byte;
    for (std::uintptr_t a = base; a - base < n; a = (a / page + 1) * page)
        if (!Transfer(false, &byte, reinterpret_cast<void *>(a), 1)) return false;
    return n == 0 || Transfer(false, &byte, reinterpret_cast<void *>(base + n - 1), 1);
}

bool CStrLen(const char *s, std::size_t *len) {
    // Read page by page: a terminator just before an unmapped page must not
    // make the read fail.
    char chunk[4096];
    const std::size_t page = PageSize() < sizeof chunk ? PageSize() : sizeof chunk;
    auto at = reinterpret_cast<std::uintptr_t>(s);
    std::size_t total = 0;
    for (;;) {
        std::size_t n = page - at % page;
        if (!Transfer(false, chunk, reinterpret_cast<void *>(at), n)) return false;
        if (const void *z = std::memchr(chunk, 0, n)) {
            *len = total + static_cast<std::size_t>(static_cast<const char *>(z) - chunk);
            return true;
        }
        total += n;
        at += n;
    }
}

}  // namespace vkr::guard
