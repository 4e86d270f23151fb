/*
 * Turns fault specs, from "kind:key=value,..." text or a JSON object, into checked Fault values,
 * keeps the faults in force in a FaultTable, and applies them to each request. A connection reads
 * the table's list and passes it to EvaluateFaults, which folds the matching faults into one
 * FaultEffect using that connection's FaultMemory. ShapeReply then turns the effect and the reply
 * frame into send and pause steps. Remove relies on ids rising along the list.
 */
#include "faults.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "text.h"
#include "velkor_protocol.h"

namespace velkor::sim {

namespace {

struct KindName {
    FaultKind kind;
    const char *name;
};
// One table read both ways: KindFrom maps names to kinds and FaultName maps kinds back, so a kind
// added to the enum needs a row here or it is described as "?".
constexpr KindName kKinds[] = {
    {FaultKind::Delay, "delay"}, {FaultKind::Split, "split"},   {FaultKind::Zeros, "zeros"},
    {FaultKind::Error, "error"}, {FaultKind::Silent, "silent"}, {FaultKind::Close, "close"},
    {FaultKind::Stale, "stale"}, {FaultKind::Garbage, "garbage"},
};

FaultKind KindFrom(std::string_view s) {
    for (const auto &k : kKinds)
        if (s == k.name) return k.kind;
    throw std::invalid_argument("unknown fault kind '" + std::string(s) +
                                "' (delay, split, zeros, error, silent, close, stale, garbage)");
}

uint32_t Number(std::string_view key, std::string_view v) {
    if (const auto n = ParseNumber(v)) return *n;
    throw std::invalid_argument("fault key '" + std::string(key) + "' needs a non-negative number, not '" +
                                std::string(v) + "'");
}

int ModuleFrom(uint32_t v) {
    if (const auto m = ModuleFromNumber(v)) return *m;
    throw std::invalid_argument("module must be 0-15 or a port " + protocol::PortRange() + ", not " +
                                std::to_string(v));
}

// One key=value option. A repeated key keeps the later value, and a key the kind ignores, such as
// "ms" on an error fault, is stored without complaint.
void Set(Fault &f, std::string_view key, std::string_view value) {
    if (key == "module" || key == "port") f.module = ModuleFrom(Number(key, value));
    else if (key == "command") {
        if (value.size() != 4) throw std::invalid_argument("command must be a four-letter code, not '" +
                                                           std::string(value) + "'");
        f.command = value;
    } else if (key == "word") {
        if (value.size() != 4) throw std::invalid_argument("word must be four characters");
        f.word = value;
    } else if (key == "ms") f.ms = Number(key, value);
    else if (key == "jitter") f.jitter = Number(key, value);
    else if (key == "size") f.size = Number(key, value);
    else if (key == "pause") f.pause = Number(key, value);
    else if (key == "count") f.count = Number(key, value);
    else if (key == "code") f.code = Number(key, value);
    else if (key == "after") f.after = Number(key, value);
    else throw std::invalid_argument("unknown fault key '" + std::string(key) + "'");
}

// Runs after every option is set, so the limits hold whatever the key order and whatever the kind:
// an error fault with ms=4000000 is refused too.
void Check(const Fault &f) {
    if (f.kind == FaultKind::Split && f.size == 0) throw std::invalid_argument("split size must be at least 1");
    if (f.kind == FaultKind::Close && f.after == 0) throw std::invalid_argument("close after must be at least 1");
    if (f.ms > 3600000 || f.jitter > 3600000 || f.pause > 3600000)
        throw std::invalid_argument("times are limited to one hour");
    if (f.count > 1000) throw std::invalid_argument("zeros count is limited to 1000");
}

}  // namespace

const char *FaultName(FaultKind k) {
    for (const auto &e : kKinds)
        if (e.kind == k) return e.name;
    return "?";
}

std::string Fault::Describe() const {
    std::string s = FaultName(kind);
    // The first option is joined with ':' and the rest with ',', e.g.
    // "delay:ms=200,jitter=50,module=3"; a silent or stale fault for every module and command is
    // just its name.
    auto add = [&](const std::string &kv) { s += (s.find(':') == std::string::npos ? ":" : ",") + kv; };
    switch (kind) {
    case FaultKind::Delay: add("ms=" + std::to_string(ms)); add("jitter=" + std::to_string(jitter)); break;
    case FaultKind::Split: add("size=" + std::to_string(size)); add("pause=" + std::to_string(pause)); break;
    case FaultKind::Zeros: add("count=" + std::to_string(count)); break;
    case FaultKind::Error: add("code=" + std::to_string(code)); break;
    case FaultKind::Close: add("after=" + std::to_string(after)); break;
    case FaultKind::Garbage: add("word=" + word); break;
    case FaultKind::Silent:
    case FaultKind::Stale: break;
    }
    if (module >= 0) add("module=" + std::to_string(module));
    if (!command.empty()) add("command=" + command);
    return s;
}

Fault ParseFault(std::string_view spec) {
    Fault f;
    const auto colon = spec.find(':');
    // "garbage,module=6": the kind ends at ':', not ','.
    const auto comma = spec.find(',');
    // Catches a ',' used where ':' belongs. Since colon is npos when absent, "garbage,module=6"
    // lands here and is refused with the corrected "garbage:module=6"; a non-kind prefix is left
    // for KindFrom to report.
    if (comma != std::string_view::npos && comma < colon) {
        const std::string kind(spec.substr(0, comma));
        for (const auto &k : kKinds)
            if (kind == k.name)
                throw std::invalid_argument("fault '" + std::string(spec) + "': a ':' follows the kind, then " +
                                            "key=value options split by ','; did you mean '" + kind + ":" +
                                            std::string(spec.substr(comma + 1)) + "'?");
    }
    f.kind = KindFrom(spec.substr(0, colon));
    if (colon != std::string_view::npos) {
        std::string_view rest = spec.substr(colon + 1);
        // "ms=200,jitter=50" sets ms, then jitter. A trailing comma ends the loop with rest empty,
        // while an empty option between two commas has no '=' and throws.
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view item = rest.substr(0, comma);
            const auto eq = item.find('=');
            if (eq == std::string_view::npos)
                throw std::invalid_argument("fault option '" + std::string(item) + "' is not key=value");
            Set(f, item.substr(0, eq), item.substr(eq + 1));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    Check(f);
    return f;
}

Fault FaultFromJson(const nlohmann::json &j) {
    if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string())
        throw std::invalid_argument("a fault is an object with a \"kind\" string");
    Fault f;
    f.kind = KindFrom(j["kind"].get<std::string>());
    // Both forms share Set: non-negative integers go as decimal text, so {"ms": 200} and {"ms":
    // "200"} give the same fault. Booleans, negative or fractional numbers, arrays and null are
    // refused.
    for (const auto &[key, value] : j.items()) {
        if (key == "kind") continue;
        if (value.is_string()) Set(f, key, value.get<std::string>());
        else if (value.is_number_unsigned()) Set(f, key, std::to_string(value.get<uint64_t>()));
        else throw std::invalid_argument("fault key '" + key + "' needs a string or a non-negative number");
    }
    Check(f);
    return f;
}

// The id is taken after the size check, so a refused add uses none, and each accepted id is larger
// than every id already listed.
uint64_t FaultTable::Add(Fault f) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (list_.size() >= kMaxFaults)
        throw std::length_error("too many faults: at most " + std::to_string(kMaxFaults) +
                                " at once (faults remove ID, faults clear)");
    f.serial = ++serial_;
    list_.push_back(std::move(f));
    return serial_;
}

bool FaultTable::Remove(uint64_t id) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Ids grow along the list: a binary search finds the entry.
    const auto at = std::lower_bound(list_.begin(), list_.end(), id,
                                     [](const Fault &f, uint64_t v) { return f.serial < v; });
    if (at == list_.end() || at->serial != id) return false;
    list_.erase(at);
    return true;
}

std::size_t FaultTable::Clear() {
    List old;
    {
        std::unique_lock<std::shared_mutex> lock(mu_);
        old.swap(list_);
    }
    // `old` is freed here, without holding up the connections.
    return old.size();
}

std::size_t FaultTable::ClearModule(int module) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    // Only faults limited to exactly this module go; faults for every module (-1) stay unless -1
    // itself is passed.
    const auto end = std::remove_if(list_.begin(), list_.end(), [module](const Fault &f) { return f.module == module; });
    const auto n = std::size_t(list_.end() - end);
    list_.erase(end, list_.end());
    return n;
}

std::size_t FaultTable::Size() const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return list_.size();
}

// A close fault that fires returns an effect with only close set, dropping what earlier faults
// added; faults after it in the list are not counted for this request.
FaultEffect EvaluateFaults(const FaultTable::List &faults, int module, std::string_view code, FaultMemory &memory) {
    FaultEffect e;
    bool haveSplit = false;
    uint64_t delay = 0, zeros = 0;
    for (const Fault &f : faults) {
        if (!f.Matches(module, code)) continue;
        switch (f.kind) {
        case FaultKind::Close:
            if (++memory.closeCounts[f.serial] >= f.after) {
                // Nothing else matters for a request that closes the connection.
                FaultEffect closing;
                closing.close = true;
                return closing;
            }
            break;
        case FaultKind::Silent: e.silent = true; break;
        case FaultKind::Error:
            if (!e.error) e.error = f.code;
            break;
        case FaultKind::Delay:
            // Drawn uniformly from 0 to jitter inclusive, once per matching fault: ms=200 plus
            // ms=100,jitter=50 give 300 to 350. A jitter of 0 draws nothing and leaves the
            // generator untouched.
            delay += f.ms + (f.jitter ? std::uniform_int_distribution<uint32_t>(0, f.jitter)(memory.rng) : 0);
            break;
        case FaultKind::Zeros: zeros += f.count; break;
        case FaultKind::Stale: e.stale = true; break;
        case FaultKind::Split:
            if (!haveSplit) haveSplit = true, e.splitSize = f.size, e.splitPause = f.pause;
            break;
        case FaultKind::Garbage:
            if (!e.garbage) e.garbage = f.word;
            break;
        }
    }
    // Summed in 64 bits, then clamped: 1000 delay faults of up to 7200000 ms each would overflow
    // 32 bits. Two zeros faults of count 600 give 1200, sent as 1000.
    e.delayMs = uint32_t(std::min<uint64_t>(delay, kMaxDelayMs));
    e.zeros = uint32_t(std::min<uint64_t>(zeros, kMaxZeroFrames));
    return e;
}

std::vector<Step> ShapeReply(const FaultEffect &effect, std::string reply, FaultMemory &memory) {
    // Overwrites bytes 1 to 4 with the four-byte word; a reply under five bytes stays as it is.
    if (effect.garbage && reply.size() >= 5) reply.replace(1, 4, *effect.garbage);
    std::string out;
    // A connection's first reply has no predecessor, so stale adds nothing there. The copy stored
    // below is the reply with any garbage word, without the stale copy or zero frames.
    if (effect.stale && !memory.lastReply.empty()) out = memory.lastReply;
    out.append(effect.zeros, '\0');
    out += reply;
    memory.lastReply = std::move(reply);

    std::vector<Step> steps;
    if (effect.delayMs) steps.push_back({Step::Pause, {}, effect.delayMs});
    if (effect.splitSize == 0) {
        steps.push_back({Step::Send, std::move(out), 0});
        return steps;
    }
    // Pauses come only between pieces: 10 bytes at size 4 give send 4, pause, send 4, pause, send
    // 2. An empty out gives no send step.
    for (std::size_t at = 0; at < out.size(); at += effect.splitSize) {
        if (at) steps.push_back({Step::Pause, {}, effect.splitPause});
        steps.push_back({Step::Send, out.substr(at, effect.splitSize), 0});
    }
    return steps;
}

}  // namespace velkor::sim
