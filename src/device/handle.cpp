#include "device/handle.h"

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/guard.h"
#include "velkor.h"

namespace vkr {

TVClientSock::TVClientSock() { ClientSock = new TDClientSock; }

TVClientSock::~TVClientSock() {
    // The reader may raise the semaphore until the transport has joined it.
    delete std::exchange(ClientSock, nullptr);
    if (hGotDataSem) os::CloseObject(std::exchange(hGotDataSem, {}));
}

void TVClientSock::ClientSockGotData(void *self, TDClientSock *) {
    // At its maximum of 1 the release fails: the flag is already up.
    os::ReleaseSemaphoreObject(static_cast<TVClientSock *>(self)->hGotDataSem, 1);
}

static_assert(std::is_standard_layout<TVClientSock>::value, "tag offsets are taken with offsetof");

uint32_t CheckHandle(const void *h) {
    if (h == nullptr) return VKR_ERROR_INVALID_HANDLE;
    // The tags are read through guarded copies at their offsets; h itself may
    // be any value, aligned or not.
    const auto at = [h](std::size_t offset) {
        return reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(h) + offset);
    };
    uint32_t pro = 0, pub = 0;
    if (!guard::CopyIn(&pro, at(offsetof(TVClientSock, ProCheck)), sizeof pro) || pro != kProCheckTag ||
        !guard::CopyIn(&pub, at(offsetof(TVClientSock, PubCheck)), sizeof pub) || pub != kPubCheckTag)
        return VKR_ERROR_INVALID_HANDLE;
    return 0;
}

uint32_t CheckHandle(const void *h, TVClientSock **dev) {
    if (uint32_t code = CheckHandle(h)) return code;
    // The only place a handle becomes a device again.
    *dev = static_cast<TVClientSock *>(const_cast<void *>(h));
    return 0;
}

uint32_t CommandPrologue(VKR_HANDLE h, TVClientSock **dev) {
    TVClientSock *d = nullptr;
    if (uint32_t code = CheckHandle(h, &d)) return code;
    if (!d->ClientSock->bConnected) return VKR_ERROR_NOT_CONNECTED;
    *dev = d;
    return 0;
}

}  // namespace vkr
