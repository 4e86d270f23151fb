// velkor: a command-line client for Velkor digital I/O modules, built on the
// library's public C API alone. This file holds the global options, the
// parsing and the mapping of failures to exit statuses; each command lives in
// commands/<name>.cpp.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "args.h"
#include "command.h"
#include "device.h"
#include "interrupt.h"
#include "options.h"
#include "output.h"
#include "tap.h"
#include "usage.h"

using namespace velkor::cli;

namespace {

// To add a command: write commands/<name>.cpp with Add<Name>(CLI::App &,
// const Globals &), declare it in command.h, and list it here and in
// CMakeLists.txt. The order here is the order of `velkor --help`.
using AddCommand = void (*)(CLI::App &, const Globals &);
constexpr AddCommand kCommands[] = {AddStatus, AddInfo, AddRead, AddWrite, AddWriteAll, AddWriteMasked,
                                    AddConfigure, AddNet, AddUpload, AddRaw, AddWatch, AddScan, AddTap,
                                    AddPanel};

void AddGlobalOptions(CLI::App &app, Globals &g) {
    app.add_option("-H,--host", g.host, "module address or host name")->envname("VELKOR_HOST")->capture_default_str();
    app.add_option("-p,--port-index", g.portIndex, "port index 0-15 (TCP port " + std::to_string(VKR_BASE_PORT) + " + index)")
        ->envname("VELKOR_PORT_INDEX")->check(PortIndex())->capture_default_str();
    app.add_option("-t,--timeout", g.timeoutMs, "reply time-out: ms, or 500ms, 2s, 1m (an upload waits twice as long)")
        ->envname("VELKOR_TIMEOUT")->transform(Duration(1, 3600000))->capture_default_str();
    app.add_option("--connect-timeout", g.connectTimeoutMs, "bound on connecting (default: the time-out)")
        ->transform(Duration(1, 3600000));
    app.add_option("--retry", g.retries, "connect again up to N times, a second apart, while the module refuses or "
                                         "does not answer (one that is booting)")
        ->check(Number(0, 1000))->capture_default_str();
    // As with curl, a later value replaces an earlier one (a script may add
    // to a command line taken from elsewhere).
    for (CLI::Option *o : app.get_options())
        if (o->get_type_size() != 0) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("-j,--json", g.json, "print one JSON object (watch: one a line) instead of text");
    app.add_flag("-q,--quiet", g.quiet, "print no text on success (failures still go to stderr)");
    app.add_flag("-v,--verbose", g.verbose, "print every frame of the exchange, decoded, on stderr");
}

// -v: the command's connections pass through a tap of this process, which
// prints their frames on stderr; the library needs nothing for it. Without
// a tap (the host does not resolve, say) the command runs as without -v and
// meets the same failure itself.
std::unique_ptr<velkor::wire::Tap> StartVerboseTap(const Globals &g) {
    using velkor::wire::Tap;
    velkor::wire::TapOptions o;
    auto print = [](const std::string &line) {
        fmt::print(stderr, "{}\n", line);
        std::fflush(stderr);
    };
    std::unique_ptr<Tap> tap;
    try {
        // The address the command itself would connect to.
        o.host = Resolve(g.host);
        for (int i = 0; i < VKR_PORT_INDEX_COUNT; ++i) o.ports.push_back(i);
        o.timeoutMs = g.timeoutMs;
        o.print = print;
        o.note = [print](const std::string &text) { print("velkor -v: " + text); };
        tap = std::make_unique<Tap>(std::move(o));
    } catch (const Failure &) {
        return nullptr;  // the command meets the same failure and says so
    } catch (const std::exception &e) {
        print(fmt::format("velkor -v: no frames shown: {}", e.what()));
        return nullptr;
    }
    tap->Start();
    Tap *t = tap.get();
    RouteThrough(tap->ListenAddress(), [t](int portIndex, std::chrono::steady_clock::time_point deadline) {
        switch (t->Prepare(portIndex, deadline, StopRequested)) {
        case Tap::Upstream::Ready: return Upstream::Ready;
        case Tap::Upstream::Failed: return Upstream::Failed;
        case Tap::Upstream::TimedOut: return Upstream::TimedOut;
        case Tap::Upstream::Stopped: return Upstream::Stopped;
        }
        return Upstream::Failed;
    });
    return tap;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"velkor: talk to Velkor digital I/O modules (or velkor-sim) over TCP.", "velkor"};
    app.get_formatter()->column_width(34);
    app.set_version_flag("--version", "velkor " VELKOR_VERSION_STRING);
    app.require_subcommand(1);
    app.fallthrough();
    const std::string docs = "Exit status: 0 success, 1 the module or the connection failed, 2 bad arguments "
                             "(nothing sent), 3 watch -n N ended before N changes.\nManual: velkor(1) (man velkor), and " VELKOR_DOC_DIR "/docs/cli.md";
    app.footer(docs);
    Globals g;
    AddGlobalOptions(app, g);
    for (AddCommand add : kCommands) add(app, g);
    for (CLI::App *command : app.get_subcommands({})) command->footer(GlobalsHelp(app) + "\n" + docs);

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return ShortUsage(app);
    try {
        // What other tools taught the user, answered before CLI11 sees it:
        // `help [COMMAND]`, `--port N`, and environment defaults that are
        // wrong (named by their variable).
        args = RewriteHelp(app, args);
        CheckPortOption(args);
        CheckEnvironment(app, args);
    } catch (const UsageError &e) {
        return Refuse(e.what(), "");
    }
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
        CheckHostText(g.host);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        const auto parsed = app.get_subcommands();
        const std::string command = parsed.empty() ? "" : parsed.front()->get_name();
        // A word that is no command leaves CLI11 missing its subcommand.
        const auto left = app.remaining();
        if (parsed.empty() && !left.empty() && !left.front().empty() && left.front()[0] != '-')
            return Refuse(UnknownCommand(app, left.front()), "");
        // Global options and no command: the short usage, as bare `velkor`.
        if (parsed.empty() && left.empty() && dynamic_cast<const CLI::RequiredError *>(&e) != nullptr)
            return ShortUsage(app);
        return Refuse(e.what(), command);
    } catch (const UsageError &e) {
        return Refuse(e.what(), "");
    }
    g.portIndexGiven = app.count("--port-index") > 0;
    g.timeoutGiven = app.count("--timeout") > 0;
    g.connectTimeoutGiven = app.count("--connect-timeout") > 0;
    if (!g.connectTimeoutGiven) g.connectTimeoutMs = g.timeoutMs;

    const CLI::App *command = app.get_subcommands().front();
    const std::string name = command->get_name();
    SetCommandName(name);
    std::unique_ptr<velkor::wire::Tap> tap;
    // The command's connections are closed by now: their last lines first.
    auto settle = [&tap] {
        if (tap) tap->WaitIdle(2000);
    };
    try {
        if (g.verbose && name != "tap") tap = StartVerboseTap(g);
        const int status = Run(command);
        settle();
        return status;
    } catch (const UsageError &e) {
        settle();
        return Refuse(fmt::format("{}: {}", name, e.what()), name);
    } catch (const Failure &f) {
        settle();
        if (g.json) {
            json j = Envelope(g, name.c_str());
            j["ok"] = false;
            j["error"] = f.ToJson();
            fmt::print("{}\n", Dump(j));
            std::fflush(stdout);
        }
        fmt::print(stderr, "{}\n", f.what());
        return kExitFailed;
    } catch (const std::exception &e) {
        settle();
        fmt::print(stderr, "velkor {}: {}\n", name, e.what());
        return kExitFailed;
    }
}
