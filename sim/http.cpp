/*
 * Serves the simulator's web page and JSON API. Every route turns an HTTP request into control
 * words and runs them through ExecuteControl, the interface the control port uses, and a refusal
 * becomes a 400 carrying that interface's reason. A watcher thread runs "show", "faults" and
 * "connections" every kRefresh and publishes a "state" event per module and a "sim" event only
 * when their JSON text changed. The constructor registers the routes, starts the server, then
 * starts the watcher; Stop ends the watcher and the server in reverse order.
 */
#include "http.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "control.h"
#include "json_dump.h"
#include "server.h"
#include "simulator.h"
#include "velkor_protocol.h"

namespace velkor::sim {

namespace {

using web::HttpError;
using web::json;
using web::Reply;
using web::Request;
using web::Response;

// How often the page's live view looks at the modules: an input set on the
// control port shows within this time (plus the browser's own).
constexpr auto kRefresh = std::chrono::milliseconds(100);

// Accepts only one to five decimal digits, which keeps std::stoi within int, and then at most max.
// Index("07", 15, "module") is 7, while "", "-1" and "16" give a 400 naming the range.
int Index(const std::string &s, int max, const char *what) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos || std::stoi(s) > max)
        throw HttpError(400, std::string(what) + " must be 0-" + std::to_string(max) + ", not '" + s + "'");
    return std::stoi(s);
}

// A number or word from a JSON body as a control word.
std::string Word(const json &body, const char *key, bool required = true) {
    if (!body.contains(key) || body[key].is_null()) {
        if (required) throw HttpError(400, std::string("\"") + key + "\" is missing");
        return "";
    }
    const json &v = body[key];
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        // The result becomes one word of a control line, so an empty string or whitespace would
        // change how the line splits.
        if (s.empty() || s.find_first_of(" \t\r\n") != std::string::npos)
            throw HttpError(400, std::string("\"") + key + "\" must be one word");
        return s;
    }
    // true and false become "1" and "0", and non-negative integers become their decimal text;
    // negative or fractional numbers, arrays and objects are refused.
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    throw HttpError(400, std::string("\"") + key + "\" must be a number or a word");
}

}  // namespace

struct HttpFrontEnd::Impl {
    Simulator &sim;
    web::Server server;
    std::thread watcher;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    // Read and written only by the watcher thread, so no lock guards it. It starts empty, so every
    // module's state is published on the first look.
    std::map<int, std::string> published;  // module -> last state sent (watcher only)
    std::string publishedSim;

    Impl(Simulator &s, web::Options o) : sim(s), server(std::move(o)) {}

    // One control request through the control interface; refused ones
    // (nothing changed) are 400 with the interface's own reason.
    json Control(std::vector<std::string> words, std::optional<int> module = std::nullopt) {
        ControlRequest req;
        req.words = std::move(words);
        req.module = module;
        json r = ExecuteControl(sim, req);
        // An answer without "ok" counts as refused, and one without a reason reads "refused".
        if (!r.value("ok", false)) throw HttpError(400, r.value("error", std::string("refused")));
        return r;
    }

    int Module(const std::string &s) {
        // A number outside 0 to kModuleCount-1 is a 400, and a valid module this simulator does
        // not serve is a 404, so control calls get only served modules.
        const int k = Index(s, kModuleCount - 1, "module");
        const auto &mods = sim.Opts().modules;
        if (std::find(mods.begin(), mods.end(), k) == mods.end())
            throw HttpError(404, "module " + s + " is not served");
        return k;
    }

    // A module as the page shows it: the same fields as `velkor panel`'s
    // state, from the control interface's "show".
    static json PageState(const json &m) {
        // Under the status block's field names of the protocol table.
        using namespace protocol;
        auto name = [](StatusFieldId id) { return kStatusFields[id].name; };
        json st = {{name(kStModuleIndex), m["module"]},   {name(kStIp), m["ip"]},
                   {name(kStSubnet), m["subnet"]},        {name(kStGateway), m["gateway"]},
                   {name(kStRequests), m["requests"]},    {name(kStErrorReplies), m["errors"]},
                   {name(kStUploads), m["uploads"]},      {name(kStConnections), m["connections"]},
                   {name(kStDirections), m["direction"]}, {name(kStLatchEnable), m["latch_enable"]}};
        // "connected" and "error" are fixed at true and null, and the whole "show" entry goes
        // along under "show".
        return {{"module", m["module"]},   {"connected", true},          {"error", nullptr},
                {"status", st},            {"directions", m["direction"]}, {"latch_enable", m["latch_enable"]},
                {"levels", m["levels"]},   {"latched", m["latched"]},     {"outputs", m["outputs"]},
                {"inputs", m["inputs"]},   {"pattern", m["pattern"]},     {"show", m}};
    }

    // Faults and connections for the page; without the time each connection
    // has been open, which would make every look a change.
    json SimState() {
        json conns = Control({"connections"})["connections"];
        for (auto &c : conns) c.erase("open_ms");
        return {{"faults", Control({"faults"})["faults"]}, {"connections", conns}};
    }

    // The same events Watch sends, "state" per module in the order of "show" and then "sim", built
    // fresh whatever was last published.
    std::vector<std::pair<std::string, json>> Everything() {
        std::vector<std::pair<std::string, json>> out;
        const json shown = Control({"show"});
        for (const auto &m : shown["modules"]) out.emplace_back("state", PageState(m));
        out.emplace_back("sim", SimState());
        return out;
    }

    // Sends what changed since the last look.
    void Watch() {
        std::unique_lock<std::mutex> lock(mu);
        // wait_for returns true only once stop is set. A timeout without stop runs one more look,
        // so looks repeat every kRefresh until Stop.
        while (!cv.wait_for(lock, kRefresh, [this] { return stop; })) {
            // The lock is dropped for the look so that Stop can set stop without waiting for it;
            // it is taken again before the next wait.
            lock.unlock();
            try {
                const json shown = Control({"show"});
                for (const auto &m : shown["modules"]) {
                    json s = PageState(m);
                    const std::string text = velkor::tools::Dump(s);
                    // A change means different dumped text. operator[] creates an empty entry for
                    // a module seen for the first time, so its first state always differs and is
                    // published.
                    std::string &last = published[m["module"].get<int>()];
                    if (text != last) {
                        last = text;
                        server.Publish("state", s);
                    }
                }
                json s = SimState();
                const std::string text = velkor::tools::Dump(s);
                if (text != publishedSim) {
                    publishedSim = text;
                    server.Publish("sim", s);
                }
            } catch (const std::exception &) {
                // The next look tries again.
            }
            lock.lock();
        }
    }

    void Routes() {
        auto ok = [](Reply &reply, const json &r) { reply(Response::Json(r)); };
        server.Route("GET", "/api/info", [this](Request &, Reply reply) {
            reply(Response::Json({{"kind", "sim"},
                                  {"version", VELKOR_VERSION_STRING},
                                  {"bind", sim.Opts().bind},
                                  {"modules", sim.Opts().modules},
                                  {"control_port", sim.ControlPort()}}));
        });
        server.Route("GET", "/api/state", [this](Request &, Reply reply) {
            json mods = Control({"show"})["modules"];
            json s = SimState();
            reply(Response::Json({{"ok", true}, {"modules", mods}, {"faults", s["faults"]},
                                  {"connections", s["connections"]}}));
        });
        server.Events("/api/events", [this] { return Everything(); });
        server.Route("GET", "/api/modules/:k", [this](Request &r, Reply reply) {
            const int k = Module(r.params[0]);
            reply(Response::Json(Control({"show"}, k)["modules"][0]));
        });
        server.Route("POST", "/api/modules/:k/inputs/:line", [this, ok](Request &r, Reply reply) {
            const int k = Module(r.params[0]);
            const int line = Index(r.params[1], kLineCount - 1, "line");
            ok(reply, Control({"set", "input", std::to_string(line), Word(r.Json(), "value")}, k));
        });
        server.Route("POST", "/api/modules/:k/inputs/:line/pulse", [this, ok](Request &r, Reply reply) {
            const int k = Module(r.params[0]);
            const int line = Index(r.params[1], kLineCount - 1, "line");
            // The body is optional here: with none, or without "ms", the pulse line goes out with
            // no length word.
            const json body = r.body.empty() ? json::object() : r.Json();
            std::vector<std::string> words{"pulse", "input", std::to_string(line)};
            if (const std::string ms = Word(body, "ms", false); !ms.empty()) words.push_back(ms);
            ok(reply, Control(words, k));
        });
        server.Route("POST", "/api/modules/:k/ports/:port", [this, ok](Request &r, Reply reply) {
            const int k = Module(r.params[0]);
            const int port = Index(r.params[1], kPortCount - 1, "port");
            ok(reply, Control({"set", "port", std::to_string(port), Word(r.Json(), "value")}, k));
        });
        server.Route("POST", "/api/modules/:k/pattern", [this, ok](Request &r, Reply reply) {
            const int k = Module(r.params[0]);
            const json body = r.Json();
            std::vector<std::string> words{"pattern", Word(body, "mode")};
            if (const std::string p = Word(body, "period_ms", false); !p.empty()) words.push_back(p);
            ok(reply, Control(words, k));
        });
        server.Route("POST", "/api/modules/:k/reset", [this, ok](Request &r, Reply reply) {
            ok(reply, Control({"reset"}, Module(r.params[0])));
        });
        server.Route("GET", "/api/faults", [this, ok](Request &, Reply reply) { ok(reply, Control({"faults"})); });
        server.Route("POST", "/api/faults", [this, ok](Request &r, Reply reply) {
            ok(reply, Control({"fault", Word(r.Json(), "spec")}));
        });
        server.Route("DELETE", "/api/faults", [this, ok](Request &, Reply reply) {
            ok(reply, Control({"faults", "clear"}));
        });
        server.Route("DELETE", "/api/faults/:id", [this, ok](Request &r, Reply reply) {
            // This only checks that the id is digits within range. The text as typed, not the
            // parsed number, goes on to "faults remove".
            Index(r.params[0], 999999999, "fault id");
            json res = Control({"faults", "remove", r.params[0]});
            ok(reply, res);
        });
        server.Route("GET", "/api/connections", [this, ok](Request &, Reply reply) {
            ok(reply, Control({"connections"}));
        });
        // Any control line, as on the control port ("set input 5 on module 2").
        server.Route("POST", "/api/control", [this, ok](Request &r, Reply reply) {
            const json body = r.Json();
            if (!body.contains("line") || !body["line"].is_string())
                throw HttpError(400, "\"line\" must be a control line (a string)");
            const std::string line = body["line"].get<std::string>();
            // One line within kMaxControlLine, as on the control port, so the text parses as
            // exactly one control line.
            if (line.size() > kMaxControlLine || line.find_first_of("\r\n") != std::string::npos)
                throw HttpError(400, "\"line\" must be one line of at most 4096 bytes");
            ControlRequest req;
            try {
                req = ParseControlLine(line);
            } catch (const std::exception &e) {
                throw HttpError(400, e.what());
            }
            if (req.words.empty()) throw HttpError(400, "\"line\" is empty");
            // The json lines are refused by ExecuteControl, which has no channel to switch.
            if (req.words[0] == "quit" || req.words[0] == "exit")
                throw HttpError(400, "'" + req.words[0] + "' belongs to a control-port session, not to the API");
            json res = ExecuteControl(sim, req);
            if (!res.value("ok", false)) throw HttpError(400, res.value("error", std::string("refused")));
            ok(reply, res);
        });
    }
};

// Routes are registered before the server starts, and the watcher starts last because Watch
// publishes through the server. The watcher holds the raw Impl pointer, which stays valid because
// the destructor's Stop joins the thread before impl_ is destroyed.
HttpFrontEnd::HttpFrontEnd(Simulator &sim, const std::string &listen, bool allowRemote) {
    web::Options o;
    web::ParseListen(listen, o.address, o.port);
    o.allowRemote = allowRemote;
    o.assets = web::PageAssets();
    impl_ = std::make_unique<Impl>(sim, std::move(o));
    impl_->Routes();
    impl_->server.Start();
    impl_->watcher = std::thread([d = impl_.get()] { d->Watch(); });
}

HttpFrontEnd::~HttpFrontEnd() { Stop(); }

// A second call, such as the destructor's after an explicit Stop, returns at once. The watcher is
// joined before the server stops, so no Publish runs against a stopped server.
void HttpFrontEnd::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->stop) return;
        impl_->stop = true;
    }
    impl_->cv.notify_all();
    impl_->watcher.join();
    impl_->server.Stop();
}

std::string HttpFrontEnd::Url() const { return impl_->server.Url(); }

std::string HttpFrontEnd::RemoteWarning() const { return impl_->server.RemoteWarning(); }

}  // namespace velkor::sim
