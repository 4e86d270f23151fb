// Helpers shared by the device commands: how each kind of outcome leaves
// the caller's counts. Every access to a count goes through the guard: a
// count that cannot be read or written is the caller's fault, never a crash.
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

// Reads a count and writes it back unchanged, proving it readable and
// writable before anything is sent; false on a fault.
inline bool TakeCount(int32_t *pCount, int32_t *value) {
    return guard::ReadI32(pCount, value) && guard::WriteI32(pCount, *value);
}

// The second half of TakeCount, for a call that has read the count
// (value) and may clear the buffer it describes (clear true): false when
// the count cannot be written back, the buffer then untouched; else a
// positive count clears that many bytes at pBuf, and clearFailed tells a
// buffer that cannot be written (the count already written back). The
// write-back and the clear are one guarded write.
inline bool WriteBackAndClear(int32_t *pCount, int32_t value, uint8_t *pBuf, bool clear, bool *clearFailed) {
    const std::size_t n = clear && value > 0 ? static_cast<std::size_t>(value) : 0;
    const guard::OutPiece pieces[] = {{pCount, &value, sizeof value}, {pBuf, nullptr, n}};
    const std::size_t whole = guard::WriteOut(pieces, 2);
    *clearFailed = whole == 1;
    return whole >= 1;
}

// A refused call: every count it was given set to 0, in order, as far as
// the counts can be written.
template <class... Counts>
uint32_t Refuse(uint32_t code, Counts *...counts) {
    (guard::WriteI32(counts, 0), ...);
    return code;
}

// A write's reply: the counts keep their entry value when the wait failed,
// take the module's reported count on success and 0 otherwise.
template <class... Counts>
uint32_t FinishWrite(const ExchangeResult &ex, Counts *...counts) {
    if (WaitFailed(ex.Result)) return ex.Result;
    const int32_t reported = ex.Result == 0 ? FrameLength(ex.Payload) : 0;
    const bool stored = (guard::WriteI32(counts, reported) & ...);
    return stored ? ex.Result : VKR_ERROR_NOACCESS;
}

// Stores up to capacity bytes of data in the caller's buffer and their
// number in *pCount; 998 with the count 0 when the buffer cannot be written.
inline uint32_t StoreReply(std::string_view data, uint8_t *pBuf, std::size_t capacity, int32_t *pCount) {
    const std::size_t count = data.size() < capacity ? data.size() : capacity;
    const int32_t stored = static_cast<int32_t>(count);
    // The data, then its count: one guarded write.
    const guard::OutPiece pieces[] = {{pBuf, data.data(), count}, {pCount, &stored, sizeof stored}};
    if (guard::WriteOut(pieces, 2) != 2) return Refuse(VKR_ERROR_NOACCESS, pCount);
    return 0;
}

// A read's reply (its success word, then an inner frame with the data): the count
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
