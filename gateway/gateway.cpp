/*
 * Bridges the module fleet to an MQTT broker: module readings go out as retained state, line and
 * status topics plus unretained edge events, and `set` commands coming in are parsed, checked
 * against the served module's configured outputs and passed to Fleet::Write, whose result is sent
 * back on the response topic or on `<topic>/result`. `served_` (guarded by `mu_`) and `cfg_`
 * decide which modules this instance owns and which belong to another shard. Start builds the
 * session and subscribes before it applies the modules, because the listener callbacks publish
 * through `mqtt_`. Tick moves the fleet in and out of safe mode as the broker comes and goes, and
 * Stop stops the fleet before the session. Health and Metrics report the same state as JSON and as
 * HELP/TYPE metric text.
 */
#include "gateway.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

#include "log.h"
#include "velkor_version.h"

namespace velkor::gateway {

using json = nlohmann::ordered_json;

namespace {

// Splits on every '/' and keeps empty segments: "a//b/" gives {"a", "", "b", ""}, and "" gives
// {""}.
std::vector<std::string> SplitTopic(const std::string &t) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto slash = t.find('/', start);
        // On the last segment `slash` is npos, so `slash - start` is huge and substr takes the
        // rest of the string.
        parts.push_back(t.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Trims whitespace and ignores case, so " ON\n" gives true and "Off" gives false; anything else,
// the empty string included, gives nullopt.
std::optional<bool> ParseLevel(std::string p) {
    p.erase(0, p.find_first_not_of(" \t\r\n"));
    // For an all-whitespace payload the line above has already emptied `p`; npos + 1 wraps to 0
    // and this erase does nothing.
    p.erase(p.find_last_not_of(" \t\r\n") + 1);
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (p == "1" || p == "on" || p == "true") return true;
    if (p == "0" || p == "off" || p == "false") return false;
    return std::nullopt;
}

// Dots become underscores and nothing else changes: site "plant.a" and module "m1" give
// "velkor_plant_a_m1".
std::string ObjectId(const std::string &site, const std::string &module) {
    std::string id = "velkor_" + site + "_" + module;
    for (char &c : id)
        if (c == '.') c = '_';
    return id;
}

// Puts a backslash before backslashes and quotes and writes newlines as \n; other control
// characters pass through unchanged.
std::string Escape(const std::string &v) {
    std::string s;
    for (char c : v) {
        if (c == '\\' || c == '"') s += '\\';
        if (c == '\n') {
            s += "\\n";
            continue;
        }
        s += c;
    }
    return s;
}

// A success gives {"ok":true,"levels":...}. A gateway refusal puts its word in "error". A library
// failure adds code, name and module_code, and "error" takes the library's name only when there is
// no refusal. Levels are also included on READBACK_MISMATCH, so the sender can see what the module
// really holds.
std::string ResultJson(const WriteResult &r) {
    json j;
    j["ok"] = r.ok();
    if (!r.ok()) {
        if (!r.refusal.empty()) j["error"] = r.refusal;
        if (r.code) {
            j["code"] = r.code;
            j["name"] = vkr_result_name(r.code);
            j["module_code"] = r.moduleCode;
            if (r.refusal.empty()) j["error"] = vkr_result_name(r.code);
        }
        j["message"] = r.message;
    }
    if (r.ok() || r.refusal == "READBACK_MISMATCH") j["levels"] = HexOf(r.levels);
    return j.dump();
}

// The reply for commands refused before Fleet::Write is reached. These are never given a library
// code.
std::string Refusal(const std::string &error, const std::string &message) {
    json j;
    j["ok"] = false;
    j["error"] = error;
    j["message"] = message;
    return j.dump();
}

}  // namespace

// Served modules are keyed by name. From here on the fleet calls this object's OnOnline, OnOffline
// and OnChange on module threads.
Gateway::Gateway(const Config &cfg, Fleet &fleet) : cfg_(cfg), site_(cfg.site), fleet_(fleet) {
    for (const auto &m : cfg.Served()) served_[m.name] = m;
    fleet_.AddListener(this);
}

Gateway::~Gateway() { Stop(); }

std::string Gateway::GatewayStatusTopic() const {
    return "velkor/" + site_ + "/gateway/" + cfg_.mqtt.clientId + "/status";
}

// The order matters: handlers, then subscriptions, then the session, then the fleet. A module that
// comes online already finds `mqtt_` set.
void Gateway::Start() {
    MqttClient::Handlers h;
    h.connected = [this] { OnConnected(); };
    h.message = [this](const Message &m) { OnMessage(m); };
    // Runs when the session stops. Every served module and the gateway itself are marked offline
    // with retained QoS 1 messages.
    h.stopping = [this] {
        std::vector<std::string> names;
        {
            // Names are copied under the lock, so no Publish happens while `mu_` is held.
            std::lock_guard<std::mutex> lock(mu_);
            for (const auto &[n, m] : served_) names.push_back(n);
        }
        for (const auto &n : names) mqtt_->Publish(Base(n) + "status", "offline", 1, true);
        mqtt_->Publish(GatewayStatusTopic(), "offline", 1, true);
    };
    mqtt_ = std::make_unique<MqttClient>(cfg_.mqtt, GatewayStatusTopic(), h);
    // Each '+' matches exactly one segment: any module, and any line for the first pattern.
    mqtt_->Subscribe("velkor/" + site_ + "/+/line/+/set");
    mqtt_->Subscribe("velkor/" + site_ + "/+/outputs/set");
    if (cfg_.discovery) mqtt_->Subscribe(cfg_.discoveryPrefix + "/status");
    mqtt_->Start();
    std::vector<ModuleConfig> mods;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &[n, m] : served_) mods.push_back(m);
    }
    // Starts, restarts or stops threads to match `mods`. Listener calls can begin at once.
    fleet_.Apply(mods);
    // Counts only outputs that safe mode will drive. Outputs that have a safe value and retain are
    // logged instead, because they keep their value.
    std::size_t outputsSafe = 0;
    for (const auto &m : mods)
        for (const auto &[line, oc] : m.outputs) {
            if (oc.safe && !oc.retain) ++outputsSafe;
            if (oc.safe && oc.retain)
                Log(Level::Info, "output " + std::to_string(line) + " keeps its last commanded value through a broker "
                                 "outage and at shutdown (retain: true)", {{"module", m.name}});
        }
    Log(Level::Info, "serving " + std::to_string(mods.size()) + " of " + std::to_string(cfg_.modules.size()) +
                         " module(s) of site " + site_ + (cfg_.shard.n > 1 ? " as shard " + std::to_string(cfg_.shard.k) + "/" + std::to_string(cfg_.shard.n) : "") +
                         "; " + std::to_string(outputsSafe) + " output(s) go to their safe value after " +
                         std::to_string(cfg_.safeAfter.count()) + " ms without the broker");
}

void Gateway::Stop() {
    // `stopped_` makes a second call return at once; before Start, `mqtt_` is null and nothing
    // happens.
    if (!mqtt_ || stopped_.exchange(true)) return;
    // Safe values first, while the modules still answer; then the last word.
    fleet_.StopAll(true, Millis(std::max<long long>(3000, 2 * cfg_.poll.count())));
    // The session object stays: a late module thread may still publish
    // (and is refused, the session being closed).
    mqtt_->Stop();
}

void Gateway::Tick() {
    if (!mqtt_) return;
    const bool down = !mqtt_->Connected() && mqtt_->DownSeconds() * 1000.0 >= double(cfg_.safeAfter.count());
    // The exchange makes each transition call SetSafeMode once, not on every tick.
    if (down && !safe_.exchange(true)) {
        Log(Level::Warning, "no broker for " + std::to_string(cfg_.safeAfter.count()) +
                                " ms: outputs with a safe value go to it");
        fleet_.SetSafeMode(true);
    } else if (!down && mqtt_->Connected() && safe_.exchange(false)) {
        Log(Level::Info, "broker back: outputs stay as they are until commanded");
        fleet_.SetSafeMode(false);
    }
}

// Only modules, shard, poll and safeAfter of the new configuration take effect here. The other
// fields are compared only to warn.
Fleet::Changes Gateway::Reload(const Config &cfg) {
    if (!(cfg.mqtt == cfg_.mqtt) || cfg.site != cfg_.site || cfg.http != cfg_.http ||
        cfg.discovery != cfg_.discovery || cfg.discoveryPrefix != cfg_.discoveryPrefix)
        Log(Level::Warning, "site, mqtt, http and discovery changes take effect at the next restart");
    std::vector<ModuleConfig> mods;
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::map<std::string, ModuleConfig> served;
        for (const auto &m : cfg.Served()) served[m.name] = m;
        for (const auto &[n, m] : served_)
            if (!served.count(n)) gone.push_back(n);
        // `served_` and `cfg_.modules` are replaced before Apply runs, because Apply stops modules
        // and OnOffline(code 0) reads both to tell a moved module from a deleted one.
        served_ = served;
        for (const auto &[n, m] : served_) mods.push_back(m);
        cfg_.poll = cfg.poll;
        cfg_.safeAfter = cfg.safeAfter;
        cfg_.modules = cfg.modules;
        cfg_.shard = cfg.shard;
    }
    // Runs outside `mu_`, because listener calls made from inside it lock `mu_` again.
    const auto ch = fleet_.Apply(mods);
    if (mqtt_ && mqtt_->Connected()) {
        for (const auto &n : ch.added) PublishDiscovery(n, false);
        for (const auto &n : ch.changed) PublishDiscovery(n, false);
        // Added modules have no good read yet, so their retained status starts as offline.
        for (const auto &n : ch.added) mqtt_->Publish(Base(n) + "status", "offline", 1, true);
    }
    return ch;
}

std::string Gateway::StateJson(const ModuleSnapshot &s) const {
    std::string high;
    for (int line = 0; line < VKR_LINE_COUNT; ++line)
        if (LineOf(s.levels, line)) high += (high.empty() ? "" : ",") + std::to_string(line);
    return "{\"levels\":\"" + HexOf(s.levels) + "\",\"outputs\":\"" + HexOf(s.outputs) + "\",\"directions\":\"" +
           HexOf(s.directions) + "\",\"high\":[" + high + "],\"ts\":" + std::to_string(s.lastGoodRead) + "}";
}

void Gateway::PublishModule(const ModuleSnapshot &s, bool allLines) {
    const std::string base = Base(s.name);
    // State and line topics use QoS 0 retained; status uses QoS 1 retained.
    mqtt_->Publish(base + "state", StateJson(s), 0, true);
    if (allLines)
        for (int line = 0; line < VKR_LINE_COUNT; ++line)
            mqtt_->Publish(base + "line/" + std::to_string(line), LineOf(s.levels, line) ? "1" : "0", 0, true);
    mqtt_->Publish(base + "status", s.online ? "online" : "offline", 1, true);
}

// One device per module with one component per line. Configured outputs become switches with a
// command topic, and every other line a binary sensor. All of them read the retained `line/N`
// topic.
void Gateway::PublishDiscovery(const std::string &module, bool remove) {
    if (!cfg_.discovery || !mqtt_) return;
    const std::string topic = cfg_.discoveryPrefix + "/device/" + ObjectId(site_, module) + "/config";
    if (remove) {
        // An empty retained payload clears the retained config at the broker, which removes the
        // device.
        mqtt_->Publish(topic, "", 1, true);
        return;
    }
    ModuleConfig mc;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = served_.find(module);
        // A module that a concurrent Reload has dropped gets no config.
        if (it == served_.end()) return;
        mc = it->second;
    }
    const std::string base = Base(module);
    const std::string id = ObjectId(site_, module);
    json d;
    d["device"] = {{"identifiers", json::array({id})},
                   {"name", module},
                   {"manufacturer", "Velkor"},
                   {"model", "digital I/O module"},
                   {"suggested_area", site_}};
    // The firmware version is added only once a status block has been parsed.
    if (auto s = fleet_.Snapshot(module); s && s->statusFields)
        d["device"]["sw_version"] = std::to_string(s->statusFields->firmwareMajor) + "." +
                                    std::to_string(s->statusFields->firmwareMinor);
    d["origin"] = {{"name", "velkor-gateway"}, {"sw_version", VELKOR_VERSION_STRING}};
    // With mode "all", entities count as available only while both the module's status and the
    // gateway's status are "online".
    d["availability"] = json::array({{{"topic", base + "status"}}, {{"topic", GatewayStatusTopic()}}});
    d["availability_mode"] = "all";
    d["qos"] = 1;
    json cmps = json::object();
    for (int line = 0; line < VKR_LINE_COUNT; ++line) {
        const std::string key = "line" + std::to_string(line);
        json c;
        const auto out = mc.outputs.find(line);
        if (out != mc.outputs.end()) {
            c["platform"] = "switch";
            c["name"] = out->second.name.empty() ? "Output " + std::to_string(line) : out->second.name;
            c["command_topic"] = base + "line/" + std::to_string(line) + "/set";
        } else {
            c["platform"] = "binary_sensor";
            auto in = mc.inputNames.find(line);
            c["name"] = in != mc.inputNames.end() ? in->second : "Line " + std::to_string(line);
        }
        c["unique_id"] = id + "_line" + std::to_string(line);
        c["state_topic"] = base + "line/" + std::to_string(line);
        c["payload_on"] = "1";
        c["payload_off"] = "0";
        cmps[key] = c;
    }
    d["components"] = cmps;
    mqtt_->Publish(topic, d.dump(), 1, true);
}

// Retained topics may be missing after a reconnect, so everything is published again. Modules
// without a good read are marked offline.
void Gateway::OnConnected() {
    mqtt_->Publish(GatewayStatusTopic(), "online", 1, true);
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &[n, m] : served_) names.push_back(n);
    }
    for (const auto &n : names) {
        PublishDiscovery(n, false);
        auto s = fleet_.Snapshot(n);
        if (s && s->online) PublishModule(*s, true);
        else mqtt_->Publish(Base(n) + "status", "offline", 1, true);
    }
}

// Called on the module's thread: this is the first good read since it connected.
void Gateway::OnOnline(const ModuleSnapshot &s) {
    if (!mqtt_) return;
    PublishModule(s, true);
}

void Gateway::OnOffline(const ModuleSnapshot &s, uint32_t code) {
    if (!mqtt_) return;
    // Code 0 means the fleet stopped the module itself.
    if (code == 0) {
        // No longer served here. Moved to another shard: its topics are the
        // new owner's now. Removed from the file: its retained topics and its
        // device go.
        bool stillServed, inFile;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stillServed = served_.count(s.name) > 0;
            inFile = std::any_of(cfg_.modules.begin(), cfg_.modules.end(),
                                 [&](const ModuleConfig &c) { return c.name == s.name; });
        }
        // Still served means Apply restarted it, and the topics stay. Listed but not served means
        // another shard owns it now.
        if (stillServed || inFile) return;
        mqtt_->Publish(Base(s.name) + "status", "offline", 1, true);
        PublishDiscovery(s.name, true);
        // Empty retained payloads clear the module's state and line topics.
        mqtt_->Publish(Base(s.name) + "state", "", 0, true);
        for (int line = 0; line < VKR_LINE_COUNT; ++line)
            mqtt_->Publish(Base(s.name) + "line/" + std::to_string(line), "", 0, true);
        return;
    }
    mqtt_->Publish(Base(s.name) + "status", "offline", 1, true);
}

void Gateway::OnChange(const ModuleSnapshot &s, const Lines &changed, const std::vector<Edge> &edges) {
    if (!mqtt_) return;
    const std::string base = Base(s.name);
    for (const auto &e : edges) {
        // For example {"line":5,"level":1,"edge":"rising","seq":42,"ts":...}. Events are QoS 1 and
        // not retained, so a late subscriber sees only new ones.
        const std::string ev = "{\"line\":" + std::to_string(e.line) + ",\"level\":" + std::to_string(e.level) +
                               ",\"edge\":\"" + (e.level ? "rising" : "falling") + "\",\"seq\":" +
                               std::to_string(e.seq) + ",\"ts\":" + std::to_string(e.ts) + "}";
        // A failed publish is counted, not retried. The event's seq then shows a gap to
        // subscribers.
        if (!mqtt_->Publish(base + "event", ev, 1, false)) ++eventsDropped_;
    }
    for (int line = 0; line < VKR_LINE_COUNT; ++line)
        if (LineOf(changed, line))
            mqtt_->Publish(base + "line/" + std::to_string(line), LineOf(s.levels, line) ? "1" : "0", 0, true);
    if (changed != Lines{}) mqtt_->Publish(base + "state", StateJson(s), 0, true);
}

// A request with a response topic gets its answer there, with its correlation data; otherwise the
// answer goes to `<topic>/result`.
void Gateway::Reply(const Message &m, const std::string &resultTopic, const std::string &payload) {
    if (!m.responseTopic.empty()) mqtt_->Publish(m.responseTopic, payload, 1, false, m.correlation);
    else mqtt_->Publish(resultTopic, payload, 1, false);
}

void Gateway::OnMessage(const Message &m) {
    // When the discovery consumer announces "online", every served module's config is published
    // again.
    if (cfg_.discovery && m.topic == cfg_.discoveryPrefix + "/status") {
        if (m.payload == "online") {
            Log(Level::Info, "Home Assistant is online: discovery published again");
            std::vector<std::string> names;
            {
                std::lock_guard<std::mutex> lock(mu_);
                for (const auto &[n, mc] : served_) names.push_back(n);
            }
            for (const auto &n : names) PublishDiscovery(n, false);
        }
        return;
    }
    // velkor/<site>/<module>/line/<N>/set or velkor/<site>/<module>/outputs/set
    const auto parts = SplitTopic(m.topic);
    // "velkor/s1/m1/line/3/set" splits into 6 parts, and "velkor/s1/m1/outputs/set" into 5.
    if (parts.size() < 5 || parts[0] != "velkor" || parts[1] != site_) return;
    const std::string &module = parts[2];
    const bool lineSet = parts.size() == 6 && parts[3] == "line" && parts[5] == "set";
    const bool outputsSet = parts.size() == 5 && parts[3] == "outputs" && parts[4] == "set";
    if (!lineSet && !outputsSet) return;
    ModuleConfig mc;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = served_.find(module);
        if (it == served_.end()) {
            // Another gateway's module (a shard), or none at all.
            const bool known = std::any_of(cfg_.modules.begin(), cfg_.modules.end(),
                                           [&](const ModuleConfig &c) { return c.name == module; });
            // A module listed in the file but not served belongs to another shard. It is ignored
            // silently, so only its owner replies.
            if (known) return;
            // Marks the name unknown. The refusal comes only after the retain check below.
            mc.name.clear();
        } else {
            mc = it->second;
        }
    }
    const std::string resultTopic = m.topic + "/result";
    if (m.retain) {
        // A retained command would be applied again at every reconnect.
        const uint64_t n = ++retainedIgnored_;
        // Logs the first ten, then every hundredth: the 11th to 99th are silent, the 100th and
        // 200th are logged.
        if (n <= 10 || n % 100 == 0)
            Log(Level::Warning, "ignored a retained command on " + m.topic +
                                    " (commands must not be retained; clear it with an empty retained message)",
                {{"module", module}});
        return;
    }
    if (mc.name.empty()) {
        ++badCommands_;
        Reply(m, resultTopic, Refusal("NO_SUCH_MODULE", "no module named '" + module + "' in site " + site_));
        return;
    }
    Lines mask{}, data{};
    if (lineSet) {
        char *end = nullptr;
        const long line = std::strtol(parts[4].c_str(), &end, 10);
        if (parts[4].empty() || *end || line < 0 || line >= VKR_LINE_COUNT) {
            ++badCommands_;
            Reply(m, resultTopic, Refusal("BAD_LINE", "'" + parts[4] + "' is not a line 0 to 47"));
            return;
        }
        const auto level = ParseLevel(m.payload);
        if (!level) {
            ++badCommands_;
            Reply(m, resultTopic,
                  Refusal("BAD_PAYLOAD", "'" + Escape(m.payload.substr(0, 64)) + "' is not 0, 1, on, off, true or false"));
            return;
        }
        if (!mc.outputs.count(int(line))) {
            ++badCommands_;
            Reply(m, resultTopic, Refusal("NOT_AN_OUTPUT", "line " + std::to_string(line) + " of " + module +
                                                               " is not configured as an output"));
            return;
        }
        SetLine(mask, int(line), true);
        SetLine(data, int(line), *level);
    } else {
        // {"mask": "180000000000", "data": "080000000000"} or {"lines": {"3": 1, "4": 0}}
        json j = json::parse(m.payload, nullptr, false);
        std::string why;
        if (j.is_discarded() || !j.is_object()) why = "the payload is not a JSON object";
        else if (j.contains("lines")) {
            // `j.size() != 1` refuses any other key next to "lines".
            if (!j["lines"].is_object() || j.size() != 1) why = "\"lines\" must be an object {\"3\": 1, \"4\": 0}, alone";
            else
                for (auto &[k, v] : j["lines"].items()) {
                    char *end = nullptr;
                    const long line = std::strtol(k.c_str(), &end, 10);
                    std::optional<bool> level;
                    if (v.is_boolean()) level = v.get<bool>();
                    else if (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1)) level = v.get<long long>() == 1;
                    else if (v.is_string()) level = ParseLevel(v.get<std::string>());
                    // A bad line or level sets `why`, and the break comes before SetLine, so an
                    // empty `level` is never dereferenced.
                    if (k.empty() || *end || line < 0 || line >= VKR_LINE_COUNT) why = "'" + k + "' is not a line 0 to 47";
                    else if (!level) why = "line " + k + ": the level must be 0, 1, true or false";
                    if (!why.empty()) break;
                    SetLine(mask, int(line), true);
                    SetLine(data, int(line), *level);
                }
        } else if (j.contains("mask") && j.contains("data") && j.size() == 2 && j["mask"].is_string() &&
                   j["data"].is_string()) {
            // Data bits outside the mask are passed on, but the write leaves lines outside the
            // mask untouched.
            auto mk = LinesFromHex(j["mask"].get<std::string>()), dt = LinesFromHex(j["data"].get<std::string>());
            if (!mk || !dt) why = "mask and data are 12 hex digits each, port 0 first (\"180000000000\")";
            else mask = *mk, data = *dt;
        } else {
            why = "expected {\"mask\": \"<12 hex digits>\", \"data\": \"<12 hex digits>\"} or {\"lines\": {\"3\": 1}}";
        }
        // An empty "lines" object, or an all-zero mask, ends here.
        if (why.empty() && mask == Lines{}) why = "the mask selects no line";
        if (why.empty())
            for (int line = 0; line < VKR_LINE_COUNT; ++line)
                if (LineOf(mask, line) && !mc.outputs.count(line)) {
                    why = "line " + std::to_string(line) + " of " + module + " is not configured as an output";
                    break;
                }
        if (!why.empty()) {
            ++badCommands_;
            // The refusal code depends on the message wording: only texts containing "not
            // configured" become NOT_AN_OUTPUT. Rewording them changes the code.
            Reply(m, resultTopic, Refusal(why.find("not configured") != std::string::npos ? "NOT_AN_OUTPUT" : "BAD_PAYLOAD", why));
            return;
        }
    }
    // The callback may run later on the module's thread, after `m` is gone, so the message it
    // replies to is copied.
    Message copy = m;
    fleet_.Write(module, mask, data, [this, copy, resultTopic, module](const WriteResult &r) {
        if (!r.ok()) Log(Level::Warning, "command on " + copy.topic + " failed: " + r.message, {{"module", module}});
        if (mqtt_) Reply(copy, resultTopic, ResultJson(r));
    });
}

// Health depends only on the broker connection. Offline modules are reported in the counts but do
// not make it fail.
std::string Gateway::Health(bool &ok) const {
    const bool mq = MqttConnected();
    const auto snaps = fleet_.Snapshots();
    const auto up = std::count_if(snaps.begin(), snaps.end(), [](const ModuleSnapshot &s) { return s.online; });
    ok = mq;
    json j;
    j["ok"] = ok;
    j["mqtt_connected"] = mq;
    j["modules"] = snaps.size();
    j["modules_up"] = up;
    return j.dump() + "\n";
}

std::string Gateway::Metrics() const {
    std::ostringstream o;
    auto snaps = fleet_.Snapshots();
    // Sorting by name keeps the order of series the same from one scrape to the next.
    std::sort(snaps.begin(), snaps.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    auto head = [&](const char *name, const char *type, const char *help) {
        o << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    };
    head("velkor_module_up", "gauge", "1 while the module answers (a good read since it connected)");
    for (const auto &s : snaps) o << "velkor_module_up{module=\"" << s.name << "\"} " << (s.online ? 1 : 0) << '\n';
    head("velkor_module_reads_total", "counter", "good reads of the module's inputs");
    for (const auto &s : snaps) o << "velkor_module_reads_total{module=\"" << s.name << "\"} " << s.counters.reads << '\n';
    head("velkor_module_errors_total", "counter", "failed calls to the module, by result code");
    // Only result codes that have occurred get a series.
    for (const auto &s : snaps)
        for (const auto &[code, n] : s.counters.errors)
            o << "velkor_module_errors_total{module=\"" << s.name << "\",code=\"" << code << "\",name=\""
              << vkr_result_name(code) << "\"} " << n << '\n';
    head("velkor_module_read_seconds", "histogram", "time of one read of the inputs");
    for (const auto &s : snaps) {
        // The stored counts are per bucket, and the output is cumulative. Counts [2,3,0,...] give
        // le 0.001 → 2 and le 0.0025 → 5.
        uint64_t cum = 0;
        for (std::size_t b = 0; b < kLatencyBuckets.size(); ++b) {
            cum += s.counters.latency[b];
            o << "velkor_module_read_seconds_bucket{module=\"" << s.name << "\",le=\"" << kLatencyBuckets[b] << "\"} "
              << cum << '\n';
        }
        // The last slot holds reads slower than the largest bucket. After it, `cum` is every read
        // timed, which is also `_count`.
        cum += s.counters.latency.back();
        o << "velkor_module_read_seconds_bucket{module=\"" << s.name << "\",le=\"+Inf\"} " << cum << '\n';
        o << "velkor_module_read_seconds_sum{module=\"" << s.name << "\"} " << s.counters.latencySum << '\n';
        o << "velkor_module_read_seconds_count{module=\"" << s.name << "\"} " << cum << '\n';
    }
    head("velkor_module_events_total", "counter", "edges seen on the module's lines");
    for (const auto &s : snaps) o << "velkor_module_events_total{module=\"" << s.name << "\"} " << s.counters.events << '\n';
    head("velkor_module_commands_total", "counter", "output commands, by outcome");
    for (const auto &s : snaps) {
        o << "velkor_module_commands_total{module=\"" << s.name << "\",result=\"ok\"} " << s.counters.commandsOk << '\n';
        o << "velkor_module_commands_total{module=\"" << s.name << "\",result=\"failed\"} " << s.counters.commandsFailed << '\n';
    }
    head("velkor_module_connects_total", "counter", "connections opened to the module");
    for (const auto &s : snaps) o << "velkor_module_connects_total{module=\"" << s.name << "\"} " << s.counters.connects << '\n';
    head("velkor_mqtt_connected", "gauge", "1 while the gateway has the broker");
    o << "velkor_mqtt_connected " << (MqttConnected() ? 1 : 0) << '\n';
    head("velkor_mqtt_reconnects_total", "counter", "sessions with the broker opened again after a loss");
    o << "velkor_mqtt_reconnects_total " << (mqtt_ ? mqtt_->Reconnects() : 0) << '\n';
    head("velkor_mqtt_queue_depth", "gauge", "messages handed to the MQTT session and not yet taken by the broker");
    o << "velkor_mqtt_queue_depth " << (mqtt_ ? mqtt_->QueueDepth() : 0) << '\n';
    head("velkor_mqtt_refused_total", "counter", "messages the broker refused (ACL)");
    o << "velkor_mqtt_refused_total " << (mqtt_ ? mqtt_->Refused() : 0) << '\n';
    head("velkor_commands_retained_ignored_total", "counter", "retained commands ignored");
    o << "velkor_commands_retained_ignored_total " << retainedIgnored_.load() << '\n';
    head("velkor_commands_refused_total", "counter", "malformed commands and commands for lines that are not outputs");
    o << "velkor_commands_refused_total " << badCommands_.load() << '\n';
    head("velkor_events_dropped_total", "counter", "edges not published because the broker was away");
    o << "velkor_events_dropped_total " << eventsDropped_.load() << '\n';
    head("velkor_safe_mode", "gauge", "1 while outputs are held at their safe values for want of the broker");
    // Shows Tick's view of the broker, not each module's.
    o << "velkor_safe_mode " << (safe_ ? 1 : 0) << '\n';
    return o.str();
}

}  // namespace velkor::gateway
