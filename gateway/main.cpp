// velkor-gateway: a plant's modules on MQTT. See docs/gateway.md and
// velkor-gateway(8).
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "config.h"
#include "fleet.h"
#include "gateway.h"
#include "log.h"
#include "server.h"
#include "velkor_version.h"

using namespace velkor::gateway;

namespace {

constexpr int kExitOk = 0, kExitFailure = 1, kExitConfig = 2;

void PrintProblems(const std::string &file, const std::vector<Problem> &problems, bool toLog) {
    for (const auto &p : problems) {
        const std::string where = p.line ? file + ":" + std::to_string(p.line) : file;
        if (toLog) Log(Level::Error, "configuration " + where + ": " + p.message);
        else std::cerr << where << ": " << p.message << '\n';
    }
}

std::unique_ptr<velkor::web::Server> StartHttp(const std::string &listen, Gateway &gw) {
    velkor::web::Options o;
    velkor::web::ParseListen(listen, o.address, o.port);
    // Read-only figures: reachable beyond loopback when the file says so.
    o.allowRemote = true;
    auto srv = std::make_unique<velkor::web::Server>(o);
    srv->Route("GET", "/metrics", [&gw](velkor::web::Request &, velkor::web::Reply reply) {
        velkor::web::Response r;
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        r.body = gw.Metrics();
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
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitConfig;
    }
    if (version) {
        std::cout << "velkor-gateway " << VELKOR_VERSION_STRING << '\n';
        return kExitOk;
    }
    LogSetJson(logFormat == "json");
    LogSetVerbose(verbose);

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
        std::cout << ", broker " << r.config->mqtt.host << ":" << r.config->mqtt.port << '\n';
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
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto loaded = LoadConfig(configPath, shard);
    if (!loaded.problems.empty()) {
        PrintProblems(configPath, loaded.problems, true);
        return kExitConfig;
    }
    Config cfg = *loaded.config;

    Fleet fleet;
    Gateway gw(cfg, fleet);
    std::unique_ptr<velkor::web::Server> http;
    try {
        gw.Start();
        if (!cfg.http.empty()) {
            http = StartHttp(cfg.http, gw);
            Log(Level::Info, "metrics on http://" + cfg.http + "/metrics, health on /healthz");
        }
    } catch (const std::exception &e) {
        Log(Level::Error, std::string("cannot start: ") + e.what());
        gw.Stop();
        return kExitFailure;
    }
    sd_notify(0, "READY=1\nSTATUS=serving");

    // The watchdog is fed from this loop only while the MQTT session's
    // thread and the modules' bookkeeping answer (Metrics takes their locks).
    uint64_t watchdogUs = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdogUs) > 0;
    auto lastPing = std::chrono::steady_clock::now();
    int exitCode = kExitOk;
    while (true) {
        timespec ts{0, 250 * 1000 * 1000};
        siginfo_t info;
        const int sig = sigtimedwait(&set, &info, &ts);
        if (sig == SIGINT || sig == SIGTERM) {
            Log(Level::Info, std::string("stopping (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
            break;
        }
        if (sig == SIGHUP) {
            sd_notify(0, "RELOADING=1");
            auto again = LoadConfig(configPath, shard);
            if (!again.problems.empty()) {
                PrintProblems(configPath, again.problems, true);
                Log(Level::Error, "configuration not reloaded: the running one stays");
            } else {
                const auto ch = gw.Reload(*again.config);
                auto list = [](const std::vector<std::string> &v) {
                    std::string s;
                    for (const auto &n : v) s += (s.empty() ? "" : ", ") + n;
                    return s.empty() ? std::string("none") : s;
                };
                Log(Level::Info, "reloaded: added " + list(ch.added) + "; removed " + list(ch.removed) + "; changed " +
                                     list(ch.changed) + "; " + std::to_string(ch.kept.size()) + " untouched");
            }
            sd_notify(0, "READY=1");
        }
        gw.Tick();
        if (watchdog) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastPing >= std::chrono::microseconds(watchdogUs / 2)) {
                (void)gw.Metrics();
                sd_notify(0, "WATCHDOG=1");
                lastPing = now;
            }
        }
    }
    sd_notify(0, "STOPPING=1");
    if (http) http->Stop();
    gw.Stop();
    Log(Level::Info, "stopped");
    return exitCode;
}
