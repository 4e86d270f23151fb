/*
 * Reads the gateway's YAML configuration into a Config and collects every problem with its file
 * line, instead of stopping at the first one. Reader wraps the typed reads (Text, Int, Bool,
 * Duration) and the key check. Each of these records a Problem and returns nullopt or false, so
 * parsing carries on. ParseConfig walks the top-level sections; profiles are read into Partial
 * before modules. Each module lays its own keys over its `use:` profile, then over the file-wide
 * defaults. Problems are sorted by line and, when there are any, returned instead of the Config.
 */
#include "config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <yaml-cpp/yaml.h>

namespace velkor::gateway {

namespace {

// Names that become one topic level: no '/', '+', '#', spaces or control
// characters, and nothing a shell or a Home Assistant id would trip on.
bool TopicSafe(const std::string &s) {
    // A name is at most 64 characters long and never empty.
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

int LineOf(const YAML::Node &n) { return n.Mark().is_null() ? 0 : n.Mark().line + 1; }

// Collects problems as it reads; none of its methods throw on a bad value.
class Reader {
public:
    std::vector<Problem> problems;
    void Add(const YAML::Node &at, std::string msg) { problems.push_back({LineOf(at), std::move(msg)}); }
    void Add(int line, std::string msg) { problems.push_back({line, std::move(msg)}); }

    // The keys of a map, each checked against the allowed ones and given once.
    bool Keys(const YAML::Node &map, const std::string &what, const std::set<std::string> &allowed) {
        // Returns false only when the node is not a map. Unknown or repeated keys are recorded but
        // still return true, so the caller goes on reading the keys it knows.
        if (!map.IsMap()) {
            Add(map, what + " must be a map (key: value)");
            return false;
        }
        std::set<std::string> seen;
        for (auto it = map.begin(); it != map.end(); ++it) {
            const std::string key = it->first.Scalar();
            if (!seen.insert(key).second) Add(it->first, what + ": key '" + key + "' given twice");
            if (!allowed.count(key)) {
                std::string list;
                for (const auto &a : allowed) list += (list.empty() ? "" : ", ") + a;
                // `password` gets its own message pointing to password_file, instead of the list
                // of known keys.
                if (key == "password")
                    Add(it->first, what + ": no password in the configuration file; put it in a file of its own "
                                          "and name it with password_file");
                else
                    Add(it->first, what + ": unknown key '" + key + "' (known: " + list + ")");
            }
        }
        return true;
    }

    std::optional<std::string> Text(const YAML::Node &n, const std::string &what) {
        // A list or a map where one value belongs is refused.
        if (!n.IsScalar()) {
            Add(n, what + " must be a single value");
            return std::nullopt;
        }
        return n.Scalar();
    }

    std::optional<long long> Int(const YAML::Node &n, const std::string &what, long long lo, long long hi) {
        auto t = Text(n, what);
        if (!t) return std::nullopt;
        char *end = nullptr;
        // errno is cleared first so a value left from an earlier call cannot refuse this number.
        // Overflow sets ERANGE.
        errno = 0;
        const long long v = std::strtoll(t->c_str(), &end, 10);
        // Refused when empty, with trailing text ("12x" stops at 'x'), on overflow, or outside
        // lo..hi.
        if (t->empty() || *end || errno || v < lo || v > hi) {
            Add(n, what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                       ", not '" + *t + "'");
            return std::nullopt;
        }
        return v;
    }

    std::optional<bool> Bool(const YAML::Node &n, const std::string &what) {
        auto t = Text(n, what);
        if (!t) return std::nullopt;
        // Only these lowercase words are accepted; "True" is refused.
        if (*t == "true" || *t == "yes" || *t == "on") return true;
        if (*t == "false" || *t == "no" || *t == "off") return false;
        Add(n, what + " must be true or false, not '" + *t + "'");
        return std::nullopt;
    }

    std::optional<Millis> Duration(const YAML::Node &n, const std::string &what, Millis lo, Millis hi) {
        auto t = Text(n, what);
        if (!t) return std::nullopt;
        std::string why;
        auto d = ParseDuration(*t, why);
        if (!d) {
            Add(n, what + ": " + why);
            return std::nullopt;
        }
        // The range is checked after parsing, so the bounds apply to the value in milliseconds
        // whatever unit was written.
        if (*d < lo || *d > hi) {
            Add(n, what + " must be from " + std::to_string(lo.count()) + "ms to " + std::to_string(hi.count()) +
                       "ms, not " + *t);
            return std::nullopt;
        }
        return d;
    }
};

// The sets of allowed keys that Keys checks each map against; its message lists them in set order.
const std::set<std::string> kTopKeys = {"site", "mqtt", "poll", "timeout", "safe_after", "discovery",
                                        "discovery_prefix", "http", "shard", "profiles", "modules", "modbus"};
const std::set<std::string> kModbusKeys = {"listen", "allow_remote", "allowed_clients", "max_clients",
                                           "idle_timeout"};
const std::set<std::string> kMqttKeys = {"host", "port", "username", "password_file", "tls", "keepalive",
                                         "client_id"};
const std::set<std::string> kTlsKeys = {"ca", "cert", "key", "insecure"};
// Keys a module and a profile share; a module adds name, host, port_index, use.
const std::set<std::string> kProfileKeys = {"poll", "timeout", "configure", "outputs", "inputs", "host",
                                            "port_index", "modbus_config_writes"};
const std::set<std::string> kModuleExtraKeys = {"name", "use", "modbus_unit"};
const std::set<std::string> kOutputKeys = {"safe", "retain", "name"};
const std::set<std::string> kInputKeys = {"name"};

// What a module or profile map says; unset fields are taken from elsewhere.
struct Partial {
    std::optional<Millis> poll, timeout;
    std::optional<bool> configure, modbusConfigWrites;
    std::optional<std::string> host;
    std::optional<int> portIndex;
    std::map<int, OutputConfig> outputs;
    std::map<int, std::string> inputNames;
};

// The key text must be a line number from 0 to VKR_LINE_COUNT - 1.
std::optional<int> LineKey(Reader &r, const YAML::Node &key, const std::string &what) {
    auto v = r.Int(key, what + " line", 0, VKR_LINE_COUNT - 1);
    if (!v) return std::nullopt;
    return static_cast<int>(*v);
}

void ReadModuleKeys(Reader &r, const YAML::Node &m, const std::string &what, Partial &p) {
    // A refused value assigns nullopt, so the field counts as unset and falls back later. Poll
    // runs from 10ms to 1h, timeout from 10ms to 10min.
    if (auto n = m["poll"]) p.poll = r.Duration(n, what + " poll", Millis(10), Millis(3600000));
    if (auto n = m["timeout"]) p.timeout = r.Duration(n, what + " timeout", Millis(10), Millis(600000));
    if (auto n = m["configure"]) p.configure = r.Bool(n, what + " configure");
    if (auto n = m["modbus_config_writes"]) p.modbusConfigWrites = r.Bool(n, what + " modbus_config_writes");
    if (auto n = m["host"]) {
        if (auto t = r.Text(n, what + " host")) {
            // A host is only checked for being empty or containing blanks; it is not parsed as an
            // address.
            if (t->empty() || t->find_first_of(" \t") != std::string::npos)
                r.Add(n, what + " host must be an IPv4 address or a host name, not '" + *t + "'");
            else
                p.host = *t;
        }
    }
    if (auto n = m["port_index"]) {
        if (auto v = r.Int(n, what + " port_index", 0, VKR_PORT_INDEX_COUNT - 1)) p.portIndex = int(*v);
    }
    if (auto outs = m["outputs"]) {
        if (outs.IsMap()) {
            std::set<int> seen;
            for (auto it = outs.begin(); it != outs.end(); ++it) {
                auto line = LineKey(r, it->first, what + " outputs:");
                if (!line) continue;
                if (!seen.insert(*line).second) r.Add(it->first, what + " outputs: line " + std::to_string(*line) + " given twice");
                OutputConfig oc;
                const YAML::Node v = it->second;  // a copy: the iterator hands out a temporary
                // `3:` with no value selects the line with default settings.
                if (v.IsNull()) {
                    p.outputs[*line] = oc;
                    continue;
                }
                // A value that is not a map drops the line entirely.
                if (!r.Keys(v, what + " output " + std::to_string(*line), kOutputKeys)) continue;
                if (auto s = v["safe"]) {
                    if (auto sv = r.Int(s, what + " output " + std::to_string(*line) + " safe", 0, 1)) oc.safe = int(*sv);
                }
                if (auto s = v["retain"]) {
                    if (auto b = r.Bool(s, what + " output " + std::to_string(*line) + " retain")) oc.retain = *b;
                }
                if (auto s = v["name"]) {
                    if (auto t = r.Text(s, what + " output name")) oc.name = *t;
                }
                if (oc.retain && !oc.safe)
                    r.Add(v, what + " output " + std::to_string(*line) +
                                 ": retain: true keeps the output instead of its safe value, so it needs safe:");
                p.outputs[*line] = oc;
            }
        } else if (outs.IsSequence()) {
            // The list form gives each line default settings; a repeated number is not reported
            // here.
            for (const auto &e : outs) {
                if (auto line = LineKey(r, e, what + " outputs:")) p.outputs[*line] = OutputConfig{};
            }
        } else {
            r.Add(outs, what + " outputs must be a map of line numbers ({3: {safe: 0}}) or a list ([3, 4])");
        }
    }
    if (auto ins = m["inputs"]) {
        if (!ins.IsMap()) {
            r.Add(ins, what + " inputs must be a map of line numbers ({5: {name: Door}})");
        } else {
            for (auto it = ins.begin(); it != ins.end(); ++it) {
                auto line = LineKey(r, it->first, what + " inputs:");
                // A line whose value is not a map (`5:` alone) is reported and skipped.
                if (!line || !r.Keys(it->second, what + " input " + std::to_string(*line), kInputKeys)) continue;
                if (auto s = it->second["name"]) {
                    if (auto t = r.Text(s, what + " input name")) p.inputNames[*line] = *t;
                }
            }
        }
    }
}

std::string HostName() {
    // The last byte stays zero, so the name is terminated even if gethostname truncates it.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "host";
    std::string h(buf);
    // Only the first label is kept, and characters other than letters, digits and '-' become '_'.
    // Example: "gw-2.lan" becomes "gw-2".
    h = h.substr(0, h.find('.'));
    for (char &c : h)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    return h;
}

std::string Resolve(const std::string &base, const std::string &path) {
    // Empty and absolute paths pass unchanged. Example: base "conf" with "ca.pem" gives
    // "conf/ca.pem".
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    return base + "/" + path;
}

}  // namespace

std::array<uint8_t, VKR_PORT_COUNT> ModuleConfig::OutputMask() const {
    std::array<uint8_t, VKR_PORT_COUNT> m{};
    for (const auto &[line, oc] : outputs) m[line / 8] |= uint8_t(1u << (line % 8));
    return m;
}

bool ModuleConfig::SameAs(const ModuleConfig &o) const {
    // line, modbusUnit and modbusConfigWrites are not part of this comparison.
    return name == o.name && host == o.host && portIndex == o.portIndex && poll == o.poll &&
           timeout == o.timeout && configure == o.configure && outputs == o.outputs && inputNames == o.inputNames;
}

bool MqttConfig::operator==(const MqttConfig &o) const {
    // TLS settings are equal when both are absent, or when both are present with the same four
    // fields.
    const bool sameTls = tls.has_value() == o.tls.has_value() &&
                         (!tls || (tls->ca == o.tls->ca && tls->cert == o.tls->cert && tls->key == o.tls->key &&
                                   tls->insecure == o.tls->insecure));
    return host == o.host && port == o.port && username == o.username && passwordFile == o.passwordFile &&
           password == o.password && sameTls && keepalive == o.keepalive && clientId == o.clientId;
}

uint32_t NameHash(const std::string &name) {
    // Each byte is xor-ed into the hash, then the hash is multiplied, wrapping at 32 bits. The
    // same name always gives the same value on every gateway.
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

bool Shard::Owns(const std::string &moduleName) const {
    // K is 1-based, so shard K owns the names whose hash mod N is K-1. For a fixed N, each name
    // belongs to exactly one of the shards 1..N. With N of 1 or less, every module is owned.
    return n <= 1 || NameHash(moduleName) % uint32_t(n) == uint32_t(k - 1);
}

std::optional<Shard> ParseShard(const std::string &text, std::string &why) {
    // The text is split at the first '/'; both parts must be whole decimal numbers. "2/3/4" is
    // refused because the second part stops at '/'. "3/2" is refused because K > N.
    const auto slash = text.find('/');
    char *end = nullptr;
    if (slash == std::string::npos) {
        why = "a shard is K/N, for example 2/3 (the second of three gateways), not '" + text + "'";
        return std::nullopt;
    }
    const std::string ks = text.substr(0, slash), ns = text.substr(slash + 1);
    const long k = std::strtol(ks.c_str(), &end, 10);
    const bool kOk = !ks.empty() && !*end;
    const long n = std::strtol(ns.c_str(), &end, 10);
    const bool nOk = !ns.empty() && !*end;
    if (!kOk || !nOk || n < 1 || n > 4096 || k < 1 || k > n) {
        why = "a shard is K/N with 1 <= K <= N <= 4096, not '" + text + "'";
        return std::nullopt;
    }
    return Shard{int(k), int(n)};
}

std::optional<Millis> ParseDuration(const std::string &text, std::string &why) {
    std::size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    const std::string num = text.substr(0, i), unit = text.substr(i);
    char *end = nullptr;
    // Example: "1.2.3" stops at the second '.', so *end is not empty and the text is refused.
    const double v = std::strtod(num.c_str(), &end);
    if (num.empty() || *end || !std::isfinite(v)) {
        why = "'" + text + "' is not a duration (write 100ms, 2s or 1m)";
        return std::nullopt;
    }
    double ms;
    // Example: "1.5s" gives 1500ms and "2min" gives 120000ms.
    if (unit == "ms") ms = v;
    else if (unit == "s") ms = v * 1000;
    else if (unit == "m" || unit == "min") ms = v * 60000;
    else if (unit.empty()) {
        why = "'" + text + "' has no unit (write " + text + "ms or " + text + "s)";
        return std::nullopt;
    } else {
        why = "'" + text + "': unknown unit '" + unit + "' (ms, s or m)";
        return std::nullopt;
    }
    // Values over 1e9 ms are refused before llround, so the conversion to long long cannot
    // overflow.
    if (ms > 1e9) {
        why = "'" + text + "' is too long";
        return std::nullopt;
    }
    // Rounds to the nearest millisecond, so "0.4ms" becomes 0.
    return Millis(static_cast<long long>(std::llround(ms)));
}

std::vector<ModuleConfig> Config::Served() const {
    std::vector<ModuleConfig> out;
    // Keeps copies of only the modules this gateway's shard owns.
    for (const auto &m : modules)
        if (shard.Owns(m.name)) out.push_back(m);
    return out;
}

LoadResult LoadConfig(const std::string &path, const std::string &shardOverride) {
    std::ifstream in(path, std::ios::binary);
    // errno here is the error left by the failed open.
    if (!in) return {std::nullopt, {{0, "cannot read " + path + ": " + std::strerror(errno)}}};
    std::stringstream ss;
    ss << in.rdbuf();
    std::string base;
    // Relative paths in the file resolve against the file's directory, or against "." for a bare
    // file name.
    if (auto slash = path.rfind('/'); slash != std::string::npos) base = path.substr(0, slash);
    else base = ".";
    return ParseConfig(ss.str(), path, base, shardOverride);
}

LoadResult ParseConfig(const std::string &text, const std::string &name, const std::string &base,
                       const std::string &shardOverride) {
    Reader r;
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception &e) {
        // A syntax error ends parsing with that one problem.
        return {std::nullopt, {{e.mark.is_null() ? 0 : e.mark.line + 1, "not YAML: " + e.msg}}};
    }
    Config c;
    c.file = name;
    if (!root.IsDefined() || root.IsNull()) return {std::nullopt, {{0, "the file is empty"}}};
    // A root that is not a map stops at once, because no section can be read from it.
    if (!r.Keys(root, "the file", kTopKeys)) return {std::nullopt, r.problems};

    if (auto n = root["site"]) {
        if (auto t = r.Text(n, "site")) {
            if (!TopicSafe(*t)) r.Add(n, "site '" + *t + "' must be 1 to 64 letters, digits, '-', '_' or '.'");
            // An unsafe site is reported but still stored, so later messages and the client id can
            // use it.
            c.site = *t;
        }
    } else {
        r.Add(0, "site: is missing (it names the plant in every topic: velkor/<site>/...)");
    }

    // mqtt
    if (auto m = root["mqtt"]) {
        if (r.Keys(m, "mqtt", kMqttKeys)) {
            if (auto n = m["host"]) {
                if (auto t = r.Text(n, "mqtt host")) c.mqtt.host = *t;
            }
            if (auto n = m["tls"]) {
                if (r.Keys(n, "mqtt tls", kTlsKeys)) {
                    TlsConfig t;
                    // A refused value becomes "" and then triggers the "needs ca" message or goes
                    // unchecked.
                    if (auto v = n["ca"]) t.ca = Resolve(base, r.Text(v, "mqtt tls ca").value_or(""));
                    if (auto v = n["cert"]) t.cert = Resolve(base, r.Text(v, "mqtt tls cert").value_or(""));
                    if (auto v = n["key"]) t.key = Resolve(base, r.Text(v, "mqtt tls key").value_or(""));
                    if (auto v = n["insecure"]) t.insecure = r.Bool(v, "mqtt tls insecure").value_or(false);
                    if (t.ca.empty()) r.Add(n, "mqtt tls needs ca: (the certificate authority that signed the broker's certificate)");
                    if (t.cert.empty() != t.key.empty()) r.Add(n, "mqtt tls: cert and key go together");
                    for (const auto *f : {&t.ca, &t.cert, &t.key}) {
                        // access checks that the file can be read when the configuration is
                        // loaded.
                        if (!f->empty() && access(f->c_str(), R_OK) != 0)
                            r.Add(n, "mqtt tls: cannot read " + *f + ": " + std::strerror(errno));
                    }
                    c.mqtt.tls = t;
                    // TLS switches the default port to 8883. `port:` is read after this, so an
                    // explicit port still wins.
                    c.mqtt.port = 8883;
                }
            }
            if (auto n = m["port"]) {
                if (auto v = r.Int(n, "mqtt port", 1, 65535)) c.mqtt.port = int(*v);
            }
            if (auto n = m["username"]) c.mqtt.username = r.Text(n, "mqtt username").value_or("");
            if (auto n = m["password_file"]) {
                if (auto t = r.Text(n, "mqtt password_file")) {
                    c.mqtt.passwordFile = Resolve(base, *t);
                    std::ifstream pf(c.mqtt.passwordFile, std::ios::binary);
                    if (!pf) {
                        r.Add(n, "mqtt password_file: cannot read " + c.mqtt.passwordFile + ": " + std::strerror(errno));
                    } else {
                        std::string pw((std::istreambuf_iterator<char>(pf)), std::istreambuf_iterator<char>());
                        while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
                        if (pw.empty()) r.Add(n, "mqtt password_file: " + c.mqtt.passwordFile + " is empty");
                        c.mqtt.password = pw;
                    }
                    if (!m["username"]) r.Add(n, "mqtt password_file needs username:");
                }
            }
            if (auto n = m["keepalive"]) {
                if (auto d = r.Duration(n, "mqtt keepalive", Millis(5000), Millis(65535000)))
                    c.mqtt.keepalive = std::chrono::duration_cast<std::chrono::seconds>(*d);
            }
            if (auto n = m["client_id"]) {
                if (auto t = r.Text(n, "mqtt client_id")) {
                    if (!TopicSafe(*t)) r.Add(n, "mqtt client_id '" + *t + "' must be 1 to 64 letters, digits, '-', '_' or '.'");
                    c.mqtt.clientId = *t;
                }
            }
        }
    } else {
        r.Add(0, "mqtt: is missing (the broker: mqtt: {host: 127.0.0.1, port: 1883})");
    }

    // A refused value keeps the built-in default.
    if (auto n = root["poll"]) c.poll = r.Duration(n, "poll", Millis(10), Millis(3600000)).value_or(c.poll);
    std::optional<Millis> topTimeout;
    // Kept apart from Config and used only as the fallback for module timeouts.
    if (auto n = root["timeout"]) topTimeout = r.Duration(n, "timeout", Millis(10), Millis(600000));
    if (auto n = root["safe_after"]) c.safeAfter = r.Duration(n, "safe_after", Millis(0), Millis(86400000)).value_or(c.safeAfter);
    // A refused value turns discovery on.
    if (auto n = root["discovery"]) c.discovery = r.Bool(n, "discovery").value_or(true);
    if (auto n = root["discovery_prefix"]) {
        if (auto t = r.Text(n, "discovery_prefix")) {
            if (!TopicSafe(*t)) r.Add(n, "discovery_prefix must be one topic level");
            c.discoveryPrefix = *t;
        }
    }
    if (auto n = root["http"]) {
        if (auto t = r.Text(n, "http")) {
            const auto colon = t->rfind(':');
            char *end = nullptr;
            const long port = colon == std::string::npos ? -1 : std::strtol(t->c_str() + colon + 1, &end, 10);
            if (colon == std::string::npos || colon == 0 || *end || port < 0 || port > 65535)
                r.Add(n, "http must be ADDRESS:PORT, for example 127.0.0.1:9108, not '" + *t + "'");
            c.http = *t;
        }
    }
    if (auto m = root["modbus"]) {
        modbus::Options o;
        // The `modbus` key alone turns the Modbus server on. A value that is neither null nor a
        // map leaves it off, with a problem recorded.
        if (m.IsNull()) {
            c.modbus = o;  // `modbus:` alone: every default
        } else if (r.Keys(m, "modbus", kModbusKeys)) {
            std::string why;
            if (auto n = m["listen"]) {
                if (auto t = r.Text(n, "modbus listen"); t && !modbus::ParseListen(*t, o.host, o.port, why))
                    r.Add(n, "modbus " + why);
            }
            if (auto n = m["allow_remote"]) o.allow_remote = r.Bool(n, "modbus allow_remote").value_or(false);
            if (auto n = m["allowed_clients"]) {
                if (!n.IsSequence()) {
                    r.Add(n, "modbus allowed_clients must be a list of networks ([10.1.0.0/16, 192.168.5.20])");
                } else {
                    for (const auto &e : n) {
                        modbus::Network net;
                        if (auto t = r.Text(e, "modbus allowed_clients entry")) {
                            if (modbus::ParseNetwork(*t, net, why)) o.allowed.push_back(net);
                            else r.Add(e, "modbus allowed_clients: " + why);
                        }
                    }
                }
            }
            if (auto n = m["max_clients"]) o.max_clients = int(r.Int(n, "modbus max_clients", 1, 4096).value_or(o.max_clients));
            if (auto n = m["idle_timeout"]) {
                if (auto d = r.Duration(n, "modbus idle_timeout", Millis(1000), Millis(86400000)))
                    o.idle_timeout = std::chrono::duration_cast<std::chrono::seconds>(*d);
            }
            // CheckOptions checks the options as a whole; its problems are reported at the modbus
            // node's line.
            for (const auto &problem : modbus::CheckOptions(o)) r.Add(m, "modbus: " + problem);
            c.modbus = o;
        }
    }

    std::string shardText;
    int shardLine = 0;
    if (auto n = root["shard"]) {
        shardText = r.Text(n, "shard").value_or("");
        shardLine = LineOf(n);
    }
    if (!shardOverride.empty()) shardText = shardOverride, shardLine = 0;
    if (!shardText.empty()) {
        std::string why;
        if (auto s = ParseShard(shardText, why)) c.shard = *s;
        else r.Add(shardLine, (shardLine ? "shard: " : "--shard: ") + why);
    }

    // profiles
    std::map<std::string, Partial> profiles;
    if (auto ps = root["profiles"]) {
        if (!ps.IsMap()) {
            r.Add(ps, "profiles must be a map of names ({valve-block: {poll: 50ms, outputs: [0, 1]}})");
        } else {
            for (auto it = ps.begin(); it != ps.end(); ++it) {
                const std::string pname = it->first.Scalar();
                Partial p;
                // A profile with bad keys is still stored, empty, so a module's `use:` finds it
                // and adds no second error.
                if (r.Keys(it->second, "profile " + pname, kProfileKeys))
                    ReadModuleKeys(r, it->second, "profile " + pname + ":", p);
                profiles[pname] = p;
            }
        }
    }

    // modules
    std::set<std::string> names;
    // Maps (host, port_index) to a module name, so two modules cannot claim the same address.
    std::map<std::pair<std::string, int>, std::string> places;
    if (auto ms = root["modules"]) {
        if (!ms.IsSequence()) r.Add(ms, "modules must be a list (- {name: press-1, host: 10.0.0.5, port_index: 0})");
        else {
            std::set<std::string> moduleKeys = kProfileKeys;
            moduleKeys.insert(kModuleExtraKeys.begin(), kModuleExtraKeys.end());
            for (const auto &m : ms) {
                ModuleConfig mc;
                mc.line = LineOf(m);
                std::string label = "module at line " + std::to_string(mc.line);
                // A module that is not a map is skipped and never added.
                if (!r.Keys(m, label, moduleKeys)) continue;
                if (auto n = m["name"]) {
                    if (auto t = r.Text(n, "module name")) {
                        mc.name = *t;
                        label = "module " + *t;
                        if (!TopicSafe(*t))
                            r.Add(n, "module name '" + *t + "' must be 1 to 64 letters, digits, '-', '_' or '.'");
                        else if (!names.insert(*t).second)
                            r.Add(n, "module name '" + *t + "' is used twice (each module needs a name of its own)");
                        // "gateway" is refused even when the name is otherwise valid.
                        if (*t == "gateway") r.Add(n, "module name 'gateway' is taken by the gateway's own topics");
                    }
                } else {
                    r.Add(m, label + ": name: is missing");
                }
                Partial own, merged;
                if (auto u = m["use"]) {
                    const std::string pname = r.Text(u, label + " use").value_or("");
                    // The profile is copied first; the module's own keys below replace its fields
                    // one by one.
                    if (auto p = profiles.find(pname); p != profiles.end()) merged = p->second;
                    else if (!pname.empty()) r.Add(u, label + ": no profile named '" + pname + "'");
                }
                ReadModuleKeys(r, m, label, own);
                // The default unit is the module's 1-based place among the modules added so far;
                // skipped entries do not count. A refused modbus_unit becomes 0.
                mc.modbusUnit = int(c.modules.size()) + 1;
                if (auto n = m["modbus_unit"]) mc.modbusUnit = int(r.Int(n, label + " modbus_unit", 1, 247).value_or(0));
                if (own.modbusConfigWrites) merged.modbusConfigWrites = own.modbusConfigWrites;
                mc.modbusConfigWrites = merged.modbusConfigWrites.value_or(false);
                if (own.poll) merged.poll = own.poll;
                if (own.timeout) merged.timeout = own.timeout;
                if (own.configure) merged.configure = own.configure;
                if (own.host) merged.host = own.host;
                if (own.portIndex) merged.portIndex = own.portIndex;
                for (auto &[line, oc] : own.outputs) merged.outputs[line] = oc;
                for (auto &[line, nm] : own.inputNames) merged.inputNames[line] = nm;

                mc.poll = merged.poll.value_or(c.poll);
                // The timeout falls back from the module or profile, to the top-level timeout, to
                // VKR_DEFAULT_TIMEOUT_MS.
                mc.timeout = merged.timeout.value_or(topTimeout.value_or(Millis(VKR_DEFAULT_TIMEOUT_MS)));
                mc.configure = merged.configure.value_or(true);
                mc.outputs = merged.outputs;
                mc.inputNames = merged.inputNames;
                for (const auto &[line, nm] : mc.inputNames)
                    if (mc.outputs.count(line))
                        r.Add(m, label + ": line " + std::to_string(line) + " is named both as an input and an output");
                // The address check below runs only for modules that have a host; port_index
                // defaults to 0.
                if (!merged.host) r.Add(m, label + ": host: is missing");
                else mc.host = *merged.host;
                mc.portIndex = merged.portIndex.value_or(0);
                if (merged.host) {
                    auto key = std::make_pair(mc.host, mc.portIndex);
                    if (auto p = places.find(key); p != places.end())
                        r.Add(m, label + ": " + mc.host + " port_index " + std::to_string(mc.portIndex) +
                                     " is already module " + p->second + " (one module, one owner)");
                    else places[key] = mc.name;
                }
                c.modules.push_back(std::move(mc));
            }
        }
    } else {
        r.Add(0, "modules: is missing (the list of modules to serve)");
    }

    // Unit ids are checked over all modules, not just the served ones, so every shard sees the
    // same ids.
    if (c.modbus) {
        // Unit ids name modules to Modbus clients: one module each, whatever
        // the shard (a gateway answers only for the modules it serves).
        std::map<int, const ModuleConfig *> units;
        for (const auto &mc : c.modules) {
            if (mc.modbusUnit == 0) continue;  // refused above
            // Only a default taken from the module's place can exceed 247, because modbus_unit: is
            // bounded to 1..247.
            if (mc.modbusUnit > 247)
                r.Add(mc.line, "module " + mc.name + ": its place in the file (" + std::to_string(mc.modbusUnit) +
                                   ") is no Modbus unit id (1 to 247): give it modbus_unit:");
            else if (auto u = units.find(mc.modbusUnit); u != units.end())
                r.Add(mc.line, "module " + mc.name + ": Modbus unit " + std::to_string(mc.modbusUnit) +
                                   " is already module " + u->second->name + " (set modbus_unit: on one of them)");
            else
                units[mc.modbusUnit] = &mc;
        }
    }

    if (c.mqtt.clientId.empty()) {
        // Example: site "plant1" on host "gw", shard 2/3, gives "velkor-plant1-gw-2of3".
        c.mqtt.clientId = "velkor-" + c.site + "-" + HostName();
        if (c.shard.n > 1) c.mqtt.clientId += "-" + std::to_string(c.shard.k) + "of" + std::to_string(c.shard.n);
    }

    // A stable sort keeps problems on the same line in the order found; line-0 problems come
    // first.
    std::stable_sort(r.problems.begin(), r.problems.end(),
                     [](const Problem &a, const Problem &b) { return a.line < b.line; });
    // Any problem at all means no Config is returned.
    if (!r.problems.empty()) return {std::nullopt, r.problems};
    return {std::move(c), {}};
}

}  // namespace velkor::gateway
