// Helpers shared by the device commands: how each kind of outcome leaves
// the caller's counts. The counts are written directly here, exactly where
// the commands wrote them before; the guarded accesses stay in the commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/handle.h"
#include "platform/guard.h"
#include "protocol/exchange.h"

namespace vkr {

// Results of an exchange that leave the caller's counts at their entry value:
// the wait failed rather than the module answering.
inline bool WaitFailed(uint32_t result) {
    return result == VKR_ERROR_TIMEOUT || result == VKR_ERROR_NOT_CONNECTED || result == VKR_ERROR_READ_FAULT;
}

// A refused call: every count it was given set to 0, in order.
template <class... Counts>
uint32_t Refuse(uint32_t code, Counts *...counts) {
    ((*counts = 0), ...);
    return code;
}

// A write's reply: the counts keep their entry value when the wait failed,
// take the module's reported count on success and 0 otherwise.
template <class... Counts>
uint32_t FinishWrite(const ExchangeResult &ex, Counts *...counts) {
    if (WaitFailed(ex.Result)) return ex.Result;
    const int32_t reported = ex.Result == 0 ? FrameLength(ex.Payload) : 0;
    ((*counts = reported), ...);
    return ex.Result;
}

// Stores up to capacity bytes of data in the caller's buffer and their
// number in *pCount; 998 with the count 0 when the buffer cannot be written.
inline uint32_t StoreReply(std::string_view data, uint8_t *pBuf, std::size_t capacity, int32_t *pCount) {
    const std::size_t count = data.size() < capacity ? data.size() : capacity;
    if (!guard::CopyOut(pBuf, data.data(), count)) return Refuse(VKR_ERROR_NOACCESS, pCount);
    *pCount = static_cast<int32_t>(count);
    return 0;
}

// A read's reply ("R_OK", then an inner frame with the data): the count
// keeps its entry value when the wait failed, is 0 after any other failure
// or an empty payload, else the data is stored.
inline uint32_t FinishRead(const ExchangeResult &ex, uint8_t *pBuf, std::size_t capacity, int32_t *pCount) {
    if (WaitFailed(ex.Result)) return ex.Result;
    if (ex.Result != 0 || ex.Payload.empty()) return Refuse(ex.Result, pCount);
    return StoreReply(FrameContent(ex.Payload), pBuf, capacity, pCount);
}

// A raw reply: on failure the count keeps its entry value; else the reply
// frame's content is stored.
inline uint32_t FinishRaw(const ExchangeResult &ex, uint8_t *pBuf, std::size_t capacity, int32_t *pCount) {
    if (ex.Result != 0) return ex.Result;
    return StoreReply(FrameContent(ex.Reply), pBuf, capacity, pCount);
}

}  // namespace vkr
