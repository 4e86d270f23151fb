// The exported names: VKR_ (cdecl), _VKR_ (the same entry point) and
// VBVKR_ (stdcall on 32-bit Windows, the same entry point elsewhere).
// No C++ exception crosses this boundary.
#include <new>

#include "api.h"
#include "platform/guard.h"
#include "platform/os.h"

namespace vkr {

void LibraryAttach() {
    os::SocketLibraryStart();  // a failed start shows later as 1222 from VKR_Connect
    guard::Init();
}

void LibraryDetach() {
    guard::Shutdown();
    os::SocketLibraryCleanup();
}

}  // namespace vkr

#define VKR_ALIAS(target) __attribute__((alias(target)))

#if defined(_WIN32) && !defined(_WIN64)
// 32-bit Windows: the VBVKR_ names are stdcall functions of their own.
#define VKR_VB_ENTRY(ret, name, params, args) \
    extern "C" ret VKR_STDCALL VBVKR_##name params { return VKR_##name args; }
#else
#define VKR_VB_ENTRY(ret, name, params, args) \
    extern "C" ret VBVKR_##name params VKR_ALIAS("VKR_" #name);
#endif

#define VKR_EXPORT(ret, name, params, args, onfail)                \
    extern "C" ret VKR_CDECL VKR_##name params {                   \
        try {                                                      \
            return vkr::api::name args;                            \
        } catch (...) {                                            \
            onfail;                                                \
        }                                                          \
    }                                                              \
    extern "C" ret VKR_CDECL _VKR_##name params VKR_ALIAS("VKR_" #name);

// Anything thrown inside a command can only be exhaustion of memory.
#define VKR_NOMEM return VKR_ERROR_NOT_ENOUGH_MEMORY

VKR_EXPORT(uint32_t, LogEnable, (void), (), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, LogEnable, (void), ())

VKR_EXPORT(VKR_HANDLE, Connect, (const char *Address, uint32_t PortIndex), (Address, PortIndex),
           vkr::os::SetLastErrorValue(VKR_ERROR_NO_NETWORK);
           return nullptr)
VKR_VB_ENTRY(VKR_HANDLE, Connect, (const char *Address, uint32_t PortIndex), (Address, PortIndex))

VKR_EXPORT(uint32_t, Disconnect, (VKR_HANDLE Handle), (Handle), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, Disconnect, (VKR_HANDLE Handle), (Handle))

VKR_EXPORT(uint32_t, SetTimeout, (VKR_HANDLE Handle, int32_t TimeoutMs), (Handle, TimeoutMs), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, SetTimeout, (VKR_HANDLE Handle, int32_t TimeoutMs), (Handle, TimeoutMs))

VKR_EXPORT(uint32_t, ChangeDeviceIP, (VKR_HANDLE Handle, const char *NewIP), (Handle, NewIP), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, ChangeDeviceIP, (VKR_HANDLE Handle, const char *NewIP), (Handle, NewIP))

VKR_EXPORT(uint32_t, ChangeSubnet, (VKR_HANDLE Handle, const char *NewSubnet), (Handle, NewSubnet), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, ChangeSubnet, (VKR_HANDLE Handle, const char *NewSubnet), (Handle, NewSubnet))

VKR_EXPORT(uint32_t, ChangeGateway, (VKR_HANDLE Handle, const char *NewGateway), (Handle, NewGateway), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, ChangeGateway, (VKR_HANDLE Handle, const char *NewGateway), (Handle, NewGateway))

VKR_EXPORT(uint32_t, ChangeNetworking,
           (VKR_HANDLE Handle, const char *NewIP, const char *NewSubnet, const char *NewGateway),
           (Handle, NewIP, NewSubnet, NewGateway), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, ChangeNetworking,
             (VKR_HANDLE Handle, const char *NewIP, const char *NewSubnet, const char *NewGateway),
             (Handle, NewIP, NewSubnet, NewGateway))

VKR_EXPORT(uint32_t, GetStatus, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf), (Handle, pBufSize, pBuf),
           VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, GetStatus, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf), (Handle, pBufSize, pBuf))

VKR_EXPORT(uint32_t, DIO_WriteAll, (VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pData),
           (Handle, pNumBytes, pData), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, DIO_WriteAll, (VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pData),
             (Handle, pNumBytes, pData))

VKR_EXPORT(uint32_t, DIO_ReadAll, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf), (Handle, pBufSize, pBuf),
           VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, DIO_ReadAll, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf),
             (Handle, pBufSize, pBuf))

VKR_EXPORT(uint32_t, DEB_StrToStr,
           (VKR_HANDLE Handle, const int32_t *pInSize, const uint8_t *pIn, int32_t *pOutSize, uint8_t *pOut),
           (Handle, pInSize, pIn, pOutSize, pOut), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, DEB_StrToStr,
             (VKR_HANDLE Handle, const int32_t *pInSize, const uint8_t *pIn, int32_t *pOutSize, uint8_t *pOut),
             (Handle, pInSize, pIn, pOutSize, pOut))

VKR_EXPORT(uint32_t, UploadFirmwareFile, (VKR_HANDLE Handle, const char *FileName), (Handle, FileName), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, UploadFirmwareFile, (VKR_HANDLE Handle, const char *FileName), (Handle, FileName))

VKR_EXPORT(uint32_t, DIO_Configure,
           (VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pConfig, const uint8_t *pPortBits),
           (Handle, pNumBytes, pConfig, pPortBits), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, DIO_Configure,
             (VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pConfig, const uint8_t *pPortBits),
             (Handle, pNumBytes, pConfig, pPortBits))

VKR_EXPORT(uint32_t, DIO_Write1, (VKR_HANDLE Handle, int32_t BitIndex, uint32_t Value), (Handle, BitIndex, Value),
           VKR_NOMEM)
#if defined(_WIN32) && !defined(_WIN64)
// Only the low byte of Value is handed on, extended with zeros.
extern "C" uint32_t VKR_STDCALL VBVKR_DIO_Write1(VKR_HANDLE Handle, int32_t BitIndex, uint32_t Value) {
    return VKR_DIO_Write1(Handle, BitIndex, Value & 0xFF);
}
#else
VKR_VB_ENTRY(uint32_t, DIO_Write1, (VKR_HANDLE Handle, int32_t BitIndex, uint32_t Value), (Handle, BitIndex, Value))
#endif

VKR_EXPORT(uint32_t, DIO_WriteMasked,
           (VKR_HANDLE Handle, int32_t *pMaskSize, const uint8_t *pMask, int32_t *pDataSize, const uint8_t *pData),
           (Handle, pMaskSize, pMask, pDataSize, pData), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, DIO_WriteMasked,
             (VKR_HANDLE Handle, int32_t *pMaskSize, const uint8_t *pMask, int32_t *pDataSize, const uint8_t *pData),
             (Handle, pMaskSize, pMask, pDataSize, pData))

VKR_EXPORT(uint32_t, CSA_ReadAllWithLatch, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, uint32_t Latch),
           (Handle, pBufSize, pBuf, Latch), VKR_NOMEM)
VKR_VB_ENTRY(uint32_t, CSA_ReadAllWithLatch, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, uint32_t Latch),
             (Handle, pBufSize, pBuf, Latch))

#if !defined(_WIN32)
extern "C" uint32_t VKR_GetLastError(void) { return vkr::os::LastErrorValue(); }
#endif
