// velkor-gateway: a plant's modules on MQTT. See docs/gateway.md and
// velkor-gateway(8).
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "config.h"
#include "fleet.h"
#include "gateway.h"
#include "log.h"
#include "modbus/fleet_backend.h"
#include "modbus/server.h"
#include "server.h"
#include "velkor_version.h"

using namespace velkor::gateway;

namespace {

// 2 marks a bad command line or configuration, 1 a failure to start once the configuration was
// good.
constexpr int kExitOk = 0, kExitFailure = 1, kExitConfig = 2;

// Each problem is written as FILE:LINE, or just FILE when its line is 0. Problems go to the log
// when running as the service and to stderr for --check-config.
void PrintProblems(const std::string &file, const std::vector<Problem> &problems, bool toLog) {
    for (const auto &p : problems) {
        const std::string where = p.line ? file + ":" + std::to_string(p.line) : file;
        if (toLog) Log(Level::Error, "configuration " + where + ": " + p.message);
        else std::cerr << where << ": " << p.message << '\n';
    }
}

// Decides whether a reload changed anything the running Modbus listener was built from. Two absent
// sections count as equal. The client networks must match pair by pair in the same order, so a
// reordered list counts as changed.
bool SameModbus(const std::optional<modbus::Options> &a, const std::optional<modbus::Options> &b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    auto same = a->allowed.size() == b->allowed.size();
    for (std::size_t i = 0; same && i < a->allowed.size(); ++i)
        same = a->allowed[i].address == b->allowed[i].address && a->allowed[i].mask == b->allowed[i].mask;
    return same && a->host == b->host && a->port == b->port && a->allow_remote == b->allow_remote &&
           a->max_clients == b->max_clients && a->idle_timeout == b->idle_timeout;
}

// The route lambdas keep references to gw and modbusFace. Both must outlive the returned server,
// which main ensures by stopping HTTP first.
std::unique_ptr<velkor::web::Server> StartHttp(const std::string &listen, Gateway &gw,
                                               const modbus::Server *modbusFace) {
    velkor::web::Options o;
    velkor::web::ParseListen(listen, o.address, o.port);
    // Read-only figures: reachable beyond loopback when the file says so.
    o.allowRemote = true;
    auto srv = std::make_unique<velkor::web::Server>(o);
    srv->Route("GET", "/metrics", [&gw, modbusFace](velkor::web::Request &, velkor::web::Reply reply) {
        velkor::web::Response r;
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        r.body = gw.Metrics();
        if (modbusFace) modbusFace->AppendMetrics(r.body);
        reply(std::move(r));
    });
    srv->Route("GET", "/healthz", [&gw](velkor::web::Request &, velkor::web::Reply reply) {
        velkor::web::Response r;
        bool ok = false;
        r.body = gw.Health(ok);
        r.status = ok ? 200 : 503;
        reply(std::move(r));
    });
    srv->Start();
    return srv;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"velkor-gateway: Velkor digital I/O modules on an MQTT broker (docs/gateway.md)"};
    std::string configPath, checkPath, shard, logFormat = "text";
    bool verbose = false, version = false;
    app.add_option("config", configPath, "the configuration file (YAML)");
    app.add_option("-c,--config", configPath, "the configuration file (YAML)");
    app.add_option("--check-config", checkPath,
                   "check FILE, print every problem with its line, exit 0 when it is good, 2 when not");
    app.add_option("--shard", shard, "serve only the modules whose name hashes to K of N (K/N), over the file's shard:");
    app.add_option("--log-format", logFormat, "text (journald-friendly) or json")->check(CLI::IsMember({"text", "json"}));
    app.add_flag("-v,--verbose", verbose, "debug log lines too");
    app.add_flag("--version", version, "print the version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help or the parse error. It returns 0 for help, which then exits 0;
        // any real parse error becomes the configuration exit status.
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitConfig;
    }
    if (version) {
        std::cout << "velkor-gateway " << VELKOR_VERSION_STRING << '\n';
        return kExitOk;
    }
    LogSetJson(logFormat == "json");
    LogSetVerbose(verbose);

    // Checking takes precedence over running: the file is loaded with the same shard argument the
    // service would use, and nothing is started.
    if (!checkPath.empty()) {
        const auto r = LoadConfig(checkPath, shard);
        if (!r.problems.empty()) {
            PrintProblems(checkPath, r.problems, false);
            std::cerr << r.problems.size() << " problem(s) in " << checkPath << '\n';
            return kExitConfig;
        }
        const auto served = r.config->Served();
        std::cout << checkPath << ": good: site " << r.config->site << ", " << r.config->modules.size()
                  << " module(s)";
        if (r.config->shard.n > 1)
            std::cout << ", " << served.size() << " served by shard " << r.config->shard.k << "/" << r.config->shard.n;
        std::cout << ", broker " << r.config->mqtt.host << ":" << r.config->mqtt.port;
        if (r.config->modbus) std::cout << ", modbus " << r.config->modbus->host << ":" << r.config->modbus->port;
        std::cout << '\n';
        return kExitOk;
    }
    if (configPath.empty()) {
        std::cerr << "velkor-gateway: give the configuration file (velkor-gateway /etc/velkor/gateway.yaml)\n";
        return kExitConfig;
    }

    // The signals are taken by this thread alone, with sigtimedwait; every
    // thread started below inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Blocking before any thread exists is what passes the mask on to every thread. A signal then
    // stays pending until sigtimedwait below takes it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Ignored so that writing to a peer that closed its socket fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    auto loaded = LoadConfig(configPath, shard);
    if (!loaded.problems.empty()) {
        PrintProblems(configPath, loaded.problems, true);
        return kExitConfig;
    }
    // cfg keeps the configuration the process started with, and reloads do not replace it. So
    // SameModbus below compares against what the Modbus listener was built from.
    Config cfg = *loaded.config;

    Fleet fleet;
    Gateway gw(cfg, fleet);
    std::unique_ptr<velkor::web::Server> http;
    ModbusBackend modbusBackend(fleet);
    std::unique_ptr<modbus::Server> modbusFace;
    // Start order is MQTT and the modules first, then the Modbus listener over the same fleet,
    // then HTTP. HTTP goes last because its metrics route needs the Modbus server.
    try {
        gw.Start();
        if (cfg.modbus) {
            modbusBackend.SetModules(cfg.Served());
            modbusFace = std::make_unique<modbus::Server>(*cfg.modbus, modbusBackend);
            std::string error;
            if (!modbusFace->Start(error)) throw std::runtime_error(error);
            Log(Level::Info, "modbus listening on " + modbusFace->Address());
        }
        if (!cfg.http.empty()) {
            http = StartHttp(cfg.http, gw, modbusFace.get());
            Log(Level::Info, "metrics on http://" + cfg.http + "/metrics, health on /healthz");
        }
    } catch (const std::exception &e) {
        Log(Level::Error, std::string("cannot start: ") + e.what());
        // On a failed start the Modbus listener and the gateway are stopped, so the outputs go to
        // their safe values before the process exits.
        if (modbusFace) modbusFace->Stop();
        gw.Stop();
        return kExitFailure;
    }
    sd_notify(0, "READY=1\nSTATUS=serving");

    // The watchdog is fed from this loop only while the MQTT session's
    // thread and the modules' bookkeeping answer (Metrics takes their locks).
    uint64_t watchdogUs = 0;
    // Fills watchdogUs with the interval within which systemd expects pings.
    const bool watchdog = sd_watchdog_enabled(0, &watchdogUs) > 0;
    auto lastPing = std::chrono::steady_clock::now();
    int exitCode = kExitOk;
    while (true) {
        timespec ts{0, 250 * 1000 * 1000};
        siginfo_t info;
        // Waits at most 250 ms. On time-out it returns -1 and the loop goes straight to Tick, so
        // Tick runs about every 250 ms, and sooner after a signal.
        const int sig = sigtimedwait(&set, &info, &ts);
        if (sig == SIGINT || sig == SIGTERM) {
            Log(Level::Info, std::string("stopping (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
            break;
        }
        if (sig == SIGHUP) {
            sd_notify(0, "RELOADING=1");
            // The same path is re-read with the same shard argument. A bad file leaves the running
            // configuration and modules as they were.
            auto again = LoadConfig(configPath, shard);
            if (!again.problems.empty()) {
                PrintProblems(configPath, again.problems, true);
                Log(Level::Error, "configuration not reloaded: the running one stays");
            } else {
                const auto ch = gw.Reload(*again.config);
                // Unit ids follow the new file at once, even though the listener itself keeps its
                // old address and options.
                modbusBackend.SetModules(again.config->Served());
                if (!SameModbus(cfg.modbus, again.config->modbus))
                    Log(Level::Warning, "modbus: the section changed; its listener keeps the old settings until "
                                        "the gateway restarts (unit ids and modbus_config_writes apply now)");
                auto list = [](const std::vector<std::string> &v) {
                    std::string s;
                    for (const auto &n : v) s += (s.empty() ? "" : ", ") + n;
                    return s.empty() ? std::string("none") : s;
                };
                Log(Level::Info, "reloaded: added " + list(ch.added) + "; removed " + list(ch.removed) + "; changed " +
                                     list(ch.changed) + "; " + std::to_string(ch.kept.size()) + " untouched");
            }
            // Sent whether or not the reload succeeded, which ends the RELOADING state for
            // systemd.
            sd_notify(0, "READY=1");
        }
        gw.Tick();
        if (watchdog) {
            const auto now = std::chrono::steady_clock::now();
            // Pings at half the interval: with a 10 s watchdog, at the first loop pass 5 s or more
            // after the last ping. Metrics runs first, so a stuck lock stops the pings and lets
            // systemd restart the service.
            if (now - lastPing >= std::chrono::microseconds(watchdogUs / 2)) {
                (void)gw.Metrics();
                sd_notify(0, "WATCHDOG=1");
                lastPing = now;
            }
        }
    }
    sd_notify(0, "STOPPING=1");
    // Shutdown runs in the reverse of start-up: HTTP, then Modbus, then the gateway, which sets
    // outputs safe and disconnects.
    if (http) http->Stop();
    if (modbusFace) modbusFace->Stop();  // no Modbus write reaches a stopping fleet
    gw.Stop();
    Log(Level::Info, "stopped");
    return exitCode;
}
