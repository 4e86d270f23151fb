/* An application in C, linked the ordinary way (the import library on
 * Windows, -lvelkor on Linux), calling each function under all three names.
 * Building it proves the header is C and the library resolves every name;
 * running it checks a few results that need no module. */
#include <stdio.h>

#include "velkor.h"

#define CHECK(expr)                                              \
    do {                                                         \
        if (!(expr)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #expr); \
            failures++;                                          \
        }                                                        \
    } while (0)

int main(void) {
    int failures = 0;
    int32_t n = 4, m = 4;
    uint8_t buf[4] = {0};

    CHECK(VKR_LogEnable() == 0 && _VKR_LogEnable() == 0 && VBVKR_LogEnable() == 0);
    CHECK(VKR_Disconnect(NULL) == VKR_ERROR_INVALID_HANDLE);
    CHECK(_VKR_Disconnect(NULL) == VKR_ERROR_INVALID_HANDLE);
    CHECK(VBVKR_Disconnect(NULL) == VKR_ERROR_INVALID_HANDLE);
    CHECK(VBVKR_SetTimeout(NULL, 100) == VKR_ERROR_INVALID_HANDLE);
    CHECK(VBVKR_ChangeDeviceIP(NULL, "1.2.3.4") == VKR_ERROR_INVALID_HANDLE);
    CHECK(VBVKR_ChangeSubnet(NULL, "1.2.3.4") == VKR_ERROR_INVALID_HANDLE);
    CHECK(VBVKR_ChangeGateway(NULL, "1.2.3.4") == VKR_ERROR_INVALID_HANDLE);
    CHECK(VBVKR_ChangeNetworking(NULL, "1.2.3.4", "1.2.3.4", "1.2.3.4") == VKR_ERROR_INVALID_HANDLE);
    CHECK(VBVKR_GetStatus(NULL, &n, buf) == VKR_ERROR_INVALID_HANDLE && n == 0);
    n = 4;
    CHECK(VBVKR_DIO_WriteAll(NULL, &n, buf) == VKR_ERROR_INVALID_HANDLE && n == 0);
    n = 4;
    CHECK(VBVKR_DIO_ReadAll(NULL, &n, buf) == VKR_ERROR_INVALID_HANDLE && n == 0);
    n = 4;
    m = 4;
    CHECK(VBVKR_DEB_StrToStr(NULL, &n, buf, &m, buf) == VKR_ERROR_INVALID_HANDLE && m == 0);
    CHECK(VBVKR_UploadFirmwareFile(NULL, "x.hex") == VKR_ERROR_INVALID_HANDLE);
    n = 4;
    CHECK(VBVKR_DIO_Configure(NULL, &n, buf, buf) == VKR_ERROR_INVALID_HANDLE && n == 0);
    CHECK(VBVKR_DIO_Write1(NULL, 0, 1) == VKR_ERROR_INVALID_HANDLE);
    n = 4;
    m = 4;
    CHECK(VBVKR_DIO_WriteMasked(NULL, &n, buf, &m, buf) == VKR_ERROR_INVALID_HANDLE && n == 0 && m == 0);
    n = 4;
    CHECK(VBVKR_CSA_ReadAllWithLatch(NULL, &n, buf, 1) == VKR_ERROR_INVALID_HANDLE && n == 0);
    {
        /* Connecting needs a module; taking the addresses links the names. */
        VKR_HANDLE(VKR_CDECL *volatile plain)(const char *, uint32_t) = VKR_Connect;
        VKR_HANDLE(VKR_CDECL *volatile under)(const char *, uint32_t) = _VKR_Connect;
        VKR_HANDLE(VKR_STDCALL *volatile vb)(const char *, uint32_t) = VBVKR_Connect;
        CHECK(plain != NULL && under != NULL && vb != NULL);
    }

    if (failures == 0) printf("link check: all names resolve\n");
    return failures == 0 ? 0 : 1;
}
