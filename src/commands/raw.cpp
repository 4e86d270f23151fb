// Raw pass-through: the caller's bytes in one frame, the reply unjudged.
#include "api.h"
#include "commands/commands.h"
#include "platform/guard.h"

namespace vkr::api {

uint32_t DEB_StrToStr(VKR_HANDLE Handle, const int32_t *pInSize, const uint8_t *pIn, int32_t *pOutSize,
                      uint8_t *pOut) {
    TVClientSock *dev = nullptr;
    if (uint32_t r = CommandPrologue(Handle, &dev)) return Refuse(r, pOutSize);
    const int32_t capacity = *pOutSize;
    if (capacity <= 0) return Refuse(VKR_ERROR_BAD_LENGTH, pOutSize);
    const auto cap = static_cast<std::size_t>(capacity);

    // Everything the caller handed in is proven accessible before anything
    // is sent. Only the first 255 input bytes can reach the wire, so only
    // those are copied; the rest is probed.
    int32_t inSize = 0;
    Bytes content;
    if (!guard::ReadI32(pInSize, &inSize)) return Refuse(VKR_ERROR_NOACCESS, pOutSize);
    if (inSize > 0) {
        const auto n = static_cast<std::size_t>(inSize);
        content.resize(n < kMaxFrameContent ? n : kMaxFrameContent);
        if (pIn == nullptr || !guard::CopyIn(&content[0], pIn, content.size()) || !guard::ProbeRead(pIn, n))
            return Refuse(VKR_ERROR_NOACCESS, pOutSize);
    }
    if (!guard::ProbeRead(pOut, cap)) return Refuse(VKR_ERROR_NOACCESS, pOutSize);

    return FinishRaw(ExchangeCommand(*dev, MakeFrame(content), nullptr, 1), pOut, cap, pOutSize);
}

}  // namespace vkr::api
