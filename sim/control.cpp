/*
 * Turns control lines into requests and runs them through a table of verbs read from
 * control_verbs.def, where Shape reads each row's grammar string once into verb words, arguments,
 * choices, a "module K" flag and a rest argument. ParseControlLine takes a trailing "module K" off
 * the words. Pick then chooses a row by the longest matching verb and by how the remaining words
 * fit. Run checks the module, builds a Call with those words and the target modules, and calls the
 * row's handler. Handlers report bad input by throwing std::invalid_argument, which ExecuteControl
 * and ControlChannel::Line turn into {"ok": false, "error": ...}. The asJson flag, passed by
 * reference all the way down, lets the json verbs change how the calling channel writes its
 * answer, errors included.
 */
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

namespace {

// Anything ParseNumber rejects, or a value above max, throws with the argument's name and the word
// as typed; Num("9", 5, "port") gives "port must be 0 to 5, not '9'".
uint32_t Num(const std::string &s, uint32_t max, const char *what) {
    const auto v = ParseNumber(s);
    if (!v || *v > max) throw std::invalid_argument(fmt::format("{} must be 0 to {}, not '{}'", what, max, s));
    return *v;
}

bool Level(const std::string &s) {
    std::string w = s;
    // A lowered copy makes the match case-blind, so "ON" and "Active" both give true; the char
    // goes through unsigned char so std::tolower never gets a negative value.
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // The client's words too: velkor write takes active/inactive.
    if (w == "1" || w == "on" || w == "high" || w == "active") return true;
    if (w == "0" || w == "off" || w == "low" || w == "inactive") return false;
    throw std::invalid_argument("level must be on/off, 1/0, high/low or active/inactive, not '" + s + "'");
}

std::string Hex(const std::array<uint8_t, kPortCount> &a) {
    // The port bytes are viewed as chars so HexBytes can format the whole array in one call.
    return HexBytes(std::string_view(reinterpret_cast<const char *>(a.data()), a.size()), false);
}

// JSON gets each port byte as a number from 0 to 255, where the text form uses hex.
json Bytes6(const std::array<uint8_t, kPortCount> &a) { return json(std::vector<int>(a.begin(), a.end())); }

// One module's state: the text line of "show" and its JSON object.
std::string ShowText(int i, const Snapshot &s) {
    // The "inputs" column is the pattern array, and the port shown is kBasePort plus the module
    // index.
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
    // A negative module means the fault reaches every module, and an empty command means it
    // applies to any command; both are written as JSON null.
    j["module"] = f.module >= 0 ? json(f.module) : json(nullptr);
    j["command"] = f.command.empty() ? json(nullptr) : json(f.command);
    return j;
}

json Ok(std::string text) { return json{{"ok", true}, {"text", std::move(text)}}; }

std::string Joined(const std::vector<std::string> &w, std::size_t from = 0) {
    std::string s;
    // Words before from are skipped and a space goes only between taken words: {"a","b","c"} from
    // 1 gives "b c".
    for (std::size_t i = from; i < w.size(); ++i) s += (i > from ? " " : "") + w[i];
    return s;
}

// One call of a control verb: the request, the words after the verb's own,
// the modules it acts on, and the channel it came on (none from the API).
struct Call {
    Simulator &sim;
    const ControlRequest &req;
    std::vector<std::string> args;
    std::vector<int> targets;
    ControlChannel *channel;
    // A handler that writes this changes the form in which the caller writes the answer, errors
    // included.
    bool &asJson;  // answer in JSON
    // No bounds check: handlers read the arguments their row requires, and read optional ones only
    // after Has.
    const std::string &Arg(std::size_t i) const { return args[i]; }
    bool Has(std::size_t i) const { return args.size() > i; }
};

// Declared ahead because JsonOnce dispatches its inner line through Run again.
json Run(Simulator &sim, const ControlRequest &req, ControlChannel *channel, bool &asJson);

json SetInput(Call &c) {
    // Lines run from 0 to kLineCount - 1, and the same line is set on every target module.
    const int lineNo = int(Num(c.Arg(0), kLineCount - 1, "line"));
    const bool level = Level(c.Arg(1));
    for (int k : c.targets) c.sim.At(k).SetInputLine(lineNo, level);
    json r = Ok(fmt::format("ok input {} = {}", lineNo, int(level)));
    r["line"] = lineNo;
    r["level"] = int(level);
    return r;
}

json PulseInput(Call &c) {
    // The line takes the other level for MS, then goes back, unless
    // something set it meanwhile.
    const int lineNo = int(Num(c.Arg(0), kLineCount - 1, "line"));
    // The pulse is 200 ms unless given, at most 3600000 ms (one hour).
    const uint32_t ms = c.Has(1) ? Num(c.Arg(1), 3600000, "pulse length (ms)") : 200;
    if (ms == 0) throw std::invalid_argument("pulse length must be at least 1 ms");
    for (int k : c.targets) {
        Module &m = c.sim.At(k);
        const bool was = (m.Snap().pattern[lineNo / 8] >> (lineNo % 8)) & 1;
        m.SetInputLine(lineNo, !was);
        c.sim.After(ms, [&m, lineNo, was] {
            // The timer compares the bit with the old level and writes only when they differ; when
            // the line is already back at its old level nothing is set.
            if (((m.Snap().pattern[lineNo / 8] >> (lineNo % 8)) & 1) != was) m.SetInputLine(lineNo, was);
        });
    }
    json r = Ok(fmt::format("ok input {} pulsed for {}ms", lineNo, ms));
    r["line"] = lineNo;
    r["ms"] = ms;
    return r;
}

json SetPort(Call &c) {
    const int port = int(Num(c.Arg(0), kPortCount - 1, "port"));
    // Num caps the value at 255, so the cast to uint8_t keeps it whole.
    const uint8_t value = uint8_t(Num(c.Arg(1), 255, "value"));
    for (int k : c.targets) c.sim.At(k).SetInputPort(port, value);
    json r = Ok(fmt::format("ok port {} = 0x{:02x}", port, value));
    r["port"] = port;
    r["value"] = value;
    return r;
}

json Pattern(Call &c) {
    const auto mode = ParsePattern(c.Arg(0));
    if (!mode) throw std::invalid_argument("pattern must be static, walk, count or toggle");
    // The period is 500 ms unless given; zero is refused below, so a pattern never has a zero
    // period.
    const uint32_t period = c.Has(1) ? Num(c.Arg(1), 3600000, "period") : 500;
    if (period == 0) throw std::invalid_argument("period must be at least 1 ms");
    for (int k : c.targets) {
        c.sim.At(k).SetPattern(*mode, period);
        // Each module is set first and the simulator told of it second, one module at a time.
        c.sim.PatternChanged(k);
    }
    json r = Ok(fmt::format("ok pattern {} {}ms", PatternName(*mode), period));
    r["pattern"] = PatternName(*mode);
    r["period_ms"] = period;
    return r;
}

json AddFault(Call &c) {
    Fault f = ParseFault(c.Arg(0));
    // At is called only for its throw, so a fault naming a module not served is refused before it
    // enters the table.
    if (f.module >= 0) c.sim.At(f.module);
    // The table's serial is copied back into f so the reply and its JSON carry the id that "faults
    // remove" takes.
    f.serial = c.sim.Faults().Add(f);
    json r = Ok(fmt::format("ok fault #{} {}", f.serial, f.Describe()));
    r["fault"] = FaultJson(f);
    return r;
}

json ListFaults(Call &c) {
    // With "module K": the faults that reach module K, its own and those
    // for every module.
    return c.sim.Faults().Read([&](const FaultTable::List &list) {
        json all = json::array();
        std::string text;
        for (const auto &f : list) {
            // With a module, only faults naming some other module are skipped; faults with a
            // negative module are kept.
            if (c.req.module && f.module >= 0 && f.module != *c.req.module) continue;
            all.push_back(FaultJson(f));
            text += fmt::format("; #{} {}", f.serial, f.Describe());
        }
        // The text is the count followed by one "; #id spec" per fault, e.g. "ok 2 fault(s); #1
        // ...; #4 ...".
        json r = Ok(fmt::format("ok {} fault(s)", all.size()) + text);
        r["faults"] = std::move(all);
        return r;
    });
}

json RemoveFault(Call &c) {
    std::string id = c.Arg(0);
    // "#3" and "3" are both taken, since the fault list prints ids with a leading '#'.
    if (!id.empty() && id[0] == '#') id.erase(0, 1);
    const auto n = ParseNumber(id, false);
    if (!n) throw std::invalid_argument("fault id must be a number, as 'faults' lists them, not '" + c.Arg(0) + "'");
    // Remove gives false for an id that is not in the table, which becomes an error rather than a
    // silent ok.
    if (!c.sim.Faults().Remove(*n)) throw std::invalid_argument(fmt::format("no fault #{} in force", *n));
    json r = Ok(fmt::format("ok fault #{} removed", *n));
    r["removed"] = *n;
    return r;
}

json ClearFaults(Call &c) {
    json r;
    if (c.req.module) {
        // With a module, only that module's count is reported; without one, Clear's count goes in
        // "cleared" and the text gives no number.
        const auto n = c.sim.Faults().ClearModule(*c.req.module);
        r = Ok(fmt::format("ok {} fault(s) of module {} cleared", n, *c.req.module));
        r["cleared"] = n;
    } else {
        r = Ok("ok faults cleared");
        r["cleared"] = c.sim.Faults().Clear();
    }
    return r;
}

json Reset(Call &c) {
    c.sim.Reset(c.req.module);
    return Ok(c.req.module ? fmt::format("ok module {} reset", *c.req.module) : std::string("ok reset"));
}

json Show(Call &c) {
    std::string text;
    json mods = json::array();
    for (int k : c.targets) {
        // Text and JSON are built from one Snap per module, so both describe the same moment.
        const Snapshot s = c.sim.At(k).Snap();
        // Module lines are joined by newlines, with none before the first.
        text += (text.empty() ? "" : "\n") + ShowText(k, s);
        mods.push_back(ShowJson(k, s));
    }
    json r = Ok(std::move(text));
    r["modules"] = std::move(mods);
    return r;
}

json Connections(Call &c) {
    json all = json::array();
    std::string text;
    for (const ConnectionView &v : c.sim.Connections()) {
        // The filter uses the request's module, so without "module K" every open connection is
        // listed.
        if (c.req.module && v.module != *c.req.module) continue;
        all.push_back({{"id", v.id}, {"module", v.module}, {"peer", v.peer}, {"requests", v.requests},
                       {"bytes_in", v.bytesIn}, {"bytes_out", v.bytesOut}, {"open_ms", v.openMs}});
        text += fmt::format("; #{} module {} from {} requests {}", v.id, v.module, v.peer, v.requests);
    }
    json r = Ok(fmt::format("ok {} connection(s)", all.size()) + text);
    r["connections"] = std::move(all);
    return r;
}

// The two json lines change how a channel answers: the API and ExecuteControl
// answer in JSON anyway, and have no channel.
void NeedChannel(const Call &c) {
    // ExecuteControl passes no channel, so both json verbs are refused there.
    if (!c.channel)
        throw std::invalid_argument("'" + Joined(c.req.words) +
                                    "' belongs to a control channel (standard input or a control-port session)");
}

json JsonMode(Call &c) {
    NeedChannel(c);
    if (c.Arg(0) != "on" && c.Arg(0) != "off")
        throw std::invalid_argument("json takes on or off, not '" + c.Arg(0) + "'");
    const bool on = c.Arg(0) == "on";
    c.channel->SetJson(on);
    // Setting asJson too makes the reply to "json on" itself a JSON line.
    c.asJson = on;  // "json off" is answered in text already
    json r = Ok(on ? "ok json on" : "ok json off");
    r["json"] = on;
    return r;
}

json JsonOnce(Call &c) {
    NeedChannel(c);
    // Set before the check below so that refusal, and any error of the inner line, is written as
    // JSON.
    c.asJson = true;  // errors of the line included
    // Refusing a json first word keeps "json json ..." and "json on" out of the one-line form.
    if (c.Arg(0) == "json") throw std::invalid_argument("'json' takes a control line other than a json one");
    // The remaining words run as a request of their own with the same module, so the inner row is
    // chosen and checked like any line.
    return Run(c.sim, ControlRequest{c.args, c.req.module}, c.channel, c.asJson);
}

json Help(Call &) { return Ok(ControlHelp()); }

// A control-port session ends on "quit" before it gets here.
json Quit(Call &) {
    // A control-port session ends on "quit" before dispatch, so reaching this from standard input
    // or the API is always an error.
    throw std::invalid_argument("'quit' ends a control-port session; Ctrl+C stops velkor-sim");
}

// One row of control_verbs.def, with the shape the dispatcher reads from its
// grammar.
struct Verb {
    using Handler = json (*)(Call &);
    Handler handler = nullptr;
    const char *grammar = "";
    const char *description = "";

    struct Arg {
        std::string name;
        std::vector<std::string> choices;  // empty: any word
    };
    std::vector<std::string> words;  // the verb: "faults", "remove"
    std::vector<Arg> args;           // the required ones first
    std::size_t required = 0;
    bool module = false;  // takes "module K"
    bool rest = false;    // a last argument takes every word left
    std::string restName;

    // A rest row needs at least one word beyond its required ones; other rows fit from required up
    // to all their arguments, so one required and one optional argument fit 1 or 2 words.
    bool Fits(std::size_t n) const { return rest ? n > required : n >= required && n <= args.size(); }
    bool ChoicesHold(const std::vector<std::string> &given) const {
        // Only positions with choices are checked; words past the declared arguments, as in a rest
        // row, are not.
        for (std::size_t i = 0; i < given.size() && i < args.size(); ++i) {
            const auto &c = args[i].choices;
            if (!c.empty() && std::find(c.begin(), c.end(), given[i]) == c.end()) return false;
        }
        return true;
    }
    bool Starts(const std::vector<std::string> &line) const {
        return line.size() >= words.size() && std::equal(words.begin(), words.end(), line.begin());
    }
};

// The grammar's words: the verb in lower case, then LINE, [MS], a|b|c,
// [module K] and a last WORDS... A row the dispatcher cannot read is a
// mistake in the table, found by the first control line.
Verb Shape(Verb::Handler handler, const char *grammar, const char *description) {
    Verb v;
    v.handler = handler;
    v.grammar = grammar;
    v.description = description;
    std::vector<std::string> t;
    std::istringstream in(v.grammar);
    // The grammar is split on whitespace, so "[module K]" arrives as the two tokens "[module" and
    // "K]".
    for (std::string s; in >> s;) t.push_back(s);
    const auto bad = [&](const std::string &why) {
        throw std::logic_error(fmt::format("control verb '{}': {}", v.grammar, why));
    };
    std::size_t i = 0;
    // Leading tokens of lower-case letters only form the verb; the first other token, such as
    // "LINE" or "on|off", starts the arguments.
    for (; i < t.size() && t[i].find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos; ++i)
        v.words.push_back(t[i]);
    if (v.words.empty()) bad("no verb");
    for (; i < t.size(); ++i) {
        std::string w = t[i];
        if (w == "[module" && i + 1 < t.size() && t[i + 1] == "K]") {
            // "[module K]" must be the grammar's last two tokens.
            if (i + 2 != t.size()) bad("[module K] is not last");
            v.module = true;
            break;
        }
        if (v.rest) bad("an argument after the rest of the line");
        // The size test keeps "[]" from counting as an optional argument.
        const bool optional = w.size() > 2 && w.front() == '[' && w.back() == ']';
        if (optional) {
            w = w.substr(1, w.size() - 2);
        } else if (v.args.size() > v.required) {
            bad("a required argument after an optional one");
        }
        // A rest argument keeps its token, dots included, as restName for "missing ..." messages,
        // and is not added to args.
        if (w.size() > 3 && w.compare(w.size() - 3, 3, "...") == 0) {
            if (optional) bad("an optional rest of the line");
            v.rest = v.module = true;  // the rest is a line of its own, "module K" included
            v.restName = t[i];
            continue;
        }
        Verb::Arg a{w, {}};
        if (w.find('|') != std::string::npos)
            for (std::size_t b = 0, e; b <= w.size(); b = e + 1) {
                e = std::min(w.find('|', b), w.size());
                a.choices.push_back(w.substr(b, e - b));
            }
        v.args.push_back(std::move(a));
        if (!optional) ++v.required;
    }
    return v;
}

const std::vector<Verb> &Verbs() {
    // Built once, on the first call; a malformed row throws std::logic_error from Shape at that
    // point.
    static const std::vector<Verb> verbs = [] {
        std::vector<Verb> v;
// Each row of control_verbs.def expands to one Shape call, so the table keeps the file's order.
#define VELKOR_CONTROL_VERB(handler, grammar, description) v.push_back(Shape(handler, grammar, description));
#include "control_verbs.def"
#undef VELKOR_CONTROL_VERB
        return v;
    }();
    return verbs;
}

std::string Usage(const std::vector<const Verb *> &rows) {
    std::string s = "usage: ";
    for (std::size_t i = 0; i < rows.size(); ++i) s += (i ? " | " : "") + std::string(rows[i]->grammar);
    return s;
}

// The row a request's words name: of the rows whose verb starts the line,
// the longest verbs, and of those the first whose arguments fit (by number,
// then by choices too). Throws, naming the grammar, when none fits.
const Verb &Pick(const ControlRequest &req) {
    const auto &w = req.words;
    std::string line = Joined(w);
    // The line echoed in messages carries the "module K" that ParseControlLine took off.
    if (req.module) line += " module " + std::to_string(*req.module);
    std::size_t longest = 0;
    for (const Verb &v : Verbs())
        if (v.Starts(w)) longest = std::max(longest, v.words.size());
    // No row's verb starts the line: rows sharing its first word give a usage hint, otherwise the
    // whole help is shown.
    if (longest == 0) {
        std::vector<const Verb *> same;  // a known first word: "set output 1 1"
        for (const Verb &v : Verbs())
            if (!w.empty() && v.words[0] == w[0]) same.push_back(&v);
        throw std::invalid_argument("unknown command '" + line + "'; " + (same.empty() ? ControlHelp() : Usage(same)));
    }
    std::vector<const Verb *> named;
    for (const Verb &v : Verbs())
        if (v.words.size() == longest && v.Starts(w)) named.push_back(&v);
    // The words after the longest verb are the arguments each candidate row is tested against.
    const std::vector<std::string> given(w.begin() + std::ptrdiff_t(longest), w.end());
    const Verb *fit = nullptr;
    for (const Verb *v : named)
        if (v->Fits(given.size()) && v->ChoicesHold(given)) {
            fit = v;
            break;
        }
    // A row that fits only by count is still taken, so a word outside its choices reaches the
    // handler and gets that handler's own error.
    for (const Verb *v : named)
        if (!fit && v->Fits(given.size())) fit = v;
    if (fit) return *fit;
    // Every row of this verb, and those that go on from it ("faults x":
    // faults, faults remove, faults clear).
    std::vector<const Verb *> near;
    // Rows whose verb begins with the typed verb words, so "faults x" lists faults, faults remove
    // and faults clear.
    for (const Verb &v : Verbs())
        if (v.words.size() >= longest && std::equal(w.begin(), w.begin() + std::ptrdiff_t(longest), v.words.begin()))
            near.push_back(&v);
    if (near.size() == 1) {
        const Verb &v = *near[0];
        if (given.size() > v.args.size() && !v.rest)
            throw std::invalid_argument("too many words in '" + line + "'; " + Usage(near));
        // Too few words name the next required argument; with all required given, only a rest row
        // can be short, and its rest name is reported.
        const std::string missing = given.size() < v.required ? v.args[given.size()].name : v.restName;
        throw std::invalid_argument("missing " + missing + " in '" + line + "'; " + Usage(near));
    }
    const std::string verb = Joined(std::vector<std::string>(w.begin(), w.begin() + std::ptrdiff_t(longest)));
    throw std::invalid_argument("'" + line + "' fits none of the " + verb + " lines; " + Usage(near));
}

json Run(Simulator &sim, const ControlRequest &req, ControlChannel *channel, bool &asJson) {
    const Verb &v = Pick(req);
    // A row without "[module K]" refuses a module, and the fault verb points at the module= inside
    // a fault spec instead.
    if (req.module && !v.module) {
        std::string why = "'" + Joined(req.words) + "' takes no 'module K'; ";
        // A fault names its module inside its spec.
        why += v.handler == AddFault ? "limit a fault to a module inside it: fault KIND:module=K" : Usage({&v});
        throw std::invalid_argument(why);
    }
    // Rest rows skip this check because their inner line is run through Run again, which checks
    // the module there.
    if (req.module && !v.rest) sim.At(*req.module);  // throws when not served
    Call c{sim, req, std::vector<std::string>(req.words.begin() + std::ptrdiff_t(v.words.size()), req.words.end()),
           req.module ? std::vector<int>{*req.module} : sim.Opts().modules, channel, asJson};
    return v.handler(c);
}

}  // namespace

ControlRequest ParseControlLine(const std::string &line) {
    ControlRequest req;
    std::istringstream in(line);
    for (std::string t; in >> t;) req.words.push_back(t);
    // "module K" after a command picks one module; "module K" alone is no command.
    auto &w = req.words;
    // Three words at least, so "module 3" alone keeps both words and fails later as an unknown
    // command; "show module 2" becomes {show} with module 2.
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
    // JSON from the start and no channel, so the json verbs are refused and every answer is a JSON
    // object.
    bool asJson = true;
    try {
        return Run(sim, req, nullptr, asJson);
    } catch (const std::exception &e) {
        return json{{"ok", false}, {"error", e.what()}};
    }
}

std::string ControlText(const json &result) {
    // A missing "ok" counts as failure, and missing text or error fields fall back to "ok" and
    // "failed".
    if (result.value("ok", false)) return result.value("text", std::string("ok"));
    return "error: " + result.value("error", std::string("failed"));
}

const std::string &ControlHelp() {
    static const std::string help = [] {
        std::string s = "commands:";
        // The first grammar follows the colon after a space, and the rest are separated by " | ".
        for (const Verb &v : Verbs()) s += (s.back() == ':' ? " " : " | ") + std::string(v.grammar);
        return s;
    }();
    return help;
}

std::vector<std::string> ControlGrammars() {
    std::vector<std::string> all;
    for (const Verb &v : Verbs()) all.push_back(v.grammar);
    return all;
}

std::string ControlChannel::Line(Simulator &sim, const std::string &line) {
    json r;
    // Starts in the channel's mode; a handler can switch it for this one answer or, through
    // SetJson, for later lines.
    bool asJson = json_;
    try {
        const ControlRequest req = ParseControlLine(line);
        // A blank or whitespace-only line gets an empty answer and runs nothing.
        if (req.words.empty() && !req.module) return "";
        r = Run(sim, req, this, asJson);
    } catch (const std::exception &e) {
        r = json{{"ok", false}, {"error", e.what()}};
    }
    // Replacement characters for bytes that are not UTF-8 (an echoed line).
    return asJson ? velkor::tools::Dump(r) : ControlText(r);
}

std::string RunControl(Simulator &sim, const std::string &line) {
    // A fresh channel per call, so every line starts in text mode, though "json LINE..." still
    // answers that line in JSON.
    ControlChannel text;
    return text.Line(sim, line);
}

}  // namespace velkor::sim
