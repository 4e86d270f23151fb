// One device command end to end over loopback: the caller's thread posts the
// request, the writer sends it, a module thread answers, the reader wakes the
// caller. The time per command is the library's latency on top of two
// loopback hops; the reply wait blocks on a semaphore, so nothing in it is
// a polling interval.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "velkor.h"

namespace {

// A module that answers every 5-byte "RADI" request with six input bytes.
class AnsweringModule {
public:
    AnsweringModule() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(VKR_BASE_PORT);
        sa.sin_addr.s_addr = inet_addr(kAddress);
        ok_ = bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(listener_, 1) == 0;
        if (ok_) thread_ = std::thread([this] { Serve(); });
    }
    ~AnsweringModule() {
        shutdown(listener_, SHUT_RDWR);
        if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (conn_ >= 0) close(conn_);
        close(listener_);
    }
    bool ok() const { return ok_; }
    static constexpr const char *kAddress = "127.77.0.1";

private:
    void Serve() {
        conn_ = accept(listener_, nullptr, nullptr);
        if (conn_ < 0) return;
        int one = 1;
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        static const char kReply[] = {11, 'R', '_', 'O', 'K', 6, 1, 2, 3, 4, 5, 6};
        char buf[4096];
        std::size_t pending = 0;
        for (;;) {
            ssize_t n = recv(conn_, buf, sizeof buf, 0);
            if (n <= 0) return;
            for (pending += static_cast<std::size_t>(n); pending >= 5; pending -= 5)
                if (send(conn_, kReply, sizeof kReply, MSG_NOSIGNAL) != sizeof kReply) return;
        }
    }

    int listener_ = -1;
    int conn_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

void BM_ReadAllRoundTrip(benchmark::State &state) {
    AnsweringModule module;
    if (!module.ok()) {
        state.SkipWithError("cannot listen on the module port");
        return;
    }
    VKR_HANDLE h = VKR_Connect(AnsweringModule::kAddress, 0);
    if (!h) {
        state.SkipWithError("connect failed");
        return;
    }
    uint8_t buf[6];
    for (auto _ : state) {
        int32_t n = sizeof buf;
        if (VKR_DIO_ReadAll(h, &n, buf) != 0 || n != 6) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    VKR_Disconnect(h);
}
BENCHMARK(BM_ReadAllRoundTrip)->UseRealTime()->MinTime(1.0);

// The floor under it: the same request and reply with a blocking socket on
// the benchmark's own thread, no library and no worker threads.
void BM_BareSocketRoundTrip(benchmark::State &state) {
    AnsweringModule module;
    if (!module.ok()) {
        state.SkipWithError("cannot listen on the module port");
        return;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(VKR_BASE_PORT);
    sa.sin_addr.s_addr = inet_addr(AnsweringModule::kAddress);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        state.SkipWithError("connect failed");
        close(s);
        return;
    }
    static const char kRequest[] = {4, 'R', 'A', 'D', 'I'};
    char reply[12];
    for (auto _ : state) {
        std::size_t got = 0;
        if (send(s, kRequest, sizeof kRequest, MSG_NOSIGNAL) != sizeof kRequest) break;
        while (got < sizeof reply) {
            ssize_t n = recv(s, reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(s);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime()->MinTime(1.0);

}  // namespace
