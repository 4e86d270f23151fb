// Flow control: a client that sends requests and never reads its replies
// is held up by TCP; the simulator keeps a bounded amount queued for it and
// loses nothing once it reads again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection.h"
#include "probe.h"
#include "sim_client.h"

using namespace simtest;

namespace {


// A raw client socket with small kernel buffers, so that what the simulator
// holds is not hidden behind megabytes queued in the kernel.
class Flooder {
public:
    Flooder(const std::string &ip, int module) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        const int small = 16 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(velkor::sim::kBasePort + module));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::system_error(errno, std::generic_category(), "connect " + ip);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Flooder() { ::close(fd_); }

    // Sends what the socket takes now of the batch, repeated, going on
    // where the last send stopped; false when it takes nothing.
    bool SendSome(const Bytes &batch) {
        const ssize_t n = ::send(fd_, batch.data() + partial_, batch.size() - partial_, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent_ += std::size_t(n);
        partial_ = (partial_ + std::size_t(n)) % batch.size();
        return true;
    }
    bool Writable(int timeoutMs) {
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }
    // Reads until `n` bytes came or nothing comes for timeoutMs.
    Bytes ReadAll(std::size_t n, int timeoutMs) {
        Bytes out;
        char buf[65536];
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) break;
            const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, std::size_t(r));
        }
        return out;
    }
    std::size_t Sent() const { return sent_; }

private:
    int fd_ = -1;
    std::size_t sent_ = 0, partial_ = 0;
};

TEST(SimFlow, ClientsThatNeverReadLeaveBoundedQueuesAndLoseNothing) {
    using velkor::sim::Connection;
    constexpr int kClients = 4;
    constexpr std::size_t kCap = 4u << 20;  // bytes of requests per client, at most
    // "RSta": 5 request bytes, 46 reply bytes, so replies pile up fastest.
    Bytes batch;
    for (int i = 0; i < 800; ++i) batch += Frame("RSta");

    RunningSim sim;
    std::vector<std::unique_ptr<Flooder>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Flooder>(sim.Ip(), 0));
    // Send until no client's socket takes more for half a second.
    for (bool stalled = false; !stalled;) {
        bool progress = false;
        for (auto &c : clients)
            while (c->Sent() < kCap && c->SendSome(batch)) progress = true;
        if (!progress) {
            stalled = std::none_of(clients.begin(), clients.end(),
                                   [](auto &c) { return c->Sent() < kCap && c->Writable(500); });
        }
    }

    // Every connection stopped at a bound: some 64 KiB of replies each at
    // least, and never more than its two bounds (plus one request's reply).
    const uint64_t low = kClients * Connection::kMaxReplies;
    const uint64_t high = kClients * (Connection::kMaxBacklog + Connection::kMaxReplies + 2048);
    EXPECT_TRUE(WaitUntil([&] { return sim->QueuedBytes() >= low; })) << sim->QueuedBytes();
    uint64_t most = 0;
    for (int i = 0; i < 200; ++i) most = std::max(most, sim->QueuedBytes());
    EXPECT_LE(most, high) << "sent per client: " << clients[0]->Sent();

    // Reading again lets the simulator go on: every whole request gets its
    // reply (a frame cut short by the last send waits for its rest).
    for (auto &c : clients) {
        const std::size_t requests = c->Sent() / 5;
        const Bytes replies = c->ReadAll(requests * 46, 30000);
        ASSERT_EQ(replies.size(), requests * 46);
        for (std::size_t at = 0; at < replies.size(); at += 46)
            ASSERT_EQ(replies.compare(at, 6, B({0x2D, 'R', '_', 'O', 'K', 0x28})), 0) << "reply at " << at;
    }
    std::size_t cut = 0;
    for (auto &c : clients) cut += c->Sent() % 5;
    EXPECT_TRUE(WaitUntil([&] { return sim->QueuedBytes() == cut; })) << sim->QueuedBytes() << " for " << cut;
}

}  // namespace

