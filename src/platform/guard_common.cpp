#include "platform/guard.h"

namespace vkr::guard {

bool CopyCString(const char *s, std::string &out) {
    out.clear();
    if (s == nullptr) return true;
    std::size_t len = 0;
    if (!CStrLen(s, &len)) return false;
    out.resize(len);  // may throw; kept outside the guarded access
    return len == 0 || CopyIn(&out[0], s, len);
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
