// The connection handle that the application holds: one module connection
// and the state the command exchange needs.
#pragma once

#include <cstdint>
#include <string>

#include "bytes.h"
#include "platform/os.h"
#include "transport/client_sock.h"
#include "velkor.h"

namespace vkr {

constexpr uint32_t kProCheckTag = 0x564B5231u;  // "VKR1"
constexpr uint32_t kPubCheckTag = 0x4B52A55Au;

class TVClientSock final {
public:
    TVClientSock();
    ~TVClientSock();
    TVClientSock(const TVClientSock &) = delete;
    TVClientSock &operator=(const TVClientSock &) = delete;

    uint32_t ProCheck = 0;
    TDClientSock *ClientSock = nullptr;
    Bytes InBuf2;
    os::Semaphore hGotDataSem;
    uint32_t Timeout = 2000;
    uint32_t PubCheck = 0;

    static void ClientSockGotData(void *self, TDClientSock *Sender);
};

// 0 when h points at a live handle, else ERROR_INVALID_HANDLE (6); never
// faults, whatever h points at.
uint32_t CheckHandle(const void *h);
// The same check; on 0, *dev is the device behind h (else left alone).
uint32_t CheckHandle(const void *h, TVClientSock **dev);
// The checks that open every command, handle then connection: 0 with *dev
// set, or 6 or 2250 with *dev left alone.
uint32_t CommandPrologue(VKR_HANDLE h, TVClientSock **dev);
// What the application holds for a device.
inline VKR_HANDLE HandleOf(TVClientSock *dev) { return reinterpret_cast<VKR_HANDLE>(dev); }

}  // namespace vkr
