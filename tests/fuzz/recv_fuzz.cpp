// libFuzzer target: whatever a module sends, in whatever TCP pieces, through
// a sequence of commands. Each input drives one connection to a loopback
// module played by this program: some steps send module bytes (pieces of
// the input, or a burst of one byte repeated), some run a command with the
// input's choice of capacity, one may hang up. Checked after every command:
// the result is one its function may return, no count passes what it may
// hold, and the received bytes the handle keeps stay under the library's
// bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "device/handle.h"
#include "transport/client_sock.h"
#include "velkor.h"

namespace {

using Codes = std::set<uint32_t>;
// The README's table, per function.
const Codes kRead = {0, 6, 2250, 24, 998, 1460, 30, 58, 13};
const Codes kWrite = {0, 6, 2250, 24, 998, 1460, 30, 58, 13};
const Codes kWrite1 = {0, 6, 2250, 1413, 1460, 30, 58, 13};
const Codes kRaw = {0, 6, 2250, 24, 998, 1460, 30};

[[noreturn]] void Fail(const char *what, uint32_t value) {
    std::fprintf(stderr, "recv_fuzz: %s (%u)\n", what, value);
    std::abort();
}

// The module's listening socket, made once per process on a loopback
// address of its own.
int Listener(std::string &ip) {
    static int fd = -1;
    static std::string addr;
    if (fd < 0) {
        srand(static_cast<unsigned>(getpid()));
        for (int tries = 0; tries < 100 && fd < 0; ++tries) {
            addr = "127." + std::to_string(rand() % 250 + 1) + "." + std::to_string(rand() % 250 + 1) + "." +
                   std::to_string(rand() % 250 + 1);
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(51936);
            sa.sin_addr.s_addr = inet_addr(addr.c_str());
            if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(s, 4) == 0) fd = s;
            else close(s);
        }
        if (fd < 0) Fail("no loopback address to listen on", 0);
    }
    ip = addr;
    return fd;
}

// Reads and drops what the client sent, so its writer never blocks.
void Drain(int conn) {
    char buf[4096];
    while (recv(conn, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

struct Input {
    const uint8_t *p;
    std::size_t left;
    uint8_t Byte() {
        if (!left) return 0;
        --left;
        return *p++;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string ip;
    const int listener = Listener(ip);
    VKR_HANDLE h = VKR_Connect(ip.c_str(), 0);
    if (!h) Fail("VKR_Connect failed", VKR_GetLastError());
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) Fail("accept failed", 0);
    if (VKR_SetTimeout(h, 2) != 0) Fail("VKR_SetTimeout refused 2 ms", 0);
    auto *dev = reinterpret_cast<vkr::TVClientSock *>(h);

    Input in{data, size};
    bool open = true;
    for (int step = 0; step < 32 && in.left; ++step) {
        const uint8_t op = in.Byte();
        if (op < 0x60) {
            // A piece of module bytes, straight from the input.
            std::size_t n = op;
            if (n > in.left) n = in.left;
            if (open && n) send(conn, in.p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            in.p += n;
            in.left -= n;
            continue;
        }
        if (op < 0x68) {
            // A burst of one byte, up to 4 MiB: as much as the connection takes now.
            const std::string burst(static_cast<std::size_t>(in.Byte()) * 16384 + 1, static_cast<char>(in.Byte()));
            if (open) send(conn, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            continue;
        }
        if (op == 0x68) {
            if (open) shutdown(conn, SHUT_RDWR);
            open = false;
            continue;
        }
        // A command; the capacity may be anything from -8 to 247.
        const int32_t cap = static_cast<int32_t>(in.Byte()) - 8;
        uint8_t buf[256];
        int32_t n = cap;
        uint32_t rc = 0;
        int32_t limit = cap;  // most a count may hold afterwards
        const Codes *allowed = &kRead;
        switch (op % 8) {
        case 0: rc = VKR_GetStatus(h, &n, buf); break;
        case 1: rc = VKR_DIO_ReadAll(h, &n, buf); break;
        case 2: rc = VKR_CSA_ReadAllWithLatch(h, &n, buf, in.Byte()); break;
        case 3: rc = VKR_DIO_WriteAll(h, &n, buf); allowed = &kWrite; limit = 255; break;
        case 4: rc = VKR_DIO_Configure(h, &n, buf, buf); allowed = &kWrite; limit = 255; break;
        case 5: rc = VKR_DIO_Write1(h, in.Byte() % 50, in.Byte()); allowed = &kWrite1; break;
        case 6: {
            const int32_t inSize = in.Byte();
            rc = VKR_DEB_StrToStr(h, &inSize, buf, &n, buf);
            allowed = &kRaw;
            break;
        }
        default: {
            int32_t d = static_cast<int32_t>(in.Byte()) - 8;
            rc = VKR_DIO_WriteMasked(h, &n, buf, &d, buf);
            allowed = &kWrite;
            limit = 255;
            if (n != d && rc != 1460 && rc != 2250 && rc != 30) Fail("WriteMasked left two counts apart", rc);
            break;
        }
        }
        if (!allowed->count(rc)) Fail("result outside its function's table", rc);
        if (op % 8 != 5) {
            if (n < 0 && !(rc == 1460 || rc == 2250 || rc == 30)) Fail("negative count after a call", rc);
            if (n > (limit > 0 ? limit : 0) && !(rc == 1460 || rc == 2250 || rc == 30)) Fail("count past its limit", rc);
            // 2250 also comes from the prologue, which clears the count.
            if ((rc == 1460 || rc == 30) && n != cap) Fail("failed wait changed the count", rc);
            if (rc == 2250 && n != cap && n != 0) Fail("lost connection left a stray count", rc);
        }
        if (dev->InBuf2.size() >= 2 * vkr::TDClientSock::kInBufLimit) Fail("received bytes past the bound", 0);
        if (open) Drain(conn);
    }
    if (VKR_Disconnect(h) != 0) Fail("VKR_Disconnect refused the handle", 0);
    close(conn);
    return 0;
}
