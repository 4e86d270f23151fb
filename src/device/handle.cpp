#include "device/handle.h"

#include <new>
#include <utility>

#include "platform/guard.h"
#include "velkor.h"

namespace vkr {

TVClientSock::TVClientSock() { ClientSock = new TDClientSock; }

TVClientSock::~TVClientSock() {
    // The reader may raise the semaphore until the transport has joined it.
    delete std::exchange(ClientSock, nullptr);
    if (hGotDataSem) os::CloseObject(std::exchange(hGotDataSem, 0));
}

void TVClientSock::ClientSockGotData(void *self, TDClientSock *) {
    // At its maximum of 1 the release fails: the flag is already up.
    os::ReleaseSemaphoreObject(static_cast<TVClientSock *>(self)->hGotDataSem, 1);
}

uint32_t CheckHandle(const void *h) {
    if (h == nullptr) return VKR_ERROR_INVALID_HANDLE;
    // Only the addresses of the tags are formed here; the reads are guarded.
    const auto *obj = static_cast<const TVClientSock *>(h);
    uint32_t pro = 0, pub = 0;
    if (!guard::CopyIn(&pro, &obj->ProCheck, sizeof pro) || pro != kProCheckTag ||
        !guard::CopyIn(&pub, &obj->PubCheck, sizeof pub) || pub != kPubCheckTag)
        return VKR_ERROR_INVALID_HANDLE;
    return 0;
}

}  // namespace vkr
