// The request-and-reply sequence shared by every device command.
#pragma once

#include <cstdint>

#include "device/handle.h"
#include "protocol/frame.h"

namespace vkr {

// Longest single wait: the deadline arithmetic is a signed 32-bit
// difference, so anything longer would read as already past.
constexpr uint32_t kMaxWaitMs = 0x7FFFFFFFu;

struct ExchangeResult {
    uint32_t Result = 0;
    TFrameBytes Reply;    // the reply frame, length byte included
    TFrameBytes Payload;  // reply bytes from offset 5 on (expected status given)
};

// ExpectedStatus nullptr: the status word is not examined.
ExchangeResult ExchangeCommand(TVClientSock &h, Bytes &&Request, const char *ExpectedStatus,
                               int32_t Multiplier);
uint32_t WaitReply(TVClientSock &h, TFrameBytes &Reply, int32_t Multiplier);

}  // namespace vkr
