// VKR_Connect, VKR_Disconnect and VKR_SetTimeout.
#include <new>
#include <string>

#include "api.h"
#include "device/handle.h"
#include "platform/guard.h"
#include "platform/os.h"

namespace vkr::api {

namespace {
VKR_HANDLE Fail(uint32_t code) {
    os::SetLastErrorValue(code);
    return nullptr;
}
}  // namespace

VKR_HANDLE Connect(const char *Address, uint32_t PortIndex) {
    std::string host;
    try {
        if (!guard::CopyCString(Address, host)) return Fail(VKR_ERROR_NOACCESS);
    } catch (const std::bad_alloc &) {
        return Fail(VKR_ERROR_NOACCESS);
    }
    const auto port = static_cast<uint16_t>(VKR_BASE_PORT + (PortIndex & 15));

    TVClientSock *h;
    try {
        h = TVClientSock::Open();
    } catch (const std::bad_alloc &) {
        return Fail(VKR_ERROR_NO_NETWORK);
    }
    if (!h) return Fail(VKR_ERROR_NO_NETWORK);
    // Bound before connecting: the reader starts inside ConnectTo and may
    // report data at once.
    h->ClientSock->OnGotData.Method = &TVClientSock::ClientSockGotData;
    h->ClientSock->OnGotData.Self = h;

    const uint32_t code = h->ClientSock->ConnectTo(host, port);
    if (code != 0) {
        // Nothing of it stays in use. (A VKR_Disconnect through a stale
        // handle that named this memory before may have begun the close
        // already; it then finishes it once this call has left.)
        const bool closer = h->BeginClose();
        h->Leave();
        if (closer) h->FinishClose();
        return Fail(code);
    }
    // The tags go on last. Should such a stale VKR_Disconnect close the
    // device meanwhile, it clears them again after this call has left.
    h->ProCheck = kProCheckTag;
    h->PubCheck = kPubCheckTag;
    h->Leave();
    os::SetLastErrorValue(0);
    return HandleOf(h);
}

uint32_t Disconnect(VKR_HANDLE Handle) {
    TVClientSock *h = nullptr;
    if (uint32_t code = CheckHandle(Handle, &h)) return code;
    if (!h->BeginClose()) return VKR_ERROR_INVALID_HANDLE;  // another VKR_Disconnect got there first
    if (h->Inherited()) {
        h->DropInherited();
        return 0;
    }
    h->ProCheck = 0;
    h->PubCheck = 0;
    // Every call waiting on this handle wakes, sees the close and leaves
    // with 2250; the shutdown ends the reader's receive.
    h->ClientSock->Disconnect();
    h->StopWaiters();
    h->FinishClose();
    return 0;
}

uint32_t SetTimeout(VKR_HANDLE Handle, int32_t TimeoutMs) {
    TDeviceUse h;
    if (uint32_t code = CommandPrologue(Handle, &h)) return code;
    if (TimeoutMs <= 0) return VKR_ERROR_BAD_LENGTH;
    h->Timeout = static_cast<uint32_t>(TimeoutMs);
    return 0;
}

uint32_t LogEnable() { return 0; }

}  // namespace vkr::api
