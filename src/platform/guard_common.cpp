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

}  // namespace vkr::guard
