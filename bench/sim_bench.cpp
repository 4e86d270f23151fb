// velkor-sim's request/reply throughput over loopback from many client
// connections, spread over all sixteen modules. The client side runs several
// threads, each driving its share of the connections through epoll, so that
// the simulator and not the client sets the pace.
//   BM_SimRoundTrip: each connection sends its next request only after the
//     reply to the last one, as the client library does.
//   BM_SimPipelined: each connection keeps `depth` requests in flight.
// Arguments: client connections, simulator event loops, depth.
// Also the simulator's memory under clients that send requests and never
// read their replies (BM_SimNonReadingClients: bytes queued and resident
// memory per connection once TCP has stopped them), and the cost of adding
// a fault to a list that already holds many (BM_SimAddFault).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "simulator.h"

namespace {

using velkor::sim::kBasePort;
using velkor::sim::kModuleCount;

constexpr char kRequest[] = {4, 'R', 'A', 'D', 'I'};
constexpr std::size_t kRequestSize = sizeof kRequest;
constexpr std::size_t kReplySize = 12;  // 0B "R_OK" 06 + six levels
constexpr int kClientThreads = 4;
// Replies per benchmark iteration, shared out over the connections.
constexpr uint64_t kRepliesPerIteration = 25600;

// An in-process simulator serving all sixteen modules on a loopback address
// of its own (tried in turn, in case another program holds the ports).
std::unique_ptr<velkor::sim::Simulator> StartSim(int loops, std::string &ip) {
    for (int i = 1; i < 40; ++i) {
        ip = "127.78.0." + std::to_string(i);
        velkor::sim::Options o;
        o.bind = ip;
        o.threads = loops;
        auto sim = std::make_unique<velkor::sim::Simulator>(o);
        try {
            sim->Start();
            return sim;
        } catch (const std::system_error &) {
        }
    }
    return nullptr;
}

struct Conn {
    int fd = -1;
    uint64_t sent = 0, replies = 0;
    std::size_t partial = 0;  // bytes of a reply not yet complete
};

bool SendRequests(Conn &c, uint64_t n) {
    static const std::string kBatch = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s.append(kRequest, kRequestSize);
        return s;
    }();
    while (n > 0) {
        const std::size_t bytes = std::min<uint64_t>(n, 64) * kRequestSize;
        std::size_t at = 0;
        while (at < bytes) {
            const ssize_t w = ::send(c.fd, kBatch.data() + at, bytes - at, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            // Requests are tiny and at most `depth` are outstanding, so the
            // socket buffer never fills; a short send is a broken connection.
            if (w <= 0) return false;
            at += std::size_t(w);
        }
        c.sent += bytes / kRequestSize;
        n -= bytes / kRequestSize;
    }
    return true;
}

// Runs the connections of one client thread until each has `perConn`
// replies. False when a connection fails.
bool Drive(std::vector<Conn *> &conns, uint64_t perConn, uint64_t depth) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return false;
    bool ok = true;
    std::size_t open = 0;
    for (Conn *c : conns) {
        c->sent = c->replies = 0;
        c->partial = 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0 || !SendRequests(*c, std::min(depth, perConn))) ok = false;
        ++open;
    }
    std::vector<epoll_event> events(conns.size());
    char buf[64 * 1024];
    while (ok && open > 0) {
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), 10000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        for (int i = 0; i < n && ok; ++i) {
            Conn &c = *static_cast<Conn *>(events[i].data.ptr);
            const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                ok = false;
                break;
            }
            c.partial += std::size_t(got);
            const uint64_t complete = c.partial / kReplySize;
            c.partial %= kReplySize;
            c.replies += complete;
            const uint64_t more = std::min<uint64_t>(complete, perConn - c.sent);
            if (more && !SendRequests(c, more)) ok = false;
            if (c.replies == perConn) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                --open;
            }
        }
    }
    ::close(ep);
    return ok;
}

void RunSim(benchmark::State &state) {
    const int connections = int(state.range(0));
    const int loops = int(state.range(1));
    const uint64_t depth = uint64_t(state.range(2));
    std::string ip;
    auto sim = StartSim(loops, ip);
    if (!sim) {
        state.SkipWithError("no loopback address free for the simulator");
        return;
    }
    std::vector<Conn> conns(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        Conn &c = conns[std::size_t(i)];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(kBasePort + i % kModuleCount));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            state.SkipWithError("connect failed");
            for (Conn &d : conns)
                if (d.fd >= 0) ::close(d.fd);
            return;
        }
    }
    const uint64_t perConn = std::max<uint64_t>(kRepliesPerIteration / uint64_t(connections), depth);
    std::vector<std::vector<Conn *>> shares(std::size_t(std::min(kClientThreads, connections)));
    for (int i = 0; i < connections; ++i) shares[std::size_t(i) % shares.size()].push_back(&conns[std::size_t(i)]);

    for (auto _ : state) {
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (auto &share : shares)
            threads.emplace_back([&share, perConn, depth, &failed] {
                if (!Drive(share, perConn, depth)) failed = true;
            });
        for (auto &t : threads) t.join();
        if (failed) {
            state.SkipWithError("a connection failed or stalled");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * perConn * uint64_t(connections)));
    state.counters["connections"] = connections;
    for (Conn &c : conns) ::close(c.fd);
    sim->Stop();
}

void BM_SimRoundTrip(benchmark::State &state) { RunSim(state); }
BENCHMARK(BM_SimRoundTrip)
    ->ArgNames({"conns", "loops", "depth"})
    ->Args({64, 1, 1})
    ->Args({256, 1, 1})
    ->Args({64, 4, 1})
    ->Args({256, 4, 1})
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

void BM_SimPipelined(benchmark::State &state) { RunSim(state); }
BENCHMARK(BM_SimPipelined)
    ->ArgNames({"conns", "loops", "depth"})
    ->Args({64, 1, 16})
    ->Args({256, 1, 16})
    ->Args({64, 4, 16})
    ->Args({256, 4, 16})
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

// Resident memory of this process in KiB.
long RssKiB() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_SimNonReadingClients(benchmark::State &state) {
    const int connections = int(state.range(0));
    std::string ip;
    auto sim = StartSim(2, ip);
    if (!sim) {
        state.SkipWithError("no loopback address free for the simulator");
        return;
    }
    // "RSta": 5 bytes out, 46 back, so replies pile up fastest.
    std::string batch;
    for (int i = 0; i < 800; ++i) batch += std::string("\x04RSta", 5);
    for (auto _ : state) {
        const long before = RssKiB();
        std::vector<int> fds;
        std::vector<std::size_t> at;
        for (int i = 0; i < connections; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kBasePort);
            ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            // Small client buffers: TCP stops the client sooner, with less
            // of its flood hidden in the kernel.
            const int small = 16 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                state.SkipWithError("connect failed");
                if (fd >= 0) ::close(fd);
                break;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            fds.push_back(fd);
            at.push_back(0);
        }
        // Send until no socket has taken anything for a second (at most
        // 4 MiB each): TCP has stopped every client.
        constexpr std::size_t kCap = 4u << 20;
        for (bool stalled = false; !stalled && fds.size() == std::size_t(connections);) {
            bool progress = false;
            for (std::size_t i = 0; i < fds.size(); ++i)
                for (ssize_t w; at[i] < kCap &&
                                (w = ::send(fds[i], batch.data() + at[i] % batch.size(),
                                            batch.size() - at[i] % batch.size(), MSG_NOSIGNAL)) > 0;)
                    at[i] += std::size_t(w), progress = true;
            if (progress) continue;
            std::vector<pollfd> p;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (at[i] < kCap) p.push_back({fds[i], POLLOUT, 0});
            stalled = p.empty() || ::poll(p.data(), p.size(), 1000) <= 0;
        }
        state.counters["queued_KiB_per_conn"] = double(sim->QueuedBytes()) / 1024.0 / connections;
        state.counters["rss_KiB_per_conn"] = double(RssKiB() - before) / connections;
        for (int fd : fds) ::close(fd);
        // Closed connections go before the next round.
        for (int i = 0; i < 1000 && sim->ConnectionsOpen() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sim->Stop();
}
BENCHMARK(BM_SimNonReadingClients)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SimAddFault(benchmark::State &state) {
    const velkor::sim::Fault f = velkor::sim::ParseFault("delay:ms=1,command=ZZZZ");
    velkor::sim::FaultTable table;
    for (int64_t i = 0; i < state.range(0); ++i) table.Add(f);
    for (auto _ : state) table.Add(f);
    state.counters["faults_before"] = double(state.range(0));
}
BENCHMARK(BM_SimAddFault)->ArgName("faults")->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
