// The seventeen library functions, in export order: row k is exported as
// VKR_<name> (ordinal 3k-2), _VKR_<name> (3k-1) and VBVKR_<name> (3k).
//
//   VKR_FUNCTION(result, name, stdcall bytes, (parameters), (arguments),
//                (arguments the VBVKR_ entry hands on))
//
// The stdcall bytes are what the 32-bit VBVKR_ entry removes from the
// stack; the build checks them against the parameters. Included with
// VKR_FUNCTION defined by the includer (api.h, exports.cpp, the Windows
// tests); CMakeLists.txt reads the names and byte counts from the lines
// below, so each row stays on one line and starts with VKR_FUNCTION(.
// include/velkor.h declares the same functions for applications.
// clang-format off
VKR_FUNCTION(uint32_t, LogEnable, 0, (void), (), ())
VKR_FUNCTION(VKR_HANDLE, Connect, 8, (const char *Address, uint32_t PortIndex), (Address, PortIndex), (Address, PortIndex))
VKR_FUNCTION(uint32_t, Disconnect, 4, (VKR_HANDLE Handle), (Handle), (Handle))
VKR_FUNCTION(uint32_t, SetTimeout, 8, (VKR_HANDLE Handle, int32_t TimeoutMs), (Handle, TimeoutMs), (Handle, TimeoutMs))
VKR_FUNCTION(uint32_t, ChangeDeviceIP, 8, (VKR_HANDLE Handle, const char *NewIP), (Handle, NewIP), (Handle, NewIP))
VKR_FUNCTION(uint32_t, ChangeSubnet, 8, (VKR_HANDLE Handle, const char *NewSubnet), (Handle, NewSubnet), (Handle, NewSubnet))
VKR_FUNCTION(uint32_t, ChangeGateway, 8, (VKR_HANDLE Handle, const char *NewGateway), (Handle, NewGateway), (Handle, NewGateway))
VKR_FUNCTION(uint32_t, ChangeNetworking, 16, (VKR_HANDLE Handle, const char *NewIP, const char *NewSubnet, const char *NewGateway), (Handle, NewIP, NewSubnet, NewGateway), (Handle, NewIP, NewSubnet, NewGateway))
VKR_FUNCTION(uint32_t, GetStatus, 12, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf), (Handle, pBufSize, pBuf), (Handle, pBufSize, pBuf))
VKR_FUNCTION(uint32_t, DIO_WriteAll, 12, (VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pData), (Handle, pNumBytes, pData), (Handle, pNumBytes, pData))
VKR_FUNCTION(uint32_t, DIO_ReadAll, 12, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf), (Handle, pBufSize, pBuf), (Handle, pBufSize, pBuf))
VKR_FUNCTION(uint32_t, DEB_StrToStr, 20, (VKR_HANDLE Handle, const int32_t *pInSize, const uint8_t *pIn, int32_t *pOutSize, uint8_t *pOut), (Handle, pInSize, pIn, pOutSize, pOut), (Handle, pInSize, pIn, pOutSize, pOut))
VKR_FUNCTION(uint32_t, UploadFirmwareFile, 8, (VKR_HANDLE Handle, const char *FileName), (Handle, FileName), (Handle, FileName))
VKR_FUNCTION(uint32_t, DIO_Configure, 16, (VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pConfig, const uint8_t *pPortBits), (Handle, pNumBytes, pConfig, pPortBits), (Handle, pNumBytes, pConfig, pPortBits))
// The stdcall entry hands on only the low byte of Value, extended with zeros.
VKR_FUNCTION(uint32_t, DIO_Write1, 12, (VKR_HANDLE Handle, int32_t BitIndex, uint32_t Value), (Handle, BitIndex, Value), (Handle, BitIndex, Value & 0xFF))
VKR_FUNCTION(uint32_t, DIO_WriteMasked, 20, (VKR_HANDLE Handle, int32_t *pMaskSize, const uint8_t *pMask, int32_t *pDataSize, const uint8_t *pData), (Handle, pMaskSize, pMask, pDataSize, pData), (Handle, pMaskSize, pMask, pDataSize, pData))
VKR_FUNCTION(uint32_t, CSA_ReadAllWithLatch, 16, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, uint32_t Latch), (Handle, pBufSize, pBuf, Latch), (Handle, pBufSize, pBuf, Latch))
// clang-format on
