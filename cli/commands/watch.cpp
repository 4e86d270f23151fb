// velkor watch: poll the inputs and print each change of a line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "../command.h"
#include "../lines.h"

namespace velkor::cli {

namespace {

std::atomic<bool> gStop{false};

extern "C" void OnStopSignal(int) { gStop = true; }

std::string LocalClock(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string UtcStamp(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

struct WatchOptions {
    int everyMs = 250, durationMs = 0;
    CLI::Option *durationOpt = nullptr;
};

int RunWatch(const Globals &g, const WatchOptions &o) {
    const int everyMs = o.everyMs;
    const std::optional<int> durationMs = o.durationOpt->count() ? std::optional<int>(o.durationMs) : std::nullopt;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    Device dev(g);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    auto line = [&](json j, const std::string &human) {
        const auto now = std::chrono::system_clock::now();
        json out = {{"event", j["event"]}, {"time", UtcStamp(now)}, {"elapsed_ms", elapsed()}};
        out.update(j);
        if (g.json)
            fmt::print("{}\n", Dump(out));
        else if (!g.quiet)
            fmt::print("{}  {}\n", LocalClock(now), human);
        std::fflush(stdout);
    };

    Bytes previous;
    bool first = true;
    unsigned long reads = 0, changes = 0;
    while (!gStop) {
        Bytes buf(kMaxFrame);
        int32_t size = static_cast<int32_t>(buf.size());
        const uint32_t r = VKR_DIO_ReadAll(dev.Handle(), &size, buf.data());
        if (gStop && r != VKR_ERROR_SUCCESS) break;  // interrupted while waiting
        dev.Check(r);
        buf.resize(static_cast<std::size_t>(size));
        ++reads;
        if (first) {
            if (!g.json && !g.quiet)
                fmt::print("watching the inputs of {} port {} every {} ms (Ctrl+C to stop)\n", g.host,
                           VKR_BASE_PORT + g.portIndex, everyMs);
            line({{"event", "start"}, {"hex", HexCompact(buf)}, {"high", HighLines(buf)}},
                 fmt::format("inputs {}, high lines:{}", HexSpaced(buf), HighText(HighLines(buf))));
            first = false;
        } else {
            const std::size_t n = std::max(buf.size(), previous.size());
            for (std::size_t i = 0; i < n * 8; ++i) {
                const int was = LineOf(previous, i), now = LineOf(buf, i);
                if (was == now) continue;
                ++changes;
                line({{"event", "change"}, {"line", i}, {"value", now}},
                     fmt::format("line {:2} {}", i, now ? "on" : "off"));
            }
        }
        previous = buf;
        // Sleep in short steps so that Ctrl+C ends the watch at once.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(everyMs);
        while (!gStop && std::chrono::steady_clock::now() < next) {
            if (durationMs && elapsed() >= *durationMs) gStop = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(everyMs, 20)));
        }
        if (durationMs && elapsed() >= *durationMs) gStop = true;
    }
    line({{"event", "stop"}, {"reads", reads}, {"changes", changes}},
         fmt::format("stopped after {} reads and {} changes", reads, changes));
    return kExitOk;
}

}  // namespace

void AddWatch(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("watch", "print every change of an input line until Ctrl+C");
    auto o = std::make_shared<WatchOptions>();
    cmd->add_option("--every", o->everyMs, "milliseconds between reads")
        ->check(CLI::Range(10, 3600000))
        ->capture_default_str();
    o->durationOpt =
        cmd->add_option("--duration", o->durationMs, "stop after this many milliseconds")->check(CLI::Range(1, 86400000));
    OnRun(cmd, [&g, o] { return RunWatch(g, *o); });
}

}  // namespace velkor::cli
