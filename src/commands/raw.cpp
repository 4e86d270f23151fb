// Raw pass-through: the caller's bytes in one frame, the reply unjudged.
#include "api.h"
#include "commands/commands.h"
#include "platform/guard.h"

namespace vkr::api {

uint32_t DEB_StrToStr(VKR_HANDLE Handle, const int32_t *pInSize, const uint8_t *pIn, int32_t *pOutSize,
                      uint8_t *pOut) {
    if (uint32_t r = CommandPrologue(Handle)) {
        *pOutSize = 0;
        return r;
    }
    const int32_t capacity = *pOutSize;
    if (capacity <= 0) {
        *pOutSize = 0;
        return VKR_ERROR_BAD_LENGTH;
    }
    const auto cap = static_cast<std::size_t>(capacity);

    // Everything the caller handed in is proven accessible before anything
    // is sent. Only the first 255 input bytes can reach the wire, so only
    // those are copied; the rest is probed.
    int32_t inSize = 0;
    Bytes content;
    if (!guard::ReadI32(pInSize, &inSize)) {
        *pOutSize = 0;
        return VKR_ERROR_NOACCESS;
    }
    if (inSize > 0) {
        const auto n = static_cast<std::size_t>(inSize);
        content.resize(n < kMaxFrameContent ? n : kMaxFrameContent);
        if (pIn == nullptr || !guard::CopyIn(&content[0], pIn, content.size()) || !guard::ProbeRead(pIn, n)) {
            *pOutSize = 0;
            return VKR_ERROR_NOACCESS;
        }
    }
    if (!guard::ProbeRead(pOut, cap)) {
        *pOutSize = 0;
        return VKR_ERROR_NOACCESS;
    }

    ExchangeResult ex = ExchangeCommand(Dev(Handle), MakeFrame(content), nullptr, 1);
    if (ex.Result != 0) return ex.Result;
    std::size_t count = ex.Reply.size() - 1;
    if (count > cap) count = cap;
    if (!guard::CopyOut(pOut, ex.Reply.data() + 1, count)) {
        *pOutSize = 0;
        return VKR_ERROR_NOACCESS;
    }
    *pOutSize = static_cast<int32_t>(count);
    return 0;
}

}  // namespace vkr::api
