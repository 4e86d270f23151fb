// The seventeen library functions behind the exported names. Each is
// called by its exported wrappers only, which turn any escaping C++
// exception into a result code.
#pragma once

#include <cstdint>

#include "velkor.h"

namespace vkr::api {

uint32_t LogEnable();
VKR_HANDLE Connect(const char *Address, uint32_t PortIndex);
uint32_t Disconnect(VKR_HANDLE Handle);
uint32_t SetTimeout(VKR_HANDLE Handle, int32_t TimeoutMs);
uint32_t ChangeDeviceIP(VKR_HANDLE Handle, const char *NewIP);
uint32_t ChangeSubnet(VKR_HANDLE Handle, const char *NewSubnet);
uint32_t ChangeGateway(VKR_HANDLE Handle, const char *NewGateway);
uint32_t ChangeNetworking(VKR_HANDLE Handle, const char *NewIP, const char *NewSubnet, const char *NewGateway);
uint32_t GetStatus(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf);
uint32_t DIO_WriteAll(VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pData);
uint32_t DIO_ReadAll(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf);
uint32_t DEB_StrToStr(VKR_HANDLE Handle, const int32_t *pInSize, const uint8_t *pIn, int32_t *pOutSize,
                      uint8_t *pOut);
uint32_t UploadFirmwareFile(VKR_HANDLE Handle, const char *FileName);
uint32_t DIO_Configure(VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pConfig, const uint8_t *pPortBits);
uint32_t DIO_Write1(VKR_HANDLE Handle, int32_t BitIndex, uint32_t Value);
uint32_t DIO_WriteMasked(VKR_HANDLE Handle, int32_t *pMaskSize, const uint8_t *pMask, int32_t *pDataSize,
                         const uint8_t *pData);
uint32_t CSA_ReadAllWithLatch(VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, uint32_t Latch);

}  // namespace vkr::api

namespace vkr {
// Process attach and detach of the library (socket library, fault guards).
void LibraryAttach();
void LibraryDetach();
}  // namespace vkr
