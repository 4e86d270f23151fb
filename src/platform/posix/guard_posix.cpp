// Guarded memory access on POSIX: the kernel copies between the caller's
// memory and ours with process_vm_readv/writev on our own process and
// reports an unmapped or protected page as EFAULT, so no signal handler is
// ever installed in the application's process.
#include "platform/guard.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace vkr::guard {

namespace {

std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Moves n bytes with one system call per iovec pair; partial transfers only
// happen at iovec boundaries, so a short count means a fault.
bool Transfer(bool write, void *local, void *remote, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        iovec l{static_cast<char *>(local) + done, n - done};
        iovec r{static_cast<char *>(remote) + done, n - done};
        ssize_t got = write ? process_vm_writev(getpid(), &l, 1, &r, 1, 0)
                            : process_vm_readv(getpid(), &l, 1, &r, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

void Init() {}
void Shutdown() {}

bool CopyIn(void *dst, const void *src, std::size_t n) {
    return n == 0 || Transfer(false, dst, const_cast<void *>(src), n);
}

bool CopyOut(void *dst, const void *src, std::size_t n) {
    return n == 0 || Transfer(true, const_cast<void *>(src), dst, n);
}

bool Fill(void *dst, uint8_t value, std::size_t n) {
    char block[4096];
    std::memset(block, value, sizeof block);
    for (std::size_t done = 0; done < n;) {
        std::size_t chunk = n - done < sizeof block ? n - done : sizeof block;
        if (!Transfer(true, block, static_cast<char *>(dst) + done, chunk)) return false;
        done += chunk;
    }
    return true;
}

bool ProbeRead(const void *src, std::size_t n) {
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
