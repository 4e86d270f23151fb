#include "control.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "json_dump.h"
#include "simulator.h"
#include "text.h"
#include "velkor_protocol.h"

namespace velkor::sim {

using nlohmann::json;

const char *const kControlHelp =
    "commands: set input LINE on|off [module K] | pulse input LINE [MS] [module K] | set port P VALUE [module K] | "
    "pattern static|walk|count|toggle [PERIOD_MS] [module K] | fault SPEC | faults [module K] | "
    "faults remove ID | faults clear [module K] | reset [module K] | show [module K] | connections [module K] | "
    "json on|off | json LINE | help";

namespace {

uint32_t Num(const std::string &s, uint32_t max, const char *what) {
    const auto v = ParseNumber(s);
    if (!v || *v > max) throw std::invalid_argument(fmt::format("{} must be 0 to {}, not '{}'", what, max, s));
    return *v;
}

bool Level(const std::string &s) {
    std::string w = s;
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // The client's words too: velkor write takes active/inactive.
    if (w == "1" || w == "on" || w == "high" || w == "active") return true;
    if (w == "0" || w == "off" || w == "low" || w == "inactive") return false;
    throw std::invalid_argument("level must be on/off, 1/0, high/low or active/inactive, not '" + s + "'");
}

std::string Hex(const std::array<uint8_t, kPortCount> &a) {
    return HexBytes(std::string_view(reinterpret_cast<const char *>(a.data()), a.size()), false);
}

json Bytes6(const std::array<uint8_t, kPortCount> &a) { return json(std::vector<int>(a.begin(), a.end())); }

// One module's state: the text line of "show" and its JSON object.
std::string ShowText(int i, const Snapshot &s) {
    return fmt::format(
        "module {} port {}: direction {} | outputs {} | inputs {} | levels {} | latched {} | latch-enable {:02x} | "
        "pattern {} {}ms | ip {} subnet {} gateway {} | requests {} errors {} uploads {} connections {}",
        i, kBasePort + i, Hex(s.direction), Hex(s.outputs), Hex(s.pattern), Hex(s.levels), Hex(s.latched),
        s.latchEnable, PatternName(s.mode), s.periodMs, Dotted(s.ip), Dotted(s.subnet), Dotted(s.gateway),
        s.requests, s.errors, s.uploads, s.connections);
}

json ShowJson(int i, const Snapshot &s) {
    return json{{"module", i},
                {"port", kBasePort + i},
                {"direction", Bytes6(s.direction)},
                {"outputs", Bytes6(s.outputs)},
                {"inputs", Bytes6(s.pattern)},
                {"levels", Bytes6(s.levels)},
                {"latched", Bytes6(s.latched)},
                {"latch_enable", s.latchEnable},
                {"pattern", PatternName(s.mode)},
                {"period_ms", s.periodMs},
                {"ip", Dotted(s.ip)},
                {"subnet", Dotted(s.subnet)},
                {"gateway", Dotted(s.gateway)},
                {"requests", s.requests},
                {"errors", s.errors},
                {"uploads", s.uploads},
                {"connections", s.connections}};
}

json FaultJson(const Fault &f) {
    json j{{"id", f.serial}, {"spec", f.Describe()}, {"kind", FaultName(f.kind)}};
    j["module"] = f.module >= 0 ? json(f.module) : json(nullptr);
    j["command"] = f.command.empty() ? json(nullptr) : json(f.command);
    return j;
}

json Ok(std::string text) { return json{{"ok", true}, {"text", std::move(text)}}; }

std::string Joined(const std::vector<std::string> &w, std::size_t from = 0) {
    std::string s;
    for (std::size_t i = from; i < w.size(); ++i) s += (i > from ? " " : "") + w[i];
    return s;
}

[[noreturn]] void Unknown(const ControlRequest &req) {
    std::string line = Joined(req.words);
    if (req.module) line += " module " + std::to_string(*req.module);
    throw std::invalid_argument("unknown command '" + line + "'; " + kControlHelp);
}

json Execute(Simulator &sim, const ControlRequest &req) {
    const auto &w = req.words;
    if (w.empty()) Unknown(req);
    if (req.module) sim.At(*req.module);  // throws when not served
    const std::vector<int> targets = req.module ? std::vector<int>{*req.module} : sim.Opts().modules;
    const std::string &cmd = w[0];
    // Commands that do not take "module K".
    const bool anyModule = cmd == "set" || cmd == "pulse" || cmd == "pattern" || cmd == "show" || cmd == "reset" ||
                           cmd == "connections" ||
                           (cmd == "faults" && (w.size() == 1 || (w.size() == 2 && w[1] == "clear")));
    if (req.module && !anyModule)
        throw std::invalid_argument("'" + Joined(w) + "' takes no 'module K'" +
                                    (cmd == "fault" ? "; limit a fault to a module inside it: fault KIND:module=K" : ""));

    if (cmd == "help" && w.size() == 1) return Ok(kControlHelp);
    if (cmd == "set" && w.size() == 4 && w[1] == "input") {
        const int lineNo = int(Num(w[2], kLineCount - 1, "line"));
        const bool level = Level(w[3]);
        for (int k : targets) sim.At(k).SetInputLine(lineNo, level);
        json r = Ok(fmt::format("ok input {} = {}", lineNo, int(level)));
        r["line"] = lineNo;
        r["level"] = int(level);
        return r;
    }
    if (cmd == "pulse" && (w.size() == 3 || w.size() == 4) && w[1] == "input") {
        // The line takes the other level for MS, then goes back, unless
        // something set it meanwhile.
        const int lineNo = int(Num(w[2], kLineCount - 1, "line"));
        const uint32_t ms = w.size() == 4 ? Num(w[3], 3600000, "pulse length (ms)") : 200;
        if (ms == 0) throw std::invalid_argument("pulse length must be at least 1 ms");
        for (int k : targets) {
            Module &m = sim.At(k);
            const bool was = (m.Snap().pattern[lineNo / 8] >> (lineNo % 8)) & 1;
            m.SetInputLine(lineNo, !was);
            sim.After(ms, [&m, lineNo, was] {
                if (((m.Snap().pattern[lineNo / 8] >> (lineNo % 8)) & 1) != was) m.SetInputLine(lineNo, was);
            });
        }
        json r = Ok(fmt::format("ok input {} pulsed for {}ms", lineNo, ms));
        r["line"] = lineNo;
        r["ms"] = ms;
        return r;
    }
    if (cmd == "connections" && w.size() == 1) {
        json all = json::array();
        std::string text;
        for (const ConnectionView &c : sim.Connections()) {
            if (req.module && c.module != *req.module) continue;
            all.push_back({{"id", c.id}, {"module", c.module}, {"peer", c.peer}, {"requests", c.requests},
                           {"bytes_in", c.bytesIn}, {"bytes_out", c.bytesOut}, {"open_ms", c.openMs}});
            text += fmt::format("; #{} module {} from {} requests {}", c.id, c.module, c.peer, c.requests);
        }
        json r = Ok(fmt::format("ok {} connection(s)", all.size()) + text);
        r["connections"] = std::move(all);
        return r;
    }
    if (cmd == "set" && w.size() == 4 && w[1] == "port") {
        const int port = int(Num(w[2], kPortCount - 1, "port"));
        const uint8_t value = uint8_t(Num(w[3], 255, "value"));
        for (int k : targets) sim.At(k).SetInputPort(port, value);
        json r = Ok(fmt::format("ok port {} = 0x{:02x}", port, value));
        r["port"] = port;
        r["value"] = value;
        return r;
    }
    if (cmd == "pattern" && (w.size() == 2 || w.size() == 3)) {
        const auto mode = ParsePattern(w[1]);
        if (!mode) throw std::invalid_argument("pattern must be static, walk, count or toggle");
        const uint32_t period = w.size() == 3 ? Num(w[2], 3600000, "period") : 500;
        if (period == 0) throw std::invalid_argument("period must be at least 1 ms");
        for (int k : targets) {
            sim.At(k).SetPattern(*mode, period);
            sim.PatternChanged(k);
        }
        json r = Ok(fmt::format("ok pattern {} {}ms", PatternName(*mode), period));
        r["pattern"] = PatternName(*mode);
        r["period_ms"] = period;
        return r;
    }
    if (cmd == "fault" && w.size() == 2) {
        Fault f = ParseFault(w[1]);
        if (f.module >= 0) sim.At(f.module);
        f.serial = sim.Faults().Add(f);
        json r = Ok(fmt::format("ok fault #{} {}", f.serial, f.Describe()));
        r["fault"] = FaultJson(f);
        return r;
    }
    if (cmd == "faults" && w.size() == 1) {
        // With "module K": the faults that reach module K, its own and those
        // for every module.
        return sim.Faults().Read([&](const FaultTable::List &list) {
            json all = json::array();
            std::string text;
            for (const auto &f : list) {
                if (req.module && f.module >= 0 && f.module != *req.module) continue;
                all.push_back(FaultJson(f));
                text += fmt::format("; #{} {}", f.serial, f.Describe());
            }
            json r = Ok(fmt::format("ok {} fault(s)", all.size()) + text);
            r["faults"] = std::move(all);
            return r;
        });
    }
    if (cmd == "faults" && w.size() == 3 && w[1] == "remove") {
        std::string id = w[2];
        if (!id.empty() && id[0] == '#') id.erase(0, 1);
        const auto n = ParseNumber(id, false);
        if (!n) throw std::invalid_argument("fault id must be a number, as 'faults' lists them, not '" + w[2] + "'");
        if (!sim.Faults().Remove(*n)) throw std::invalid_argument(fmt::format("no fault #{} in force", *n));
        json r = Ok(fmt::format("ok fault #{} removed", *n));
        r["removed"] = *n;
        return r;
    }
    if (cmd == "faults" && w.size() == 2 && w[1] == "clear") {
        json r;
        if (req.module) {
            const auto n = sim.Faults().ClearModule(*req.module);
            r = Ok(fmt::format("ok {} fault(s) of module {} cleared", n, *req.module));
            r["cleared"] = n;
        } else {
            r = Ok("ok faults cleared");
            r["cleared"] = sim.Faults().Clear();
        }
        return r;
    }
    if (cmd == "reset" && w.size() == 1) {
        sim.Reset(req.module);
        return Ok(req.module ? fmt::format("ok module {} reset", *req.module) : std::string("ok reset"));
    }
    if (cmd == "show" && w.size() == 1) {
        std::string text;
        json mods = json::array();
        for (int k : targets) {
            const Snapshot s = sim.At(k).Snap();
            text += (text.empty() ? "" : "\n") + ShowText(k, s);
            mods.push_back(ShowJson(k, s));
        }
        json r = Ok(std::move(text));
        r["modules"] = std::move(mods);
        return r;
    }
    Unknown(req);
}

}  // namespace

ControlRequest ParseControlLine(const std::string &line) {
    ControlRequest req;
    std::istringstream in(line);
    for (std::string t; in >> t;) req.words.push_back(t);
    // "module K" after a command picks one module; "module K" alone is no command.
    auto &w = req.words;
    if (w.size() >= 3 && w[w.size() - 2] == "module") {
        const auto v = ParseNumber(w.back());
        const auto k = v ? ModuleFromNumber(*v) : std::nullopt;
        if (!k) throw std::invalid_argument("module must be 0-15 or a port " + protocol::PortRange() + ", not '" +
                                                w.back() + "'");
        req.module = *k;
        w.resize(w.size() - 2);
    }
    return req;
}

json ExecuteControl(Simulator &sim, const ControlRequest &req) {
    try {
        return Execute(sim, req);
    } catch (const std::exception &e) {
        return json{{"ok", false}, {"error", e.what()}};
    }
}

std::string ControlText(const json &result) {
    if (result.value("ok", false)) return result.value("text", std::string("ok"));
    return "error: " + result.value("error", std::string("failed"));
}

std::string ControlChannel::Line(Simulator &sim, const std::string &line) {
    json r;
    bool asJson = json_;
    try {
        ControlRequest req = ParseControlLine(line);
        if (req.words.empty() && !req.module) return "";
        if (!req.words.empty() && req.words[0] == "json") {
            if (req.words.size() == 2 && !req.module && (req.words[1] == "on" || req.words[1] == "off")) {
                json_ = req.words[1] == "on";
                r = Ok(json_ ? "ok json on" : "ok json off");
                r["json"] = json_;
                return json_ ? velkor::tools::Dump(r) : ControlText(r);
            }
            req.words.erase(req.words.begin());
            asJson = true;
        }
        r = ExecuteControl(sim, req);
    } catch (const std::exception &e) {
        r = json{{"ok", false}, {"error", e.what()}};
    }
    // Replacement characters for bytes that are not UTF-8 (an echoed line).
    return asJson ? velkor::tools::Dump(r) : ControlText(r);
}

std::string RunControl(Simulator &sim, const std::string &line) {
    ControlChannel text;
    return text.Line(sim, line);
}

}  // namespace velkor::sim
