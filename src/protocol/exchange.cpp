#include "protocol/exchange.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "velkor.h"

namespace vkr {

namespace {

using InBuf2Hold = std::lock_guard<std::mutex>;

// Moves what the transport has received behind the bytes not yet cut into
// frames, unless those already come to the limit: the rest then waits in
// the transport, whose own bound stops the reader, so a flooding module
// cannot grow the memory a handle holds. Called with InBuf2Mutex held, so
// that bytes taken by two overlapping calls are appended in the order they
// arrived (ReceiveStr only swaps the transport's buffer out; it never waits).
void TakeReceived(TVClientSock &h) {
    if (h.InBuf2.size() < TDClientSock::kInBufLimit) h.InBuf2.Append(h.ClientSock->ReceiveStr());
}

uint32_t Stopped(TVClientSock &h) {
    h.StopWaiters();
    return VKR_ERROR_NOT_CONNECTED;
}

}  // namespace

uint32_t WaitReply(TVClientSock &h, Bytes &Reply, int32_t Multiplier) {
    Reply.clear();
    const uint64_t wanted = static_cast<uint64_t>(h.Timeout) * static_cast<uint32_t>(Multiplier);
    const uint32_t span = wanted > kMaxWaitMs ? kMaxWaitMs : static_cast<uint32_t>(wanted);
    const uint32_t deadline = os::TickCount() + span;
    bool woken = false;  // received bytes to move in before cutting
    for (;;) {
        Bytes frame;
        try {
            InBuf2Hold hold(h.InBuf2Mutex);
            if (woken) TakeReceived(h);
            frame = h.InBuf2.TakeFrame();
        } catch (...) {
            return VKR_ERROR_READ_FAULT;
        }
        woken = false;
        if (frame.size() > 1) {
            Reply.swap(frame);
            return 0;
        }
        const int32_t remaining = static_cast<int32_t>(deadline - os::TickCount());
        if (remaining < 0) return VKR_ERROR_TIMEOUT;
        if (frame.size() == 1) continue;  // zero-length frame: dropped
        // VKR_Disconnect on another thread raises the flag after marking the
        // device closing: the wait ends at once, as the connection has, and
        // the flag goes on to the next call waiting on this handle.
        if (h.Closing()) return Stopped(h);
        os::WaitForObject(h.hGotDataSem, static_cast<uint32_t>(remaining));
        if (h.Closing()) return Stopped(h);
        woken = true;
    }
}

ExchangeResult ExchangeCommand(TVClientSock &h, Bytes Request, const char *ExpectedStatus,
                               int32_t Multiplier) {
    ExchangeResult r;
    while (os::WaitForObject(h.hGotDataSem, 0) == os::kWaitObject0) {
    }
    {
        InBuf2Hold hold(h.InBuf2Mutex);
        TakeReceived(h);
    }
    // Refused when the module has left earlier requests unread past the
    // queue's bound: this one could not be answered in time either.
    if (h.ClientSock->PostSendStr(std::move(Request))) r.Result = WaitReply(h, r.Reply, Multiplier);
    else r.Result = VKR_ERROR_TIMEOUT;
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
            InBuf2Hold hold(h.InBuf2Mutex);
            h.InBuf2.clear();
            r.Result = VKR_ERROR_INVALID_DATA;
        }
    }
    if (r.Result == VKR_ERROR_TIMEOUT && !h.ClientSock->bConnected) r.Result = VKR_ERROR_NOT_CONNECTED;
    return r;
}

}  // namespace vkr
