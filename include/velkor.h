/*
 * velkor.h - public C interface of the Velkor client library
 * (VELKOR.dll on Windows, libvelkor.so on Linux).
 *
 * Every function exists under three names:
 *   VKR_Name    C calling convention (cdecl)
 *   _VKR_Name   the same entry point as VKR_Name
 *   VBVKR_Name  standard Windows calling convention (stdcall) for Visual Basic
 *               and other callers that need it; on 64-bit Windows and on Linux
 *               there is only one calling convention and all three are equal.
 *
 * Results are Windows system error codes (VKR_ERROR_*), 0 on success.
 * VKR_Connect returns a handle or NULL and always sets the thread's last-error
 * value (GetLastError on Windows, VKR_GetLastError on Linux).
 *
 * Calls on one handle must not overlap; different handles may be used from
 * different threads at the same time.
 */
#ifndef VELKOR_H
#define VELKOR_H

#include <stdint.h>

/* VELKOR_VERSION_MAJOR, _MINOR, _PATCH and VELKOR_VERSION_STRING, generated
 * from the build's project version and installed next to this header. */
#if defined(__has_include)
#  if __has_include("velkor_version.h")
#    include "velkor_version.h"
#  endif
#else
#  include "velkor_version.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* Building the library, or linking its static archive (VELKOR_STATIC, which
 * CMake's velkor::velkor_static defines): plain functions, not DLL imports. */
#  if defined(VELKOR_BUILDING) || defined(VELKOR_STATIC)
#    define VKR_API
#  else
#    define VKR_API __declspec(dllimport)
#  endif
#  define VKR_CDECL __cdecl
#  define VKR_STDCALL __stdcall
#else
#  define VKR_API __attribute__((visibility("default")))
#  define VKR_CDECL
#  define VKR_STDCALL
#endif

/* Opaque connection handle returned by VKR_Connect. */
typedef struct VKR_Device *VKR_HANDLE;

/* Result codes (Windows system error codes). */
#define VKR_ERROR_SUCCESS            0u
#define VKR_ERROR_FILE_NOT_FOUND     2u    /* firmware file cannot be opened */
#define VKR_ERROR_ACCESS_DENIED      5u    /* other failure taking the file name or reading the file */
#define VKR_ERROR_INVALID_HANDLE     6u    /* handle is null, unreadable or no longer valid */
#define VKR_ERROR_NOT_ENOUGH_MEMORY  8u    /* upload message does not fit in memory */
#define VKR_ERROR_INVALID_DATA       13u   /* unexpected reply status word; invalid HEX data record */
#define VKR_ERROR_BAD_LENGTH         24u   /* a size or time-out of 0 or less; a count too large for one frame */
#define VKR_ERROR_READ_FAULT         30u   /* the reply could not be cut from the received bytes */
#define VKR_ERROR_BAD_NET_RESP       58u   /* module answered "_Err"; its code is the last-error value */
/* 487: the text is one the sockets API's inet_addr refuses, or 255.255.255.255.
 * inet_addr accepts more than dotted decimal: 1 to 4 parts ("10.5" and
 * "167772165" are 10.0.0.5), octal parts with a leading zero ("010.0.0.5" is
 * 8.0.0.5), hexadecimal with 0x ("0x0A.0.0.5"), and anything after the first
 * space ("10.0.0.5 trailing"). Pass plain dotted decimal without leading zeros. */
#define VKR_ERROR_INVALID_ADDRESS    487u  /* address text refused by inet_addr, or 255.255.255.255 */
#define VKR_ERROR_NOACCESS           998u  /* caller memory cannot be read or written */
#define VKR_ERROR_NO_NET_OR_BAD_PATH 1203u /* connection cannot be established / name does not resolve */
#define VKR_ERROR_NO_NETWORK         1222u /* no socket can be created */
#define VKR_ERROR_INVALID_INDEX      1413u /* BitIndex outside 0..47 */
#define VKR_ERROR_TIMEOUT            1460u /* no complete reply within the time-out */
#define VKR_ERROR_NOT_CONNECTED      2250u /* the connection has ended */

/* First port of a module; VKR_Connect uses VKR_BASE_PORT + (PortIndex & 15). */
#define VKR_BASE_PORT 51936u
/* Reply time-out of a new handle, in milliseconds. */
#define VKR_DEFAULT_TIMEOUT_MS 2000
/* Port indexes that select a module port (only the low four bits count). */
#define VKR_PORT_INDEX_COUNT 16
/* Digital lines of a module, and the 8-line ports they are grouped in. */
#define VKR_LINE_COUNT 48
#define VKR_PORT_COUNT 6
/* Most data bytes one request frame carries: "WADO" data, "WPDO" mask plus
 * data, and the inner frame of a read reply. */
#define VKR_MAX_DATA_BYTES 250
/* Most configuration bytes of one "ChIO" request: n bytes plus their
 * ceil(n/8) port-bit bytes and the frame's 7 bytes of overhead fit in 255. */
#define VKR_MAX_CONFIG_BYTES 221
/* The firmware upload waits this many times the handle's time-out. */
#define VKR_UPLOAD_TIMEOUT_FACTOR 2

/* Parameters named PortIndex, Value and Latch take one 32-bit argument slot of
 * which only the low 16 (PortIndex) or low 8 bits (Value, Latch) are read. */

#define VKR_DECLARE_ALL(ret, name, params)              \
    VKR_API ret VKR_CDECL VKR_##name params;           \
    VKR_API ret VKR_CDECL _VKR_##name params;          \
    VKR_API ret VKR_STDCALL VBVKR_##name params;

VKR_DECLARE_ALL(uint32_t, LogEnable, (void))
VKR_DECLARE_ALL(VKR_HANDLE, Connect, (const char *Address, uint32_t PortIndex))
VKR_DECLARE_ALL(uint32_t, Disconnect, (VKR_HANDLE Handle))
VKR_DECLARE_ALL(uint32_t, SetTimeout, (VKR_HANDLE Handle, int32_t TimeoutMs))
VKR_DECLARE_ALL(uint32_t, ChangeDeviceIP, (VKR_HANDLE Handle, const char *NewIP))
VKR_DECLARE_ALL(uint32_t, ChangeSubnet, (VKR_HANDLE Handle, const char *NewSubnet))
VKR_DECLARE_ALL(uint32_t, ChangeGateway, (VKR_HANDLE Handle, const char *NewGateway))
VKR_DECLARE_ALL(uint32_t, ChangeNetworking,
                (VKR_HANDLE Handle, const char *NewIP, const char *NewSubnet, const char *NewGateway))
VKR_DECLARE_ALL(uint32_t, GetStatus, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf))
VKR_DECLARE_ALL(uint32_t, DIO_WriteAll, (VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pData))
VKR_DECLARE_ALL(uint32_t, DIO_ReadAll, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf))
VKR_DECLARE_ALL(uint32_t, DEB_StrToStr,
                (VKR_HANDLE Handle, const int32_t *pInSize, const uint8_t *pIn, int32_t *pOutSize, uint8_t *pOut))
VKR_DECLARE_ALL(uint32_t, UploadFirmwareFile, (VKR_HANDLE Handle, const char *FileName))
VKR_DECLARE_ALL(uint32_t, DIO_Configure,
                (VKR_HANDLE Handle, int32_t *pNumBytes, const uint8_t *pConfig, const uint8_t *pPortBits))
VKR_DECLARE_ALL(uint32_t, DIO_Write1, (VKR_HANDLE Handle, int32_t BitIndex, uint32_t Value))
VKR_DECLARE_ALL(uint32_t, DIO_WriteMasked,
                (VKR_HANDLE Handle, int32_t *pMaskSize, const uint8_t *pMask, int32_t *pDataSize, const uint8_t *pData))
VKR_DECLARE_ALL(uint32_t, CSA_ReadAllWithLatch, (VKR_HANDLE Handle, int32_t *pBufSize, uint8_t *pBuf, uint32_t Latch))

#undef VKR_DECLARE_ALL

#if !defined(_WIN32)
/* The calling thread's last-error value (Linux has no GetLastError). */
VKR_API uint32_t VKR_GetLastError(void);
#endif

/* Every result code with its name and a one-line meaning, for messages:
 * X(code, NAME, "meaning"). The names are those of VKR_ERROR_* without the
 * VKR_ prefix. */
#define VKR_RESULT_TABLE(X) \
    X(0, ERROR_SUCCESS, "the operation completed successfully") \
    X(2, ERROR_FILE_NOT_FOUND, "the firmware file cannot be opened") \
    X(5, ERROR_ACCESS_DENIED, "the firmware file name or contents cannot be read") \
    X(6, ERROR_INVALID_HANDLE, "the handle is null, unreadable or no longer valid") \
    X(8, ERROR_NOT_ENOUGH_MEMORY, "the upload message does not fit in memory") \
    X(13, ERROR_INVALID_DATA, "the reply has an unexpected status word, or the HEX file an invalid data record") \
    X(24, ERROR_BAD_LENGTH, "a size or time-out is 0 or less, or a count is too large for one frame") \
    X(30, ERROR_READ_FAULT, "the reply could not be cut from the received bytes") \
    X(58, ERROR_BAD_NET_RESP, "the module answered \"_Err\"; its own code is the last-error value") \
    X(487, ERROR_INVALID_ADDRESS, "the address text is not one inet_addr accepts") \
    X(998, ERROR_NOACCESS, "the caller's memory cannot be read or written") \
    X(1203, ERROR_NO_NET_OR_BAD_PATH, "the connection cannot be established or the host name does not resolve") \
    X(1222, ERROR_NO_NETWORK, "no socket can be created") \
    X(1413, ERROR_INVALID_INDEX, "the line index is outside 0 to 47") \
    X(1460, ERROR_TIMEOUT, "no complete reply arrived within the time-out") \
    X(2250, ERROR_NOT_CONNECTED, "the connection has ended")

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define VKR_HELPER_ static inline
#elif defined(_MSC_VER)
#  define VKR_HELPER_ static __inline
#else
#  define VKR_HELPER_ static
#endif

#define VKR_RESULT_NAME_CASE_(code, name, text) case code: return #name;
#define VKR_RESULT_TEXT_CASE_(code, name, text) case code: return text;

/* "ERROR_TIMEOUT" for 1460; "UNKNOWN" for a code not in the table. */
VKR_HELPER_ const char *vkr_result_name(uint32_t code)
{
    switch (code) {
    VKR_RESULT_TABLE(VKR_RESULT_NAME_CASE_)
    default: return "UNKNOWN";
    }
}

/* The meaning of a result code, a lower-case sentence without final period. */
VKR_HELPER_ const char *vkr_result_text(uint32_t code)
{
    switch (code) {
    VKR_RESULT_TABLE(VKR_RESULT_TEXT_CASE_)
    default: return "unknown result code";
    }
}

#undef VKR_RESULT_NAME_CASE_
#undef VKR_RESULT_TEXT_CASE_
#undef VKR_HELPER_

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_H */
