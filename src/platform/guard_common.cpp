#include "platform/guard.h"

#include <cstdint>
#include <cstring>

namespace vkr::guard {

bool CopyCString(const char *s, std::string &out) {
    out.clear();
    if (s == nullptr) return true;
#if defined(_WIN32)
    std::size_t len = 0;
    if (!CStrLen(s, &len)) return false;
    out.resize(len);  // may throw; kept outside the guarded access
    return len == 0 || CopyIn(&out[0], s, len);
#else
    // Each guarded access is a system call here: the text is taken as it is
    // read, up to the end of each page, so a short text costs one. A
    // terminator just before an unreadable page must not make it fail.
    constexpr std::size_t kPage = 4096;
    char chunk[kPage];
    for (auto at = reinterpret_cast<std::uintptr_t>(s);;) {
        const std::size_t n = kPage - at % kPage;
        if (!CopyIn(chunk, reinterpret_cast<const void *>(at), n)) return false;
        if (const void *z = std::memchr(chunk, 0, n)) {
            out.append(chunk, static_cast<std::size_t>(static_cast<const char *>(z) - chunk));  // may throw
            return true;
        }
        out.append(chunk, n);
        at += n;
    }
#endif
}

std::size_t WriteOutEach(const OutPiece *pieces, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const OutPiece &p = pieces[i];
        if (!(p.src ? CopyOut(p.dst, p.src, p.n) : Fill(p.dst, 0, p.n))) return i;
    }
    return count;
}

std::size_t ReadInEach(const InPiece *pieces, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!CopyIn(pieces[i].dst, pieces[i].src, pieces[i].n)) return i;
    return count;
}

}  // namespace vkr::guard
