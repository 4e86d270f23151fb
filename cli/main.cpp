// velkor: a command-line client for Velkor digital I/O modules, built on the
// library's public C API alone. This file holds the global options, the
// parsing and the mapping of failures to exit statuses; each command lives in
// commands/<name>.cpp.
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "command.h"

using namespace velkor::cli;

namespace {

// To add a command: write commands/<name>.cpp with Add<Name>(CLI::App &,
// const Globals &), declare it in command.h, and list it here and in
// CMakeLists.txt. The order here is the order of `velkor --help`.
using AddCommand = void (*)(CLI::App &, const Globals &);
constexpr AddCommand kCommands[] = {AddStatus, AddRead,   AddWrite, AddWriteAll, AddWriteMasked, AddConfigure,
                                    AddNet,    AddUpload, AddRaw,   AddWatch,    AddScan,        AddPanel};

void AddGlobalOptions(CLI::App &app, Globals &g) {
    app.add_option("--host", g.host, "module address or host name")->capture_default_str();
    app.add_option("--port-index", g.portIndex, "port index 0-15 (TCP port 51936 + index)")
        ->check(CLI::Range(0, VKR_PORT_INDEX_COUNT - 1))
        ->capture_default_str();
    app.add_option("--timeout", g.timeoutMs, "reply time-out in milliseconds (an upload waits twice as long)")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    app.add_flag("--json", g.json, "print one JSON object (watch: one a line) instead of text");
    app.add_flag("--quiet,-q", g.quiet, "print no text on success (failures still go to stderr)");
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"velkor: talk to Velkor digital I/O modules (or velkor-sim) over TCP.", "velkor"};
    app.set_version_flag("--version", "velkor " VELKOR_VERSION_STRING);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit status: 0 success, 1 the module or the connection failed, 2 bad arguments (nothing sent).\n"
               "Manual: docs/cli.md");
    Globals g;
    AddGlobalOptions(app, g);
    for (AddCommand add : kCommands) add(app, g);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A word that is no command leaves CLI11 missing its subcommand.
        const auto left = app.remaining();
        if (app.get_subcommands().empty() && !left.empty() && !left.front().empty() && left.front()[0] != '-') {
            fmt::print(stderr, "velkor: unknown command \"{}\" (velkor --help lists them)\n", left.front());
            return kExitUsage;
        }
        // CLI11's own codes would hide that the command line was wrong;
        // --help and --version still end with 0.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    if (g.host.empty()) {
        fmt::print(stderr, "velkor: --host must not be empty\n");
        return kExitUsage;
    }
    g.timeoutGiven = app.count("--timeout") > 0;

    const CLI::App *command = app.get_subcommands().front();
    const std::string name = command->get_name();
    try {
        return Run(command);
    } catch (const UsageError &e) {
        fmt::print(stderr, "velkor {}: {}\n", name, e.what());
        return kExitUsage;
    } catch (const Failure &f) {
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
        fmt::print(stderr, "velkor {}: {}\n", name, e.what());
        return kExitFailed;
    }
}
