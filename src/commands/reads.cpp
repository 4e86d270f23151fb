// Status and input reads: "RSta", "RADI" and "RAWL".
#include "api.h"
#include "commands/commands.h"
#include "platform/guard.h"

namespace vkr::api {

namespace {

uint32_t ReadBlock(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, const Bytes &request, bool clear) {
    if (uint32_t r = CommandPrologue(Handle)) {
        *pBufSize = 0;
        return r;
    }
    const int32_t capacity = *pBufSize;
    if (capacity <= 0) {
        *pBufSize = 0;
        return VKR_ERROR_BAD_LENGTH;
    }
    const auto cap = static_cast<std::size_t>(capacity);
    if (clear && !guard::Fill(pBuf, 0, cap)) {
        *pBufSize = 0;
        return VKR_ERROR_NOACCESS;
    }
    ExchangeResult ex = ExchangeCommand(Dev(Handle), request, "R_OK", 1);
    if (WaitFailed(ex.Result)) return ex.Result;
    if (ex.Result != 0 || ex.Payload.empty()) {
        *pBufSize = 0;
        return ex.Result;
    }
    std::size_t count = static_cast<uint8_t>(ex.Payload[0]);
    if (count > ex.Payload.size() - 1) count = ex.Payload.size() - 1;
    if (count > cap) count = cap;
    if (!guard::CopyOut(pBuf, ex.Payload.data() + 1, count)) {
        *pBufSize = 0;
        return VKR_ERROR_NOACCESS;
    }
    *pBufSize = static_cast<int32_t>(count);
    return 0;
}

}  // namespace

uint32_t GetStatus(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf) {
    return ReadBlock(Handle, pBufSize, pBuf, MakeFrame("RSta"), false);
}

uint32_t DIO_ReadAll(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf) {
    return ReadBlock(Handle, pBufSize, pBuf, MakeFrame("RADI"), true);
}

uint32_t CSA_ReadAllWithLatch(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, uint32_t Latch) {
    const char latch = static_cast<char>(Latch & 0xFF);
    return ReadBlock(Handle, pBufSize, pBuf, MakeFrame("RAWL" + MakeFrame(std::string_view(&latch, 1))), true);
}

}  // namespace vkr::api
