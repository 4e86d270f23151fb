// The connection handle that the application holds: one module connection
// and the state the command exchange needs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os.h"
#include "protocol/frame.h"
#include "transport/client_sock.h"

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
    os::Handle hGotDataSem = 0;
    uint32_t Timeout = 2000;
    uint32_t PubCheck = 0;

    static void ClientSockGotData(void *self, TDClientSock *Sender);
};

// 0 when h points at a live handle, else ERROR_INVALID_HANDLE (6); never
// faults, whatever h points at.
uint32_t CheckHandle(const void *h);

}  // namespace vkr
