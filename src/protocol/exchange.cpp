#include "protocol/exchange.h"

#include <cstring>
#include <utility>

#include "velkor.h"

namespace vkr {

uint32_t WaitReply(TVClientSock &h, Bytes &Reply, int32_t Multiplier) {
    Reply.clear();
    const uint64_t wanted = static_cast<uint64_t>(h.Timeout) * static_cast<uint32_t>(Multiplier);
    const uint32_t span = wanted > kMaxWaitMs ? kMaxWaitMs : static_cast<uint32_t>(wanted);
    const uint32_t deadline = os::TickCount() + span;
    for (;;) {
        Bytes frame;
        try {
            frame = TakeFrame(h.InBuf2);
        } catch (...) {
            return VKR_ERROR_READ_FAULT;
        }
        if (frame.size() > 1) {
            Reply.swap(frame);
            return 0;
        }
        const int32_t remaining = static_cast<int32_t>(deadline - os::TickCount());
        if (remaining < 0) return VKR_ERROR_TIMEOUT;
        if (frame.size() == 1) continue;  // zero-length frame: dropped
        os::WaitForObject(h.hGotDataSem, static_cast<uint32_t>(remaining));
        try {
            h.InBuf2 += h.ClientSock->ReceiveStr();
        } catch (...) {
            return VKR_ERROR_READ_FAULT;
        }
    }
}

ExchangeResult ExchangeCommand(TVClientSock &h, Bytes Request, const char *ExpectedStatus,
                               int32_t Multiplier) {
    ExchangeResult r;
    while (os::WaitForObject(h.hGotDataSem, 0) == os::kWaitObject0) {
    }
    h.InBuf2 += h.ClientSock->ReceiveStr();
    h.ClientSock->PostSendStr(std::move(Request));
    r.Result = WaitReply(h, r.Reply, Multiplier);
    if (r.Result == 0 && ExpectedStatus != nullptr) {
        const std::string_view reply(r.Reply);
        const std::string_view status = reply.substr(1, 4);
        if (r.Reply.size() > 5) r.Payload.assign(r.Reply, 5, std::string::npos);
        if (status == std::string_view(ExpectedStatus, 4)) {
            // success
        } else if (status == "_Err") {
            os::SetLastErrorValue(BytesToInt(r.Payload));
            r.Result = VKR_ERROR_BAD_NET_RESP;
        } else {
            h.InBuf2.clear();
            r.Result = VKR_ERROR_INVALID_DATA;
        }
    }
    if (r.Result == VKR_ERROR_TIMEOUT && !h.ClientSock->bConnected) r.Result = VKR_ERROR_NOT_CONNECTED;
    return r;
}

}  // namespace vkr
