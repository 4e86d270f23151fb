// Status and input reads: the status block, the inputs, the inputs with their latched changes.
#include <utility>

#include "api.h"
#include "commands/commands.h"
#include "velkor_protocol.h"

#include "platform/guard.h"

namespace vkr::api {

namespace {

uint32_t ReadBlock(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, Bytes &&request, bool clear) {
    TDeviceUse dev;
    int32_t capacity = 0;
    bool countRead = false, clearFailed = false;
    // The count is read with the handle's tags, in one guarded access.
    if (uint32_t r = CommandPrologue(Handle, &dev, pBufSize, &capacity, &countRead)) return Refuse(r, pBufSize);
    if (!countRead || !WriteBackAndClear(pBufSize, capacity, pBuf, clear, &clearFailed)) return VKR_ERROR_NOACCESS;
    // Checked before clearFailed, so a size of zero or less gives VKR_ERROR_BAD_LENGTH even when
    // the clear also failed.
    if (capacity <= 0) return Refuse(VKR_ERROR_BAD_LENGTH, pBufSize);
    if (clearFailed) return Refuse(VKR_ERROR_NOACCESS, pBufSize);
    // capacity is positive here, so the cast keeps its value: 64 stays 64.
    const auto cap = static_cast<std::size_t>(capacity);
    return FinishRead(ExchangeCommand(*dev, std::move(request), protocol::kReadOk.data(), 1), pBuf, cap, pBufSize);
}

}  // namespace

// The status read alone passes clear as false; both input reads pass true.
uint32_t GetStatus(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf) {
    return ReadBlock(Handle, pBufSize, pBuf, MakeFrame(protocol::kReadStatus.code), false);
}

uint32_t DIO_ReadAll(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf) {
    return ReadBlock(Handle, pBufSize, pBuf, MakeFrame(protocol::kReadInputs.code), true);
}

uint32_t CSA_ReadAllWithLatch(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, uint32_t Latch) {
    // Only the low byte of Latch is sent: 0x1FF becomes 0xFF.
    const char latch = static_cast<char>(Latch & 0xFF);
    // The request is the latched-read code followed by that byte, framed on its own, with the
    // whole framed again.
    return ReadBlock(Handle, pBufSize, pBuf, MakeFrame(Bytes(protocol::kReadLatched.code) + MakeFrame(std::string_view(&latch, 1))), true);
}

}  // namespace vkr::api
