#include "protocol/exchange.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "velkor.h"
#include "velkor_protocol.h"

namespace vkr {

namespace {

using InBuf2Hold = std::lock_guard<TByteLock>;

// Moves what the transport has received behind the bytes not yet cut into
// frames, unless those already come to the limit: the rest then waits in
// the transport, whose own bound stops the reader, so a flooding module
// cannot grow the memory a handle holds. Called with InBuf2Mutex held, so
// that bytes taken by two overlapping calls are appended in the order they
// arrived (the transport's side never waits).
void TakeReceived(TVClientSock &h) {
    if (h.InBuf2.size() < TDClientSock::kInBufLimit) h.ClientSock->ReceiveAppend(h.InBuf2.Tail());
}

// Cuts a complete frame longer than one byte off the front into Reply:
// true when one was there. A zero-length frame in front is left for the
// wait, which drops it only while the deadline is ahead. Called with
// InBuf2Mutex held.
bool CutReply(TVClientSock &h, TFrameBytes &Reply) {
    return h.InBuf2.FrontLength() > 0 && h.InBuf2.TakeFrame(Reply);
}

// The device is closing: this call leaves, and the flag goes on to the next
// call waiting on the handle.
uint32_t Stopped(TVClientSock &h) {
    h.StopWaiters();
    return VKR_ERROR_NOT_CONNECTED;
}

// WaitReply from its first wait on (cut: from its first cut).
uint32_t Wait(TVClientSock &h, TFrameBytes &Reply, int32_t Multiplier, bool cut) {
    Reply.clear();
    const uint64_t wanted = static_cast<uint64_t>(h.Timeout) * static_cast<uint32_t>(Multiplier);
    const uint32_t span = wanted > kMaxWaitMs ? kMaxWaitMs : static_cast<uint32_t>(wanted);
    const uint32_t deadline = os::TickCount() + span;
    bool woken = false;  // received bytes to move in before cutting
    bool first = !cut;   // the clock was read just now: the whole span remains
    for (;;) {
        bool zero = false;  // a zero-length frame was cut
        if (cut) {
            try {
                InBuf2Hold hold(h.InBuf2Mutex);
                if (woken) TakeReceived(h);
                if (h.InBuf2.TakeFrame(Reply)) {
                    if (Reply.size() > 1) return 0;
                    zero = true;
                }
            } catch (...) {
                return VKR_ERROR_READ_FAULT;
            }
        }
        cut = true;
        woken = false;
        Reply.clear();
        const int32_t remaining = first ? static_cast<int32_t>(span) : static_cast<int32_t>(deadline - os::TickCount());
        first = false;
        if (remaining < 0) return VKR_ERROR_TIMEOUT;
        if (zero) continue;  // zero-length frame: dropped
        // VKR_Disconnect on another thread raises the flag after marking the
        // device closing: the wait ends at once, as the connection has, and
        // the flag goes on to the next call waiting on this handle.
        if (h.Closing()) return Stopped(h);
        os::WaitForObject(h.hGotDataSem, static_cast<uint32_t>(remaining));
        if (h.Closing()) return Stopped(h);
        woken = true;
    }
}

}  // namespace

uint32_t WaitReply(TVClientSock &h, TFrameBytes &Reply, int32_t Multiplier) { return Wait(h, Reply, Multiplier, true); }

ExchangeResult ExchangeCommand(TVClientSock &h, Bytes &&Request, const char *ExpectedStatus,
                               int32_t Multiplier) {
    ExchangeResult r;
    while (os::WaitForObject(h.hGotDataSem, 0) == os::kWaitObject0) {
    }
    // Early bytes move in, and a reply already complete in front of them is
    // cut now, in the same hold: it would be the first frame cut after
    // posting anyway, before the clock is looked at.
    bool have = false, zeroFront = false, fault = false;
    try {
        InBuf2Hold hold(h.InBuf2Mutex);
        TakeReceived(h);
        have = CutReply(h, r.Reply);
        zeroFront = !have && !h.InBuf2.empty() && h.InBuf2.FrontLength() == 0;
    } catch (...) {
        fault = true;
    }
    // Refused when the module has left earlier requests unread past the
    // queue's bound: this one could not be answered in time either, and a
    // reply cut already goes back for the next call.
    if (!h.ClientSock->PostSendStr(std::move(Request))) {
        if (have) {
            InBuf2Hold hold(h.InBuf2Mutex);
            h.InBuf2.PutBack(r.Reply);
        }
        r.Reply.clear();
        r.Result = VKR_ERROR_TIMEOUT;
    } else if (fault) {
        r.Result = VKR_ERROR_READ_FAULT;
    } else if (!have) {
        r.Result = Wait(h, r.Reply, Multiplier, zeroFront);
    }
    if (r.Result == 0 && ExpectedStatus != nullptr) {
        const std::string_view reply(r.Reply);
        const std::string_view status = reply.substr(1, 4);
        if (reply.size() > 5) r.Payload.assign(reply.substr(5));
        if (status == std::string_view(ExpectedStatus, 4)) {
            // success
        } else if (status == protocol::kError) {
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
