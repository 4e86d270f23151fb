// velkor watch: poll the inputs and print each change of a line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../interrupt.h"
#include "../lines.h"
#include "../options.h"
#include "../output.h"
#include "../status_block.h"
#include "tap.h"

namespace velkor::cli {

namespace {

// Local time of day for the lines, UTC with milliseconds for JSON and %U.
std::string LocalClock(std::chrono::system_clock::time_point t) { return wire::ClockText(t); }
std::string UtcStamp(std::chrono::system_clock::time_point t) { return wire::UtcText(t, 3); }

// The option pointers let RunWatch tell given options from defaults through count(). Without -n
// there is no event limit even though numEvents is 0.
struct WatchOptions {
    // listed is merged into lines, and duplicates removed, in AddWatch's run callback before
    // RunWatch sees it.
    std::vector<int> lines, listed;  // LINE arguments and --lines; none: all
    std::string edges = "both";
    long numEvents = 0;
    int everyMs = 250, durationMs = 0, idleMs = 0;
    bool latch = false, csv = false;
    std::string format;
    CLI::Option *numOpt = nullptr, *durationOpt = nullptr, *idleOpt = nullptr, *formatOpt = nullptr;
};

// gpiomon-like --format: %o line, %v value, %e edge (1 rising, 2 falling),
// %E edge name, %S seconds since 1970, %U UTC time, %L local time, %h host,
// %p TCP port, %% a percent sign.
void CheckFormat(const std::string &format) {
    // Each '%' must be followed by one of the listed letters. "%o=%v" passes, while "%x" and a
    // trailing "50%" are usage errors.
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i == format.size() || std::string("ovepSEULh%").find(format[i]) == std::string::npos)
            throw UsageError(fmt::format("--format: \"%{}\" is not a field (%o %v %e %E %S %U %L %h %p %%)",
                                         i < format.size() ? std::string(1, format[i]) : std::string()));
    }
}

std::string Format(const std::string &format, const Globals &g, std::size_t line, int value,
                   std::chrono::system_clock::time_point t) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A lone '%' at the end is copied unchanged, although CheckFormat has already rejected it.
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        switch (format[++i]) {
        case 'o': out += std::to_string(line); break;
        case 'v': out += std::to_string(value); break;
        // An edge's value is its new level: 1 gives %e 1 (rising), 0 gives %e 2 (falling).
        case 'e': out += value ? "1" : "2"; break;
        case 'E': out += value ? "rising" : "falling"; break;
        // Seconds and milliseconds since the epoch: 1234567 ms prints as "1234.567".
        case 'S': out += fmt::format("{}.{:03}", ms / 1000, ms % 1000); break;
        case 'U': out += UtcStamp(t); break;
        case 'L': out += LocalClock(t); break;
        case 'h': out += g.host; break;
        case 'p': out += std::to_string(VKR_BASE_PORT + g.portIndex); break;
        // Also handles "%%", which yields a single '%'.
        default: out += format[i];
        }
    }
    return out;
}

// Failures after which a fresh connection is worth a try: the module may
// still answer the old request, and that late reply must never be read as a
// reading of the next one.
bool Reconnectable(uint32_t code) {
    return code == VKR_ERROR_TIMEOUT || code == VKR_ERROR_NOT_CONNECTED || code == VKR_ERROR_READ_FAULT;
}

int RunWatch(const Globals &g, const WatchOptions &o) {
    // "both" enables both directions. "rising" turns off falling edges and "falling" turns off
    // rising ones.
    const bool wantRising = o.edges != "falling", wantFalling = o.edges != "rising";
    // With no lines given, every entry starts true. Otherwise only the listed lines are set, and
    // the option checks keep them in 0..VKR_LINE_COUNT-1.
    std::vector<bool> selected(VKR_LINE_COUNT, o.lines.empty());
    for (int l : o.lines) selected[l] = true;
    // Output conflicts are rejected before any connection is made.
    if (o.formatOpt->count()) CheckFormat(o.format);
    if (g.json && o.formatOpt->count()) throw UsageError("--json and --format each choose the output: give one");
    if (o.csv && (g.json || o.formatOpt->count()))
        throw UsageError(fmt::format("--csv and {} each choose the output: give one", g.json ? "--json" : "--format"));
    // Human lines go to stdout only when the output is not JSON, CSV or quiet.
    const bool text = !g.json && !g.quiet && !o.csv;


    const StopSignals signals;
    // dev is a unique_ptr so reconnect can replace it. devMu serialises that replacement with the
    // Ctrl+C callback.
    std::unique_ptr<Device> dev = std::make_unique<Device>(g);
    // The stop button: Ctrl+C ends the connection, so that a read waiting
    // for its reply returns at once.
    std::mutex devMu;
    // The lock keeps Interrupt off a device that is being destroyed. While dev is null during a
    // reconnect, Ctrl+C does nothing to it.
    const Interrupter stop([&] {
        std::lock_guard<std::mutex> lock(devMu);
        if (dev) dev->Interrupt();
    });

    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // Every event becomes a JSON object with event, time and elapsed_ms, and update then merges in
    // the caller's fields. Text goes to stderr when toStderr is set, so errors still show under
    // --csv, --format or quiet.
    auto event = [&](json j, const std::string &human, bool toStderr = false) {
        const auto now = std::chrono::system_clock::now();
        json out = {{"event", j["event"]}, {"time", UtcStamp(now)}, {"elapsed_ms", elapsed()}};
        out.update(j);
        if (g.json)
            fmt::print("{}\n", Dump(out));
        else if (toStderr)
            fmt::print(stderr, "{}  {}\n", LocalClock(now), human);
        else if (text && o.format.empty())
            fmt::print("{}  {}\n", LocalClock(now), human);
        std::fflush(stdout);
    };

    std::string what = o.lines.empty() ? std::string("the inputs") : "line" + std::string(o.lines.size() > 1 ? "s" : "");
    for (std::size_t k = 0; k < o.lines.size(); ++k) what += fmt::format("{}{}", k ? "," : " ", o.lines[k]);
    if (text && o.format.empty())
        fmt::print("watching {} of {} port {} every {} ms{}{} (Ctrl+C to stop)\n", what, g.host,
                   VKR_BASE_PORT + g.portIndex, o.everyMs, o.edges == "both" ? "" : ", " + o.edges + " edges",
                   o.latch ? ", latched" : "");
    std::fflush(stdout);

    Bytes previous;
    bool first = true, idle = false;
    unsigned long reads = 0, failed = 0;
    long events = 0;
    auto lastEvent = std::chrono::steady_clock::now();
    // Drops edges of an unwanted direction and any edge past the -n limit. Each counted edge
    // updates lastEvent for --idle-timeout, then prints a CSV row, a --format line or an event,
    // whichever the output mode uses.
    auto edge = [&](std::size_t line, int value) {
        if (!(value ? wantRising : wantFalling) || (o.numOpt->count() && events >= o.numEvents)) return;
        ++events;
        lastEvent = std::chrono::steady_clock::now();
        if (o.csv && !g.quiet) {
            fmt::print("{},{},{},{},{},{},{}\n", UtcStamp(std::chrono::system_clock::now()), elapsed(), g.host,
                       VKR_BASE_PORT + g.portIndex, line, value, value ? "rising" : "falling");
            std::fflush(stdout);
        }
        if (text && !o.format.empty()) {
            fmt::print("{}\n", Format(o.format, g, line, value, std::chrono::system_clock::now()));
            std::fflush(stdout);
        }
        event({{"event", "change"}, {"line", line}, {"value", value}, {"edge", value ? "rising" : "falling"}},
              fmt::format("line {:2} {}", line, value ? "on" : "off"));
    };
    // After a time-out, a lost connection or a reply to another request, the
    // next reply would not be the next read's: start afresh.
    auto reconnect = [&](const Failure &f) {
        ++failed;
        event({{"event", "error"}, {"error", f.ToJson()}, {"reconnect", true}}, std::string(f.what()) + "; reconnecting",
              true);
        {
            std::lock_guard<std::mutex> lock(devMu);
            dev.reset();
        }
        auto fresh = std::make_unique<Device>(g);
        std::lock_guard<std::mutex> lock(devMu);
        dev = std::move(fresh);
    };
    while (!StopRequested()) {
        // size goes in as the buffer capacity and comes back as the reply length.
        Bytes buf(kMaxFrame);
        int32_t size = static_cast<int32_t>(buf.size());
        const Result r = Capture(o.latch ? VKR_CSA_ReadAllWithLatch(dev->Handle(), &size, buf.data(), 1)
                                         : VKR_DIO_ReadAll(dev->Handle(), &size, buf.data()));
        if (StopRequested()) break;  // a read cut short by Ctrl+C is no reading
        if (r.code != VKR_ERROR_SUCCESS) {
            const Failure f = dev->MakeFailure(r);
            // Failures that are not reconnectable end the watch with the failure.
            if (!Reconnectable(r.code)) throw f;
            reconnect(f);
            continue;
        }
        buf.resize(static_cast<std::size_t>(size));
        // A reply of the wrong shape is handled like a lost connection, because the stream may be
        // out of step.
        if (auto wrong = WrongReply(*dev, o.latch ? tools::Read::Latched : tools::Read::Inputs, buf.size())) {
            reconnect(*wrong);
            continue;
        }
        ++reads;
        // A latched read answers the levels, then the lines that changed
        // since the previous read: a line that changed and changed back is
        // a pulse shorter than the poll.
        const std::size_t nLevels = o.latch ? std::min<std::size_t>(buf.size(), VKR_PORT_COUNT) : buf.size();
        const Bytes levels(buf.begin(), buf.begin() + nLevels), latched(buf.begin() + nLevels, buf.end());
        // The first read only reports the starting state. With no previous levels it produces no
        // edges.
        if (first) {
            // Watching some lines, the first line shows just those, as read does.
            std::string text;
            if (o.lines.empty()) {
                text = fmt::format("inputs {}, high lines:{}", HexSpaced(levels), HighText(HighLines(levels)));
            } else {
                text = "lines";
                for (int l : o.lines) text += fmt::format(" {}={}", l, LineOf(levels, l));
            }
            event({{"event", "start"}, {"every_ms", o.everyMs}, {"hex", HexCompact(levels)}, {"high", HighLines(levels)}},
                  text);
            // --csv: the header once the first read is in, then a row per
            // change (as mbpoll's periodic dumps).
            if (o.csv && !g.quiet) {
                fmt::print("time,elapsed_ms,host,port,line,value,edge\n");
                std::fflush(stdout);
            }
            first = false;
        } else {
            // A change in level is one edge. If the level is unchanged but the latch bit is set,
            // the line pulsed: a line at 0 with its latch set gives rising, then falling.
            for (std::size_t i = 0; i < VKR_LINE_COUNT; ++i) {
                if (!selected[i]) continue;
                const int was = LineOf(previous, i), now = LineOf(levels, i);
                if (was != now) {
                    edge(i, now);
                } else if (LineOf(latched, i)) {
                    edge(i, !now);
                    edge(i, now);
                }
            }
        }
        previous = levels;
        // Once -n is reached the loop stops right after the read, without waiting out another
        // interval.
        if (o.numOpt->count() && events >= o.numEvents) break;
        // The wait until the next read, cut short by Ctrl+C.
        WaitForStop(std::chrono::steady_clock::now() + std::chrono::milliseconds(o.everyMs));
        // --duration is checked only after the wait, so the watch can run up to one interval past
        // it.
        if (o.durationOpt->count() && elapsed() >= o.durationMs) break;
        // Idle time counts from the last counted edge, or from the start if there was none.
        if (o.idleOpt->count() && std::chrono::steady_clock::now() - lastEvent >= std::chrono::milliseconds(o.idleMs)) {
            idle = true;
            break;
        }
    }
    // short_ means -n was given but Ctrl+C, --duration or --idle-timeout ended the watch first.
    const bool short_ = o.numOpt->count() && events < o.numEvents;
    // Stopped before the module ever answered: say so, and why.
    std::string why;
    // Explains a watch that was stopped before any reply arrived, with the time already waited.
    if (reads == 0 && StopRequested())
        why = fmt::format("; {} stopped the first read: {} port {} took the request but sent no reply in {} ms",
                          StopName(), g.host, VKR_BASE_PORT + g.portIndex, elapsed());
    event({{"event", "stop"}, {"reads", reads}, {"changes", events}, {"failed_reads", failed}, {"idle", idle},
           {"signal", StopRequested() ? json(StopName()) : json(nullptr)}},
          fmt::format("stopped after {}, {}{}{}{}{}", Plural(reads, "read"), Plural(events, "change"),
                      failed ? ", " + Plural(failed, "failed read") : std::string(), idle ? " (idle)" : "",
                      StopRequested() && why.empty() ? fmt::format(" ({})", StopName()) : "", why));
    // Any failed read, even one followed by a reconnect, or a watch with no reads at all exits as
    // failed. Otherwise a short -n count gives kExitShort.
    if (failed || reads == 0) return kExitFailed;
    return short_ ? kExitShort : kExitOk;
}

}  // namespace

void AddWatch(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("watch", "print every change of an input line until Ctrl+C");
    auto o = std::make_shared<WatchOptions>();
    // The check keeps line numbers in 0..VKR_LINE_COUNT-1, which RunWatch relies on when it
    // indexes selected.
    cmd->add_option("LINE", o->lines, "watch just these lines (0-47)")->check(Number(0, VKR_LINE_COUNT - 1));
    cmd->add_option("--lines", o->listed, "the same, as a list: 5,12")
        ->delimiter(',')
        ->check(Number(0, VKR_LINE_COUNT - 1));
    cmd->add_option("--edges", o->edges, "rising, falling or both")
        ->check(CLI::IsMember({"rising", "falling", "both"}))
        ->capture_default_str();
    o->numOpt = cmd->add_option("-n,--num-events", o->numEvents, "exit after N changes (exit status 0)")
                    ->check(Number(1, 1000000000));
    cmd->add_option("--every", o->everyMs, "time between reads: ms, or 100ms, 1s")
        ->transform(Duration(10, 3600000))
        ->capture_default_str();
    o->durationOpt = cmd->add_option("--duration", o->durationMs, "stop after this long")->transform(Duration(1, 86400000));
    o->idleOpt = cmd->add_option("--idle-timeout", o->idleMs, "stop when no change came for this long")
                     ->transform(Duration(1, 86400000));
    cmd->add_flag("--latch", o->latch,
                  "latched reads: a pulse shorter than the poll shows as two changes (needs latch enable)");
    o->formatOpt = cmd->add_option("--format", o->format,
                                   "one line per change: %o line, %v value, %e edge 1/2, %E rising/falling, %S epoch "
                                   "seconds, %U UTC, %L local time, %h host, %p port, %% percent");
    cmd->add_flag("--csv", o->csv, "one comma-separated row per change, after a header row");
    OnRun(cmd, [&g, o] {
        // `watch 5 --lines 5` watches line 5 once.
        for (int l : o->listed)
            if (std::find(o->lines.begin(), o->lines.end(), l) == o->lines.end()) o->lines.push_back(l);
        std::vector<int> unique;
        for (int l : o->lines)
            if (std::find(unique.begin(), unique.end(), l) == unique.end()) unique.push_back(l);
        o->lines = unique;
        return RunWatch(g, *o);
    });
}

}  // namespace velkor::cli
