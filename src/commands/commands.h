// Helpers shared by the device commands.
#pragma once

#include <cstdint>

#include "device/handle.h"
#include "protocol/exchange.h"

namespace vkr {

inline TVClientSock &Dev(VKR_HANDLE h) { return *reinterpret_cast<TVClientSock *>(h); }

// Results of an exchange that leave the caller's counts at their entry value:
// the wait failed rather than the module answering.
inline bool WaitFailed(uint32_t result) {
    return result == VKR_ERROR_TIMEOUT || result == VKR_ERROR_NOT_CONNECTED || result == VKR_ERROR_READ_FAULT;
}

// First payload byte of a "W_OK" reply, or 0 for an empty payload.
inline int32_t ReportedCount(const Bytes &payload) {
    return payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
}

}  // namespace vkr
