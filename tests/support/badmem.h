// Memory with a chosen protection, for the tests of guarded access to
// caller memory: pages the process cannot read, or can only read.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vkrtest {

class Pages {
public:
    enum Prot { NoAccess, ReadOnly, ReadWrite };

    explicit Pages(std::size_t count = 1, Prot prot = NoAccess) : size_(count * PageSize()) {
#ifdef _WIN32
        base_ = static_cast<uint8_t *>(VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
#endif
        Protect(prot);
    }
    ~Pages() { Free(); }
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;

    uint8_t *data() const { return base_; }
    std::size_t size() const { return size_; }

    // Changes the protection of page `index` (all pages when index < 0).
    void Protect(Prot prot, int index = -1) {
        if (!base_) return;
        uint8_t *at = index < 0 ? base_ : base_ + static_cast<std::size_t>(index) * PageSize();
        const std::size_t len = index < 0 ? size_ : PageSize();
#ifdef _WIN32
        DWORD old;
        const DWORD p = prot == NoAccess ? PAGE_NOACCESS : prot == ReadOnly ? PAGE_READONLY : PAGE_READWRITE;
        VirtualProtect(at, len, p, &old);
#else
        const int p = prot == NoAccess ? PROT_NONE : prot == ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
        mprotect(at, len, p);
#endif
    }

    // Returns the pages to the system; data() then points at unmapped memory.
    void Free() {
        if (!base_ || freed_) return;
#ifdef _WIN32
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, size_);
#endif
        freed_ = true;
    }

    static std::size_t PageSize() {
#ifdef _WIN32
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        return si.dwPageSize;
#else
        return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
    }

private:
    uint8_t *base_ = nullptr;
    std::size_t size_;
    bool freed_ = false;
};

}  // namespace vkrtest
