#include "device/handle.h"

#include <cstddef>
#include <cstring>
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
    // Both tags in one guarded copy of the span from the first to the last;
    // h itself may be any value, aligned or not.
    constexpr std::size_t kPro = offsetof(TVClientSock, ProCheck), kPub = offsetof(TVClientSock, PubCheck);
    static_assert(kPro < kPub, "the tags stand first and last");
    unsigned char span[kPub + sizeof(uint32_t) - kPro];
    if (!guard::CopyIn(span, reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(h) + kPro), sizeof span))
        return VKR_ERROR_INVALID_HANDLE;
    uint32_t pro, pub;
    std::memcpy(&pro, span, sizeof pro);
    std::memcpy(&pub, span + (kPub - kPro), sizeof pub);
    return pro == kProCheckTag && pub == kPubCheckTag ? 0 : VKR_ERROR_INVALID_HANDLE;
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
