// velkor panel: one module in the browser. A small web server (web/) serves
// the page and a JSON API; one worker thread owns the connection, reads the
// module at a fixed interval and runs the page's commands between reads, all
// through the library's public API.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "../args.h"
#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../hexcheck.h"
#include "../interrupt.h"
#include "../options.h"
#include "../status_block.h"
#include "server.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace velkor::cli {

namespace {

using web::HttpError;
using web::Reply;
using web::Request;
using web::Response;

constexpr std::size_t kMaxUpload = 32 * 1024 * 1024;
constexpr std::size_t kMaxQueued = 16;

struct PanelOptions {
    std::string listen = "127.0.0.1:8047";
    bool allowRemote = false;
    bool open = false;
    int intervalMs = 250;
    bool noLatch = false;
};

json ErrorJson(const Failure &f) { return f.ToJson(); }

// The uploaded files wait in a directory of this run's own that only this
// user can enter, made at start and removed at exit.
class UploadDir {
public:
    UploadDir() {
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        if (ec) throw Failure(0, 0, "velkor panel: no directory for temporary files: " + ec.message());
#ifdef _WIN32
        // The user's own temporary directory, which others cannot read.
        for (int i = 0; i < 16 && dir_.empty(); ++i) {
            auto d = base / ("velkor-panel-" + web::RandomToken());
            if (std::filesystem::create_directory(d, ec)) dir_ = d;
        }
        if (dir_.empty())
            throw Failure(0, 0, fmt::format("velkor panel: cannot make a directory in {}: {}", base.string(), ec.message()));
#else
        std::string templ = (base / "velkor-panel-XXXXXX").string();
        if (!mkdtemp(templ.data()))  // mode 0700
            throw Failure(0, 0, fmt::format("velkor panel: cannot make a directory in {}: {}", base.string(),
                                            std::strerror(errno)));
        dir_ = templ;
#endif
    }
    ~UploadDir() { Remove(); }
    UploadDir(const UploadDir &) = delete;
    UploadDir &operator=(const UploadDir &) = delete;

    std::filesystem::path NewFile() const { return dir_ / (web::RandomToken() + ".hex"); }

    void Remove() {
        if (dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }

private:
    std::filesystem::path dir_;
};

// One uploaded file, removed once used, or with the last job that holds it.
struct UploadFile {
    explicit UploadFile(std::filesystem::path p) : path(std::move(p)) {}
    ~UploadFile() { Remove(); }
    UploadFile(const UploadFile &) = delete;
    UploadFile &operator=(const UploadFile &) = delete;
    void Remove() {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    std::filesystem::path path;
};

Response FailureResponse(const Failure &f) {
    // 502: the module (or the way to it) failed, not the request.
    return Response::Error(502, f.what(), ErrorJson(f));
}

class Panel {
public:
    Panel(const Globals &g, const PanelOptions &o, web::Options wo) : g_(g), o_(o), server_(std::move(wo)) {
        levels_.fill(0);
        sticky_.fill(0);
    }

    void Run() {
        Routes();
        server_.Start();
        worker_ = std::thread([this] { Work(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
        server_.Stop();
        // Jobs that no one will run, and their files.
        std::deque<Job> dropped;
        {
            std::lock_guard<std::mutex> lock(mu_);
            dropped.swap(jobs_);
        }
        dropped.clear();
        uploads_.Remove();
    }

    web::Server &Server() { return server_; }

private:
    using Job = std::function<void()>;

    // ------------------------------------------------------------ API

    void Routes() {
        server_.Route("GET", "/api/info", [this](Request &, Reply reply) {
            reply(Response::Json({{"kind", "panel"},
                                  {"version", VELKOR_VERSION_STRING},
                                  {"host", g_.host},
                                  {"port_index", g_.portIndex},
                                  {"port", VKR_BASE_PORT + unsigned(g_.portIndex)},
                                  {"interval_ms", o_.intervalMs},
                                  {"timeout_ms", g_.timeoutMs},
                                  {"latch_reads", !o_.noLatch}}));
        });
        server_.Route("GET", "/api/state", [this](Request &, Reply reply) { reply(Response::Json(State())); });
        server_.Events("/api/events", [this] {
            return std::vector<std::pair<std::string, json>>{{"state", State()}};
        });

        server_.Route("POST", "/api/lines/:line", [this](Request &r, Reply reply) {
            const int line = LineNumber(r.params[0]);
            const json body = r.Json();
            const int value = Bit(body, "value");
            Submit(reply, [this, line, value] {
                Dev().Check(VKR_DIO_Write1(Dev().Handle(), line, uint32_t(value)));
                // The directions of the last read: the page offers outputs
                // only, a script may name any line.
                std::optional<tools::Directions> dirs;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    dirs = directions_;
                }
                Bytes mask(VKR_PORT_COUNT);
                mask[std::size_t(line / 8)] = uint8_t(1u << (line % 8));
                const std::string note = dirs ? tools::InputWriteNote(tools::InputLines(*dirs, mask)) : "";
                Log(fmt::format("line {} switched {}", line, value ? "on" : "off"));
                if (!note.empty()) Log(note);
                return json{{"ok", true}, {"line", line}, {"value", value},
                            {"warning", note.empty() ? json(nullptr) : json(note)}};
            });
        });

        server_.Route("POST", "/api/configure", [this](Request &r, Reply reply) {
            const json body = r.Json();
            const Bytes dirs = ByteArray(body, "directions", VKR_PORT_COUNT);
            const json &le = body.contains("latch_enable") ? body["latch_enable"] : json();
            if (!le.is_number_unsigned() || le.get<uint64_t>() > 0x3F)
                throw HttpError(400, "latch_enable must be a number 0-63 (bit p: port p latches changes)");
            Bytes bits{uint8_t(le.get<unsigned>())};
            Submit(reply, [this, dirs, bits] {
                Bytes d = dirs, b = bits;
                int32_t n = int32_t(d.size());
                Dev().Check(VKR_DIO_Configure(Dev().Handle(), &n, d.data(), b.data()));
                Log(fmt::format("configured: directions {}, latch enable {:02X}", HexSpaced(dirs), bits[0]));
                return json{{"ok", true}, {"count", n}};
            });
        });

        server_.Route("POST", "/api/network", [this](Request &r, Reply reply) {
            const json body = r.Json();
            std::string ip, subnet, gateway;
            auto field = [&](const char *key, std::string &out, const char *what) {
                if (!body.contains(key) || body[key].is_null()) return;
                if (!body[key].is_string()) throw HttpError(400, fmt::format("{} must be a string", key));
                out = body[key].get<std::string>();
                try {
                    CheckAddress(out, what);
                } catch (const UsageError &e) {
                    throw HttpError(400, e.what());
                }
            };
            field("ip", ip, "ip");
            field("subnet", subnet, "subnet");
            field("gateway", gateway, "gateway");
            const int given = !ip.empty() + !subnet.empty() + !gateway.empty();
            if (given == 0 || given == 2) throw HttpError(400, "give one of ip, subnet and gateway, or all three");
            // The page asks before it sends; a script must say what it sets,
            // too: "confirm" repeats the new IP address (or the one address
            // given).
            const std::string named = !ip.empty() ? ip : !subnet.empty() ? subnet : gateway;
            if (!body.contains("confirm") || !body["confirm"].is_string() || body["confirm"].get<std::string>() != named)
                throw HttpError(400, fmt::format("\"confirm\" must repeat the new address, \"{}\"", named));
            Submit(reply, [this, ip, subnet, gateway, given] {
                auto h = Dev().Handle();
                if (given == 3) Dev().Check(VKR_ChangeNetworking(h, ip.c_str(), subnet.c_str(), gateway.c_str()));
                else if (!ip.empty()) Dev().Check(VKR_ChangeDeviceIP(h, ip.c_str()));
                else if (!subnet.empty()) Dev().Check(VKR_ChangeSubnet(h, subnet.c_str()));
                else Dev().Check(VKR_ChangeGateway(h, gateway.c_str()));
                Log(fmt::format("network settings changed:{}{}{}", ip.empty() ? "" : " ip " + ip,
                                subnet.empty() ? "" : " subnet " + subnet, gateway.empty() ? "" : " gateway " + gateway));
                auto opt = [](const std::string &s) { return s.empty() ? json(nullptr) : json(s); };
                return json{{"ok", true}, {"ip", opt(ip)}, {"subnet", opt(subnet)}, {"gateway", opt(gateway)}};
            });
        });

        server_.Route("POST", "/api/latched/clear", [this](Request &, Reply reply) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                clearSticky_ = true;
            }
            cv_.notify_all();
            reply(Response::Json({{"ok", true}}));
        });

        server_.Route(
            "POST", "/api/upload",
            [this](Request &r, Reply reply) {
                if (r.body.empty()) throw HttpError(400, "the body must hold the Intel HEX file");
                // The library uploads from a file: the body goes to a file of
                // our own, checked like `velkor upload` checks one. It lives as
                // long as the job does: removed when the upload ends, is
                // refused, or is dropped at exit.
                auto file = std::make_shared<UploadFile>(uploads_.NewFile());
                {
                    std::ofstream f(file->path, std::ios::binary);
                    f.write(r.body.data(), std::streamsize(r.body.size()));
                    if (!f) throw HttpError(500, "cannot write a temporary file for the upload");
                }
                const std::string name = file->path.string();
                HexPlan plan;
                try {
                    plan = PlanUpload(name);
                } catch (const UsageError &e) {
                    std::string msg = e.what();
                    // The temporary file's name means nothing to the user.
                    const auto at = msg.find(name);
                    if (at != std::string::npos) msg.replace(at, name.size(), "the file");
                    throw HttpError(400, msg);
                }
                Submit(reply, [this, file, plan] {
                    // Gone before the answer: a client that has it finds no file.
                    struct Used {
                        UploadFile &f;
                        ~Used() { f.Remove(); }
                    } used{*file};
                    return Upload(file->path.string(), plan);
                });
            },
            kMaxUpload);
    }

    static int LineNumber(const std::string &s) {
        if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos || std::stoi(s) > 47)
            throw HttpError(400, "line must be 0-47, not '" + s + "'");
        return std::stoi(s);
    }

    static int Bit(const json &body, const char *key) {
        if (!body.contains(key)) throw HttpError(400, fmt::format("\"{}\" is missing (0 or 1)", key));
        const json &v = body[key];
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number_unsigned() && v.get<uint64_t>() <= 1) return int(v.get<uint64_t>());
        throw HttpError(400, fmt::format("\"{}\" must be 0 or 1", key));
    }

    static Bytes ByteArray(const json &body, const char *key, std::size_t n) {
        const json &v = body.contains(key) ? body[key] : json();
        if (!v.is_array() || v.size() != n)
            throw HttpError(400, fmt::format("\"{}\" must be a list of {} numbers 0-255", key, n));
        Bytes out;
        for (const auto &x : v) {
            if (!x.is_number_unsigned() || x.get<uint64_t>() > 255)
                throw HttpError(400, fmt::format("\"{}\" must be a list of {} numbers 0-255", key, n));
            out.push_back(uint8_t(x.get<unsigned>()));
        }
        return out;
    }

    json Upload(const std::string &file, const HexPlan &plan) {
        const int waitMs = 2 * g_.timeoutMs;
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        // The library waits in one call: its progress is the time waited.
        std::thread ticker([&] {
            while (!done) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start).count();
                server_.Publish("upload", {{"phase", "waiting"}, {"records", plan.records}, {"bytes", plan.bytes},
                                           {"elapsed_ms", ms}, {"wait_ms", waitMs}});
                std::unique_lock<std::mutex> lock(tickMu_);
                tickCv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return done.load(); });
            }
        });
        uint32_t r;
        {
            r = VKR_UploadFirmwareFile(Dev().Handle(), file.c_str());
            const uint32_t moduleCode = r == VKR_ERROR_BAD_NET_RESP ? LastError() : 0;
            {
                std::lock_guard<std::mutex> lock(tickMu_);
                done = true;
            }
            tickCv_.notify_all();
            ticker.join();
            if (r != VKR_ERROR_SUCCESS)
                throw Failure(r, moduleCode, FailureMessage(r, moduleCode, waitMs));
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        Log(fmt::format("firmware upload accepted: {} records in {} ms", plan.records, ms));
        return json{{"ok", true},          {"records", plan.records}, {"bytes", plan.bytes},
                    {"checksum", fmt::format("{:04X}", plan.checksum)}, {"elapsed_ms", ms}};
    }

    // ------------------------------------------------------------ worker

    // Runs fn on the worker, between two reads, and answers with its JSON
    // or the failure. Bounded: a page cannot queue up commands without end.
    void Submit(const Reply &reply, std::function<json()> fn) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) throw HttpError(503, "the panel is stopping");
            if (jobs_.size() >= kMaxQueued) throw HttpError(503, "busy: too many commands waiting for the module");
            jobs_.push_back([this, reply, fn = std::move(fn)] {
                try {
                    Connect();
                    reply(Response::Json(fn()));
                } catch (const Failure &f) {
                    Failed(f);
                    reply(FailureResponse(f));
                } catch (const HttpError &e) {
                    reply(Response::Error(e.status, e.what(), e.extra));
                } catch (const std::exception &e) {
                    reply(Response::Error(500, e.what()));
                }
                pollSoon_ = true;  // show the effect at once
            });
        }
        cv_.notify_all();
    }

    Device &Dev() { return *dev_; }

    void Connect() {
        if (!dev_) dev_ = std::make_unique<Device>(g_);
    }

    // After a time-out a late reply would be taken for the next request's,
    // after a reply to another request every reply is one behind, and after
    // a lost connection nothing more comes: start afresh. Only a refusal is a
    // reply to the request it follows.
    void Failed(const Failure &f) {
        if (f.code != VKR_ERROR_BAD_NET_RESP || f.outOfStep) dev_.reset();
    }

    void Work() {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait_until(lock, next, [this] { return stop_ || !jobs_.empty() || pollSoon_; });
                if (stop_) break;
                if (!jobs_.empty()) {
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
            }
            if (job) {
                job();
                continue;
            }
            pollSoon_ = false;
            Poll();
            // A module that is not there is asked again less often.
            next = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(dev_ ? o_.intervalMs : std::max(o_.intervalMs, 1000));
        }
        dev_.reset();
        // Commands still waiting are dropped; their connections end with the
        // server.
        std::deque<Job> dropped;
        std::lock_guard<std::mutex> lock(mu_);
        dropped.swap(jobs_);
    }

    void Poll() {
        try {
            Connect();
            const Bytes status = ReadStatus(Dev());
            const auto decoded = DecodeStatus(status);
            const json fields = StatusJson(decoded);
            const uint8_t latchEnable = decoded ? decoded->latchEnable : 0;
            const bool latched = !o_.noLatch && latchEnable != 0;
            const Bytes buf = ReadReply(Dev(), latched ? tools::Read::Latched : tools::Read::Inputs, 1);
            failures_ = 0;
            std::lock_guard<std::mutex> lock(mu_);
            if (clearSticky_) {
                sticky_.fill(0);
                clearSticky_ = false;
            }
            for (std::size_t p = 0; p < 6; ++p) {
                levels_[p] = p < buf.size() ? buf[p] : 0;
                if (latched && 6 + p < buf.size()) sticky_[p] |= buf[6 + p];
            }
            haveLevels_ = true;
            statusBytes_ = status;
            statusFields_ = fields;
            directions_.reset();
            if (decoded) directions_ = decoded->directions;
            latchReads_ = latched;
            error_ = nullptr;
            link_ = "ok";
            ++polls_;
        } catch (const Failure &f) {
            Failed(f);
            ++failures_;
            std::lock_guard<std::mutex> lock(mu_);
            error_ = f.ToJson();
            // One failed read may be a glitch that the next read (on a fresh
            // connection where it matters) gets over; two in a row are not.
            link_ = failures_ > 1 ? "down" : "retrying";
        }
        server_.Publish("state", State());
    }

    void Log(const std::string &text) { server_.Publish("log", {{"text", text}, {"error", false}}); }

    // What the page shows; any thread.
    json State() {
        std::lock_guard<std::mutex> lock(mu_);
        json s = {{"module", nullptr}, {"connected", error_.is_null() && haveLevels_}, {"link", link_},
                  {"error", error_}, {"polls", polls_}, {"latch_reads", latchReads_}};
        s["status_hex"] = HexCompact(statusBytes_);
        s["status"] = statusFields_;
        s["directions"] = statusFields_.is_null() ? json(nullptr) : statusFields_["directions"];
        s["latch_enable"] = statusFields_.is_null() ? json(nullptr) : statusFields_["latch_enable"];
        s["levels"] = haveLevels_ ? json(levels_) : json(nullptr);
        s["latched"] = haveLevels_ ? json(sticky_) : json(nullptr);
        return s;
    }

    const Globals g_;
    const PanelOptions o_;
    web::Server server_;
    std::thread worker_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::atomic<bool> pollSoon_{true};
    std::mutex tickMu_;
    std::condition_variable tickCv_;
    std::unique_ptr<Device> dev_;  // worker thread only
    int failures_ = 0;             // failed reads in a row; worker thread only
    UploadDir uploads_;
    // What the last read found (under mu_).
    std::array<uint8_t, 6> levels_{}, sticky_{};
    bool haveLevels_ = false, clearSticky_ = false, latchReads_ = false;
    Bytes statusBytes_;
    std::optional<tools::Directions> directions_;
    json statusFields_ = nullptr, error_ = nullptr;
    // What the page's light shows: "connecting" before the first read,
    // "ok" after a good read, "retrying" after one failed read, "down" after
    // more.
    std::string link_ = "connecting";
    uint64_t polls_ = 0;
};

void OpenBrowser(const std::string &url) {
#ifdef _WIN32
    ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#else
    // xdg-open, with the URL as one argument: no shell sees it.
    if (fork() == 0) {
        execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
#endif
}

int RunPanel(const Globals &g, const PanelOptions &o) {
    web::Options wo;
    try {
        // An address alone takes the default port, as tap --listen does.
        std::string listen = o.listen;
        if (listen.find(':') == std::string::npos) listen += ":8047";
        else if (!listen.empty() && listen.front() == '[' && listen.back() == ']') listen += ":8047";
        web::ParseListen(listen, wo.address, wo.port);
    } catch (const std::invalid_argument &e) {
        throw UsageError(std::string("--listen: ") + e.what());
    }
    wo.allowRemote = o.allowRemote;
    if (!o.allowRemote && !web::IsLoopback(wo.address))
        throw UsageError("--listen " + o.listen +
                         " would let other machines drive the module; add --allow-remote if that is meant");
    wo.assets = web::PageAssets();

    // Ctrl+C and SIGTERM end the panel once the command under way is done;
    // one during start-up ends it as soon as it is up.
    const StopSignals signals;
#ifndef _WIN32
    std::signal(SIGCHLD, SIG_IGN);  // a browser started by --open is not waited for
#endif

    Panel panel(g, o, std::move(wo));
    try {
        panel.Run();
    } catch (const std::system_error &e) {
        throw Failure(0, 0, fmt::format("velkor panel: {}", e.what()));
    }
    const std::string warning = panel.Server().RemoteWarning();
    if (!warning.empty()) fmt::print(stderr, "velkor panel: {}\n", warning);
    fmt::print("panel for {} port {} at {}\n", g.host, VKR_BASE_PORT + unsigned(g.portIndex), panel.Server().Url());
    fmt::print("reading the module every {} ms; Ctrl+C to stop\n", o.intervalMs);
    std::fflush(stdout);
    if (o.open) OpenBrowser(panel.Server().Url());

    WaitForStop();
    panel.Stop();
    fmt::print("stopped\n");
    std::fflush(stdout);
    return kExitOk;
}

}  // namespace

void AddPanel(CLI::App &app, const Globals &g) {
    auto o = std::make_shared<PanelOptions>();
    auto *cmd = app.add_subcommand("panel", "serve a page to watch and drive the module in a browser");
    cmd->add_option("--listen", o->listen, "address of the page, ADDRESS[:PORT] (port 8047 unless given; 0: any free one)")
        ->capture_default_str();
    cmd->add_flag("--allow-remote", o->allowRemote, "allow --listen on an address other machines can reach");
    cmd->add_flag("--open", o->open, "open the page in the default browser");
    cmd->add_option("--interval", o->intervalMs, "time between two reads of the module: ms, or 250ms, 1s")
        ->transform(Duration(20, 60000))
        ->capture_default_str();
    cmd->add_flag("--no-latch", o->noLatch, "plain reads: do not read (and clear) the module's latched changes");
    OnRun(cmd, [&g, o] { return RunPanel(g, *o); });
}

}  // namespace velkor::cli
