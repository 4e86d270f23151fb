// velkor tap: a relay between clients and modules that prints every frame
// going over the wire, decoded, until Ctrl+C.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velkor_protocol.h"
#include "../command.h"
#include "../output.h"
#include "tap.h"

namespace velkor::cli {

namespace {

// "0-15", "3", "0,2,5-7", or the same with the module's port numbers.
std::vector<int> ParsePorts(const std::string &spec) {
    // Items are split on commas, and each item is one number or a range A-B. The result is sorted
    // and holds each index once, so "5-7,2,6" gives 2,5,6,7.
    std::vector<int> out;
    // number accepts only a string made entirely of digits. If stoi throws, v stays -1 and used
    // stays 0, so the check below rejects it. Testing s[0] with isdigit rejects a leading sign or
    // space, which stoi would otherwise accept.
    auto number = [&](const std::string &s) {
        std::size_t used = 0;
        int v = -1;
        try {
            v = std::stoi(s, &used);
        } catch (const std::exception &) {
        }
        // s.empty() is tested before s[0] is read. An empty item, as from "3," or "-5", is
        // reported as not a number.
        if (used != s.size() || s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])))
            throw UsageError(fmt::format("--ports {}: \"{}\" is not a number", spec, s));
        const int base = static_cast<int>(VKR_BASE_PORT);
        // A value inside the module's port range becomes an index by subtracting the base, so
        // base+2 becomes 2. Any other value is taken as an index as it stands and must then fall
        // within the index count.
        if (v >= base && v < base + VKR_PORT_INDEX_COUNT) v -= base;
        if (v < 0 || v >= VKR_PORT_INDEX_COUNT)
            throw UsageError(fmt::format("--ports {}: {} is neither a port index 0-15 nor a port {}", spec, s, protocol::PortRange()));
        return v;
    };
    std::size_t start = 0;
    // Using <= lets an empty spec or a trailing comma produce an empty item, which number() then
    // rejects instead of skipping it.
    while (start <= spec.size()) {
        const std::size_t comma = spec.find(',', start);
        const std::string item = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Only the first dash splits an item. In "5-7-9" the upper part is "7-9", which number()
        // rejects because stoi does not use all of it.
        const std::size_t dash = item.find('-');
        const int a = number(item.substr(0, dash));
        // A single number becomes the range a..a.
        const int b = dash == std::string::npos ? a : number(item.substr(dash + 1));
        if (b < a) throw UsageError(fmt::format("--ports {}: the range {} runs backwards", spec, item));
        // The linear find drops indices that overlapping items repeat, so "0-3,2-5" gives 0 to 5,
        // each once.
        for (int i = a; i <= b; ++i)
            if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Flushes after each line, so the ready and summary lines appear at once even when stdout is a
// pipe.
void Line(const std::string &s) {
    std::fputs(s.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The relay's lines: written in batches, each batch flushed as a whole.
void Buffered(const std::string &s) {
    // No flush here. The relay's flush callback set in AddTap flushes stdout once per batch.
    std::fputs(s.c_str(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

// Args lives in a shared_ptr so the option bindings and the run lambda keep sharing the same
// storage after AddTap returns.
void AddTap(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand(
        "tap", "relay connections to modules and print every frame, decoded (Ctrl+C ends it with a summary)");
    struct Args {
        std::string listen, to, ports = "0-15", pcap;
    };
    auto a = std::make_shared<Args>();
    cmd->add_option("--listen", a->listen, "address to listen on, e.g. 127.0.0.2 (clients connect here)")
        ->required();
    cmd->add_option("--to", a->to, "the modules' address or host name")->required();
    cmd->add_option("--ports", a->ports, "port indices (or ports) to relay: 0-15, 3, 0,2,5-7")->capture_default_str();
    cmd->add_option("--pcap", a->pcap, "also write a capture file for Wireshark or tshark");
    cmd->footer("The reply time-out for flagging late replies is --timeout (default 2000 ms); --json prints one "
                "JSON object a line.\nManual: docs/wire.md");
    OnRun(cmd, [&g, a] {
        // required() only checks that the option is present, so `--listen ""` would pass without
        // these checks.
        if (a->listen.empty()) throw UsageError("--listen must not be empty");
        if (a->to.empty()) throw UsageError("--to must not be empty");
        wire::TapOptions o;
        o.listen = a->listen;
        o.host = a->to;
        o.ports = ParsePorts(a->ports);
        o.pcapPath = a->pcap;
        o.json = g.json;
        o.timeoutMs = g.timeoutMs;
        o.stopOnSignal = true;
        // Frame lines go to stdout through Buffered and are flushed by the flush callback. Notes
        // go to stderr and are flushed one by one.
        o.print = Buffered;
        o.flush = [] { std::fflush(stdout); };
        o.note = [](const std::string &text) {
            fmt::print(stderr, "velkor tap: {}\n", text);
            std::fflush(stderr);
        };
        std::unique_ptr<wire::Tap> tap;
        // An exception from the constructor is printed on stderr and turned into kExitFailed, so
        // it never leaves the command.
        try {
            tap = std::make_unique<wire::Tap>(std::move(o));
        } catch (const std::exception &e) {
            fmt::print(stderr, "velkor tap: {}\n", e.what());
            return kExitFailed;
        }
        // The ready line is printed before Run starts, either as one JSON object or as text.
        if (g.json)
            Line(Dump(json{{"event", "listening"}, {"text", tap->ReadyText()}, {"address", tap->ListenAddress()}}));
        else
            Line(tap->ReadyText() + " (Ctrl+C to stop)");
        // Run blocks, and the summary is read only after it returns.
        tap->Run();
        const wire::TapSummary s = tap->Summary();
        if (g.json)
            Line(Dump(json{{"event", "summary"},
                           {"connections", s.connections},
                           {"frames", s.frames},
                           {"requests", s.requests},
                           {"replies", s.replies},
                           {"error_replies", s.errorReplies},
                           {"malformed", s.malformed},
                           {"unexpected", s.unexpected},
                           {"resets", s.resets},
                           {"unmatched", s.unmatched},
                           {"failed_accepts", s.failedAccepts},
                           {"peak_remembered", s.peakRemembered},
                           {"slowest_ms", s.slowestMs >= 0 ? json(s.slowestMs) : json(nullptr)},
                           {"slowest", s.slowest}}));
        else
            Line(tap->SummaryText());
        return kExitOk;
    });
}

}  // namespace velkor::cli
