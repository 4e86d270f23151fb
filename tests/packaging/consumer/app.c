/* A user's first program, built against an installed Velkor: drives the
 * outputs of port 0 of module 0 at the address given and reads them back. */
#include <stdio.h>
#include <velkor.h>

int main(int argc, char **argv) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    VKR_HANDLE h = VKR_Connect(host, 0);
    if (!h) {
        fprintf(stderr, "VKR_Connect(%s): last-error %u\n", host, (unsigned)VKR_GetLastError());
        return 1;
    }
    uint8_t config[1] = {0xFF}; /* port 0: eight outputs */
    uint8_t portbits[1] = {0x01};
    uint8_t data[1] = {0xA5};
    uint8_t levels[8];
    int32_t n = 1;
    uint32_t rc = VKR_DIO_Configure(h, &n, config, portbits);
    if (rc == 0) {
        n = 1;
        rc = VKR_DIO_WriteAll(h, &n, data);
    }
    if (rc == 0) {
        n = sizeof levels;
        rc = VKR_DIO_ReadAll(h, &n, levels);
    }
    VKR_Disconnect(h);
    if (rc != 0 || n != 6 || levels[0] != 0xA5) {
        fprintf(stderr, "result %u, %d bytes, port 0 = %02X (expected 0, 6 bytes, A5)\n", (unsigned)rc, (int)n,
                (unsigned)levels[0]);
        return 1;
    }
    printf("velkor %s: port 0 reads %02X\n", VELKOR_VERSION_STRING, levels[0]);
    return 0;
}
