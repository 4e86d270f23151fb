#include "faults.h"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velkor::sim {

namespace {

struct KindName {
    FaultKind kind;
    const char *name;
};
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
    uint32_t n = 0;
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2), base = 16;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        throw std::invalid_argument("fault key '" + std::string(key) + "' needs a non-negative number, not '" +
                                    std::string(v) + "'");
    return n;
}

int ModuleFrom(uint32_t v) {
    // Module index 0-15 or its TCP port 51936-51951.
    if (v < 16) return int(v);
    if (v >= 51936 && v <= 51951) return int(v - 51936);
    throw std::invalid_argument("module must be 0-15 or a port 51936-51951, not " + std::to_string(v));
}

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
    f.kind = KindFrom(spec.substr(0, colon));
    if (colon != std::string_view::npos) {
        std::string_view rest = spec.substr(colon + 1);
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
    for (const auto &[key, value] : j.items()) {
        if (key == "kind") continue;
        if (value.is_string()) Set(f, key, value.get<std::string>());
        else if (value.is_number_unsigned()) Set(f, key, std::to_string(value.get<uint64_t>()));
        else throw std::invalid_argument("fault key '" + key + "' needs a string or a non-negative number");
    }
    Check(f);
    return f;
}

std::shared_ptr<const FaultTable::List> FaultTable::Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
}

void FaultTable::Add(Fault f) {
    std::lock_guard<std::mutex> lock(mu_);
    auto next = std::make_shared<List>(*list_);
    f.serial = ++serial_;
    next->push_back(std::move(f));
    list_ = std::move(next);
}

void FaultTable::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    list_ = std::make_shared<const List>();
}

}  // namespace velkor::sim
