// velkor-sim: a simulated Velkor I/O module (sixteen of them, one per port).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <chrono>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <CLI/CLI.hpp>
#ifdef _WIN32
#include "velkor_protocol.h"
#include "net.h"
#endif

#include "control.h"
#include "http.h"
#include "server.h"
#include "simulator.h"
#include "text.h"

using namespace velkor::sim;

namespace {

// Many simultaneous connections need more descriptors than the usual soft
// limit of 1024 (Windows has no such limit for sockets).
void RaiseDescriptorLimit() {
#ifndef _WIN32
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
#endif
}

// "HOST:PORT", "[v6]:PORT" or ":PORT" (the --bind address) for --control.
void ParseControlAddress(const std::string &text, Options &opts) {
    const auto colon = text.rfind(':');
    const auto port = colon == std::string::npos ? std::nullopt : ParseNumber(text.substr(colon + 1), false);
    if (!port || *port > 65535)
        throw std::invalid_argument("--control takes HOST:PORT (PORT 0-65535, 0: any free port), not '" + text + "'");
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    opts.controlHost = host;
    opts.controlPort = int(*port);
}

// Control lines from standard input, answered on standard output; its end
// (a closed or empty stdin) leaves the simulator running.
void ReadStandardInput(Simulator *sim) {
    ControlChannel channel;
    for (;;) {
        for (std::string line; std::getline(std::cin, line);) {
            const std::string answer = channel.Line(*sim, line);
            if (!answer.empty()) {
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
        }
#ifndef _WIN32
        // A background job's read of its terminal fails (SIGTTIN is ignored):
        // wait until the job is in the foreground again ("fg"), then go on.
        if (std::ferror(stdin) && isatty(0)) {
            static bool told = false;
            if (!told) {
                std::fprintf(stderr, "velkor-sim: in the background: control lines from this terminal wait until "
                                     "\"fg\" (or start it with --no-stdin)\n");
                told = true;
            }
            while (tcgetpgrp(0) != -1 && tcgetpgrp(0) != getpgrp())
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (tcgetpgrp(0) == -1) return;  // the terminal is gone
            std::clearerr(stdin);
            std::cin.clear();
            continue;
        }
#endif
        return;
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"velkor-sim: simulated Velkor digital I/O modules, one per TCP port " + protocol::PortRange() + "."};
    app.set_version_flag("--version", "velkor-sim " VELKOR_VERSION_STRING);
    app.footer("Faults: delay:ms=N,jitter=N  split:size=N,pause=N  zeros:count=N  error:code=N  silent\n"
               "        close:after=N  stale  garbage:word=XXXX\n"
               "        each optionally limited with module=K (0-15 or its port) and command=CODE.\n"
               "Control lines on stdin or the control port:\n" +
               [] {
                   std::string lines;
                   for (const std::string &g : ControlGrammars()) lines += "  " + g + "\n";
                   return lines;
               }() +
               "Manual: velkor-sim(1) (man velkor-sim), and " VELKOR_DOC_DIR "/docs/simulator.md");
    std::string bind = "127.0.0.1", ports = "0-15", scenario;
    int threads = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    int controlPort = -1;
    uint32_t seed = 1;
    bool verbose = false, noStdin = false;
    std::vector<std::string> faults;
    app.add_option("--bind", bind, "address to listen on")->capture_default_str();
    app.add_option("--ports", ports, "modules to serve: indices 0-15 or ports " + protocol::PortRange() + ", e.g. 0-3,8")
        ->capture_default_str();
    app.add_option("--threads", threads, "event loops")->check(CLI::Range(1, 64))->capture_default_str();
    app.add_option("--fault", faults, "a fault, e.g. delay:ms=200,module=3 (repeatable; see velkor-sim(1))");
    app.add_option("--scenario", scenario, "JSON scenario file (command-line options take precedence)")
        ->check(CLI::ExistingFile);
    std::string control;
    bool noControl = false;
    auto *controlPortOpt =
        app.add_option("--control-port", controlPort, "also take control lines on this TCP port of the --bind address (0: any)")
            ->check(CLI::Range(0, 65535));
    auto *controlOpt =
        app.add_option("--control", control, "also take control lines on HOST:PORT (PORT 0: any)")->excludes(controlPortOpt);
    app.add_flag("--no-control", noControl, "no control port, even if the scenario asks for one")
        ->excludes(controlPortOpt)
        ->excludes(controlOpt);
    app.add_option("--seed", seed, "seed for the delay jitter")->capture_default_str();
    app.add_flag("--verbose,-v", verbose, "log every request and reply in hex");
    app.add_flag("--no-stdin", noStdin, "do not read control lines from standard input");
    std::string http;
    bool httpRemote = false;
    app.add_option("--http", http, "serve the web page and its JSON API on ADDRESS:PORT (PORT 0: any)");
    app.add_flag("--http-allow-remote", httpRemote, "allow --http on an address other machines can reach");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11's own codes (105, 109, ...) would hide that the command line
        // was wrong; --help and --version still end with 0.
        return app.exit(e) == 0 ? 0 : 2;
    }

    Options opts;
    std::unique_ptr<Simulator> sim;
    try {
        if (!scenario.empty()) LoadScenario(scenario, opts);
        if (app.count("--bind") || scenario.empty()) opts.bind = bind;
        if (app.count("--ports") || opts.modules.empty()) opts.modules = ParseModules(ports);
        if (app.count("--threads") || scenario.empty()) opts.threads = threads;
        if (app.count("--control-port")) opts.controlPort = controlPort;
        if (app.count("--control")) ParseControlAddress(control, opts);
        if (noControl) opts.controlPort = -1;
        if (app.count("--seed")) opts.seed = seed;
        if (verbose) opts.verbose = true;
        for (const auto &f : faults) opts.faults.push_back(ParseFault(f));
        if (!http.empty()) {
            std::string address;
            uint16_t port = 0;
            velkor::web::ParseListen(http, address, port);
            if (!httpRemote && !velkor::web::IsLoopback(address))
                throw std::invalid_argument("--http " + http +
                                            " would let other machines drive the simulator; add --http-allow-remote "
                                            "if that is meant");
        }
        // Rejects a scenario's set-up for a module that is not served.
        sim = std::make_unique<Simulator>(opts);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velkor-sim: %s\n", e.what());
        return 2;
    }

#ifndef _WIN32
    // SIGINT and SIGTERM are blocked before the first thread starts, so that
    // every thread inherits the block: the signals then wait, pending, for
    // the sigwait below, whenever they come and whichever thread the kernel
    // would have picked. (Caught by a handler instead, they could land on any
    // thread; under ThreadSanitizer a handler only runs when that thread next
    // enters the runtime, so a stop could go unnoticed.) Defaults first: a
    // signal ignored by the parent would never reach sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM}) {
        std::signal(s, SIG_DFL);
        sigaddset(&stopSignals, s);
    }
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Started with "&" from an interactive shell, a read of the terminal (or
    // a write, with "stty tostop") would stop the whole simulator, which
    // then answers nothing and does not see SIGTERM. Ignored, the read fails
    // instead (ReadStandardInput waits for "fg") and the write goes through.
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
#endif

    RaiseDescriptorLimit();
    std::unique_ptr<HttpFrontEnd> web;
    try {
        sim->Start();
        if (!http.empty()) web = std::make_unique<HttpFrontEnd>(*sim, http, httpRemote);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velkor-sim: %s\n", e.what());
        return 1;
    }

#ifdef _WIN32
    // Ctrl+C arrives as SIGINT and Ctrl+Break as SIGBREAK, from a thread of
    // the console's own.
    asio::io_context signals;
    asio::signal_set set(signals, SIGINT, SIGTERM);
#ifdef SIGBREAK
    set.add(SIGBREAK);
#endif
    set.async_wait([](const boost::system::error_code &, int) {});
#endif

    if (web && !web->RemoteWarning().empty()) std::fprintf(stderr, "velkor-sim: %s\n", web->RemoteWarning().c_str());
    std::printf("%s%s\n", sim->ListeningLine().c_str(), web ? (" http " + web->Url()).c_str() : "");
    std::fflush(stdout);

    if (!noStdin) std::thread(ReadStandardInput, sim.get()).detach();

#ifdef _WIN32
    signals.run();  // until one of them
#else
    for (int sig = 0; sigwait(&stopSignals, &sig) != 0;) {
    }
#endif
    if (web) web->Stop();
    sim->Stop();
    std::printf("stopped\n");
    std::fflush(stdout);
    // The stdin reader may still be blocked in a read; end without waiting.
    std::_Exit(0);
}
