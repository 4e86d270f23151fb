// Many connections at once, and many pipelined requests from several
// threads into one module's shared state.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "sim_client.h"

using namespace simtest;

namespace {

// Waits (bounded) until pred holds; counters updated by the simulator's
// loops have no event to wait on from here.
template <class Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Options Threads(int n, std::initializer_list<const char *> faults = {}) {
    Options o = WithFaults(faults, {0});
    o.threads = n;
    return o;
}

const Bytes kRadiReply = B({0x0B, 'R', '_', 'O', 'K', 6, 0, 0, 0, 0, 0, 0});

}  // namespace

TEST(SimConcurrency, ThousandConnectionsAtOnceAllAnswered) {
    constexpr int kConnections = 1000;
    rlimit r{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_cur < 2 * kConnections + 200) GTEST_SKIP() << "descriptor limit " << r.rlim_cur << " is too low";

    RunningSim sim(Threads(4));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(sim.Ip(), 0));
    // Every connection holds a request before any reply is read.
    for (auto &c : clients) c->Send(Frame("RADI"));
    int answered = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto reply = clients[i]->ReadFrame(10000);
        if (reply && *reply == kRadiReply) ++answered;
        else ADD_FAILURE() << "connection " << i << ": " << (reply ? Hex(*reply) : "no reply");
        if (::testing::Test::HasFailure() && answered + 10 < int(i)) break;
    }
    EXPECT_EQ(answered, kConnections);
    EXPECT_EQ(sim->ConnectionsOpen(), uint64_t(kConnections));

    // The status block's connection count stops at 255.
    const auto status = clients.front()->Exchange("RSta");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->size(), 46u);
    EXPECT_EQ(uint8_t((*status)[6 + 32]), 255);

    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return sim->ConnectionsOpen() == 0; })) << sim->ConnectionsOpen() << " still open";
    EXPECT_EQ(sim->At(0).Snap().connections, 0u);
}

// Each thread pipelines thousands of requests on its own connection while
// a second thread reads, so the simulator's read side runs ahead of its
// replies; every reply must come back in its request's place.
TEST(SimConcurrency, ThreadsHammeringOneModuleGetEveryReplyInOrder) {
    constexpr int kThreads = 8, kRequests = 8000, kBatch = 100;
    // A short delay on RSta puts pauses between the replies, so requests
    // pile up behind them.
    RunningSim sim(Threads(4, {"delay:ms=1,command=RSta"}));

    struct Request {
        Bytes frame, reply;  // an empty reply: an RSta, checked by its shape
    };
    auto plan = [](int t) {
        std::vector<Request> reqs;
        reqs.reserve(kRequests);
        for (int i = 0; i < kRequests; ++i) {
            const Bytes addr = B({10, t, i >> 8 & 0xFF, (i & 0xFF) | 1});
            switch (i % 50 == 49 ? 5 : i % 5) {
            case 0: reqs.push_back({Frame("ChIP" + addr), Frame("W_OK" + addr)}); break;
            case 1: reqs.push_back({Frame("RADI"), kRadiReply}); break;
            case 2: reqs.push_back({Frame("ChIP" + addr.substr(0, 3)), Frame("_Err" + Le32(2))}); break;
            case 3: reqs.push_back({Frame("WPDO" + B({2, 0xFF, i & 0xFF})), Frame("W_OK" + B({1}))}); break;
            case 4: reqs.push_back({Frame("Zz" + addr), Frame("_Err" + Le32(1))}); break;
            default: reqs.push_back({Frame("RSta"), {}}); break;
            }
        }
        return reqs;
    };

    std::atomic<int> failures{0};
    std::vector<std::string> firstFailure(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::vector<Request> reqs = plan(t);
            Client c(sim.Ip(), 0);
            std::atomic<bool> written{false};
            std::thread writer([&] {
                try {
                    for (std::size_t i = 0; i < reqs.size(); i += kBatch) {
                        Bytes batch;
                        for (std::size_t j = i; j < std::min(reqs.size(), i + kBatch); ++j) batch += reqs[j].frame;
                        c.Send(batch);
                    }
                } catch (const std::exception &) {
                    // The reader reports the missing replies.
                }
                written = true;
            });
            for (std::size_t i = 0; i < reqs.size(); ++i) {
                const auto got = c.ReadFrame(10000);
                const bool ok = got && (reqs[i].reply.empty()
                                            ? got->size() == 46 && got->compare(0, 6, B({0x2D, 'R', '_', 'O', 'K', 0x28})) == 0
                                            : *got == reqs[i].reply);
                if (!ok) {
                    ++failures;
                    firstFailure[t] = "thread " + std::to_string(t) + ", request " + std::to_string(i) + " " +
                                      Hex(reqs[i].frame) + ": got " + (got ? Hex(*got) : "nothing") + ", want " +
                                      Hex(reqs[i].reply);
                    break;
                }
            }
            // After a failure, keep draining so that the writer is not stuck
            // behind replies nobody reads.
            while (!written) c.Read(1 << 16, 100);
            writer.join();
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (const auto &f : firstFailure)
        if (!f.empty()) ADD_FAILURE() << f;
    EXPECT_EQ(sim->At(0).Snap().requests, uint32_t(kThreads * kRequests));
}
