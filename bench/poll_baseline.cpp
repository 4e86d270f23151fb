// velkor_poll_baseline: the gateway's reads and nothing else, for
// bench/gateway_bench.py to set beside the gateway on the same modules. One
// thread and one handle per module, a latched read every POLL_MS from start
// to start, for SECONDS; prints the reads done and the process's CPU time as
// JSON. The modules come from standard input, "HOST PORT_INDEX" per line.
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "velkor.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velkor_poll_baseline POLL_MS SECONDS < modules\n");
        return 2;
    }
    const auto poll = std::chrono::milliseconds(std::stoi(argv[1]));
    const double seconds = std::stod(argv[2]);
    std::vector<std::pair<std::string, int>> mods;
    std::string host;
    int index;
    while (std::cin >> host >> index) mods.emplace_back(host, index);
    std::atomic<uint64_t> reads{0}, failures{0};
    std::atomic<int> connected{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (const auto &[h, i] : mods) {
        threads.emplace_back([&, h = h, i = i] {
            VKR_HANDLE dev = VKR_Connect(h.c_str(), uint32_t(i));
            if (!dev) {
                ++failures;
                ++connected;
                return;
            }
            ++connected;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto next = std::chrono::steady_clock::now() + poll * (std::hash<std::string>{}(h) % 97 + i) / 112;
            while (!stop) {
                std::this_thread::sleep_until(next);
                next += poll;
                uint8_t buf[VKR_MAX_DATA_BYTES];
                int32_t size = sizeof buf;
                if (VKR_CSA_ReadAllWithLatch(dev, &size, buf, 1) == 0) ++reads;
                else ++failures;
            }
            VKR_Disconnect(dev);
        });
    }
    while (connected < int(mods.size())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    getrusage(RUSAGE_SELF, &r1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t n = reads;
    stop = true;
    for (auto &t : threads) t.join();
    auto secs = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    const double cpu = secs(r1.ru_utime) - secs(r0.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_stime);
    std::printf("{\"modules\": %zu, \"reads_per_s\": %.0f, \"failures\": %llu, \"cpu_cores\": %.3f, "
                "\"cpu_us_per_read\": %.1f, \"rss_peak_mib\": %.1f}\n",
                mods.size(), double(n) / wall, (unsigned long long)failures.load(), cpu / wall,
                n ? cpu / double(n) * 1e6 : 0.0, double(r1.ru_maxrss) / 1024.0);
    return 0;
}
