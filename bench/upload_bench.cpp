// Building the firmware upload message from a 4 MiB Intel HEX file, set
// against one memcpy of the same number of bytes on the same machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "hex_file.h"
#include "platform/os.h"
#include "upload/hexfile.h"

namespace {

using velkor::bench::HexFile;

struct Times {
    double mean = 0;  // seconds per operation
    double best = 0;  // the fastest single operation: least disturbed by other work on the machine
};

// Times one operation; it runs `warm` times first.
template <class Op>
Times TimeEach(int reps, int warm, Op &&op) {
    for (int i = 0; i < warm; ++i) op(i);
    Times t;
    t.best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        op(i);
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        t.mean += sec;
        if (sec < t.best) t.best = sec;
    }
    t.mean /= reps;
    return t;
}

// One memcpy of n bytes between two buffers already touched.
Times MemcpyTimes(std::size_t n) {
    std::vector<char> src(n, 'x'), dst(n, 0);
    return TimeEach(200, 10, [&](int i) {
        src[static_cast<std::size_t>(i) % n] = static_cast<char>(i);  // a fresh copy every time
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    });
}

// MB/s (10^6 bytes) of file bytes, of one memcpy of as many bytes, and the
// ratio of the two times, for the mean and for the fastest operation.
void Report(benchmark::State &state, std::size_t bytes, const Times &op) {
    const Times copy = MemcpyTimes(bytes);
    const double mb = static_cast<double>(bytes) / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["file_MB"] = mb;
    state.counters["MB/s"] = mb / op.mean;
    state.counters["best_MB/s"] = mb / op.best;
    state.counters["memcpy_MB/s"] = mb / copy.mean;
    state.counters["x_memcpy"] = op.mean / copy.mean;  // times as long as one memcpy
    state.counters["best_x_memcpy"] = op.best / copy.best;
}

// Runs op once per benchmark iteration, timing each.
template <class Op>
Times Run(benchmark::State &state, Op &&op) {
    Times t;
    t.best = 1e30;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        op();
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        t.mean += sec;
        if (sec < t.best) t.best = sec;
    }
    t.mean /= static_cast<double>(state.iterations());
    return t;
}

// The message built from the file's bytes in memory, as the upload does
// once the file is read: a fresh message every call.
void BM_BuildUploadMessage(benchmark::State &state) {
    const std::string &file = HexFile();
    std::size_t messageSize = 0;
    const Times t = Run(state, [&] {
        vkr::Bytes message;
        if (vkr::BuildUploadMessage(file, message) != 0) state.SkipWithError("invalid HEX data");
        messageSize = message.size();
        benchmark::DoNotOptimize(message.data());
    });
    state.counters["message_MB"] = static_cast<double>(messageSize) / 1e6;
    Report(state, file.size(), t);
}
BENCHMARK(BM_BuildUploadMessage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole path from the file name: read the file (from the page cache)
// and build the message.
void BM_ReadFileAndBuild(benchmark::State &state) {
    const std::string &file = HexFile();
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velkor-bench-" + std::to_string(getpid()) + ".hex");
    std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
    bool failed = false;
    const Times t = Run(state, [&] {
        std::string content;
        vkr::Bytes message;
        failed |= vkr::os::ReadWholeFile(path.c_str(), content) != vkr::os::FileReadResult::Ok ||
                  vkr::BuildUploadMessage(content, message) != 0;
        benchmark::DoNotOptimize(message.data());
    });
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (failed) state.SkipWithError("reading or building failed");
    Report(state, file.size(), t);
}
BENCHMARK(BM_ReadFileAndBuild)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
