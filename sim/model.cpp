#include "model.h"

#include <algorithm>
#include <cstring>

namespace velkor::sim {

namespace {

constexpr uint8_t kFirmwareMajor = 1;
constexpr uint8_t kFirmwareMinor = 4;
constexpr uint8_t kStatusLayout = 1;

uint32_t LoadLE(std::string_view b) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i) v |= uint32_t(uint8_t(b[i])) << (8 * i);
    return v;
}

// Address bytes arrive in dotted order; kept as the network-order value a
// little-endian inet_addr returns, so they go back out unchanged.
uint32_t HostOrder(uint32_t netOrder) {
    return (netOrder & 0xFF) << 24 | (netOrder & 0xFF00) << 8 | (netOrder >> 8 & 0xFF00) | netOrder >> 24;
}

uint32_t NetAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Splits "n + n bytes" (an inner frame) off the front of params; false when
// the length byte promises more than is there.
bool TakeInner(std::string_view &params, std::string_view &inner) {
    if (params.empty()) return false;
    const std::size_t n = uint8_t(params[0]);
    if (params.size() < 1 + n) return false;
    inner = params.substr(1, n);
    params.remove_prefix(1 + n);
    return true;
}

}  // namespace

Bytes MakeFrame(std::string_view content) {
    if (content.size() > 255) content = content.substr(0, 255);
    Bytes f;
    f.reserve(content.size() + 1);
    f.push_back(char(content.size()));
    f.append(content);
    return f;
}

Bytes IntToBytes(uint32_t v) {
    return Bytes{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

Bytes ErrReply(uint32_t code) { return MakeFrame("_Err" + IntToBytes(code)); }

bool RecordValid(std::string_view text) {
    if (text.size() < 11 || text[0] != ':' || (text.size() - 1) % 2 != 0) return false;
    uint8_t sum = 0;
    const std::size_t bytes = (text.size() - 1) / 2;
    uint8_t first[4] = {};
    for (std::size_t i = 0; i < bytes; ++i) {
        const int hi = HexDigit(text[1 + 2 * i]), lo = HexDigit(text[2 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        const uint8_t v = uint8_t(hi << 4 | lo);
        if (i < 4) first[i] = v;
        sum = uint8_t(sum + v);
    }
    // count, address (2), type, data[count], checksum
    return first[0] + 5u == bytes && first[3] == 0 && sum == 0;
}

const char *PatternName(PatternMode m) {
    switch (m) {
    case PatternMode::Static: return "static";
    case PatternMode::Walk: return "walk";
    case PatternMode::Count: return "count";
    case PatternMode::Toggle: return "toggle";
    }
    return "static";
}

std::optional<PatternMode> ParsePattern(std::string_view s) {
    for (auto m : {PatternMode::Static, PatternMode::Walk, PatternMode::Count, PatternMode::Toggle})
        if (s == PatternName(m)) return m;
    return std::nullopt;
}

Module::Module(int index)
    : index_(index),
      ip_(NetAddress(192, 168, 1, uint8_t(100 + index))),
      subnet_(NetAddress(255, 255, 255, 0)),
      gateway_(NetAddress(192, 168, 1, 1)) {
    KeepAsPowerOn();
}

void Module::KeepAsPowerOn() {
    std::lock_guard<std::mutex> lock(mu_);
    powerOn_ = PowerOn{pattern_, mode_, periodMs_, ip_, subnet_, gateway_};
}

void Module::Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    dir_.fill(0);
    out_.fill(0);
    latched_.fill(0);
    latchEnable_ = 0x3F;
    pattern_ = powerOn_.pattern;
    mode_ = powerOn_.mode;
    periodMs_ = powerOn_.periodMs;
    step_ = 0;
    ip_ = powerOn_.ip, subnet_ = powerOn_.subnet, gateway_ = powerOn_.gateway;
    requests_ = errors_ = uploads_ = 0;
    born_ = std::chrono::steady_clock::now();
    Relevel(false);  // power-on levels, nothing latched
}

bool Module::ValidHostAddress(uint32_t netOrder) {
    const uint32_t a = HostOrder(netOrder);
    const uint32_t top = a >> 24;
    // Not 0.x, loopback, multicast/reserved, or the broadcast address.
    return top != 0 && top != 127 && top < 224;
}

bool Module::ValidSubnet(uint32_t netOrder) {
    const uint32_t m = HostOrder(netOrder);
    if (m == 0) return false;
    const uint32_t inv = ~m;
    return (inv & (inv + 1)) == 0;  // ones, then zeros
}

bool Module::ValidGateway(uint32_t netOrder) {
    // 0.0.0.0 means "no gateway".
    return netOrder == 0 || ValidHostAddress(netOrder);
}

void Module::Relevel(bool latch) {
    for (int p = 0; p < kPortCount; ++p) {
        const uint8_t now = uint8_t((out_[p] & dir_[p]) | (pattern_[p] & ~dir_[p]));
        if (latch && latchEnable_ >> p & 1) latched_[p] |= uint8_t(now ^ levels_[p]);
        levels_[p] = now;
    }
}

Bytes Module::Status() const {
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - born_);
    Bytes s;
    s.reserve(40);
    s.push_back(char(kStatusLayout));
    s.push_back(char(kFirmwareMajor));
    s.push_back(char(kFirmwareMinor));
    s.push_back(char(index_));
    s += IntToBytes(ip_);
    s += IntToBytes(subnet_);
    s += IntToBytes(gateway_);
    s += IntToBytes(uint32_t(up.count()));
    s += IntToBytes(requests_);
    s += IntToBytes(errors_);
    s += IntToBytes(uploads_);
    s.push_back(char(std::min<uint32_t>(connections_, 255)));
    s.append(reinterpret_cast<const char *>(dir_.data()), dir_.size());
    s.push_back(char(latchEnable_));
    return s;
}

std::optional<Bytes> Module::Handle(std::string_view content, UploadState &upload) {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_;
    Request req{content.size() < 4 ? std::string_view() : content.substr(4), upload};
    const Bytes r = content.size() < 4 ? ErrReply(kErrMalformed) : Execute(content.substr(0, 4), req);
    if (!req.reply) return std::nullopt;
    if (r.size() >= 5 && r.compare(1, 4, "_Err") == 0) ++errors_;
    return r;
}

Bytes Module::CountedError(uint32_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_;
    ++errors_;
    return ErrReply(code);
}

namespace {

Bytes Ok(std::string_view status, std::string_view payload) {
    Bytes c(status);
    c.append(payload);
    return MakeFrame(c);
}

Bytes ReadOk(const Bytes &data) { return Ok("R_OK", MakeFrame(data)); }

Bytes PortBytes(const std::array<uint8_t, kPortCount> &a) {
    return Bytes(reinterpret_cast<const char *>(a.data()), a.size());
}

}  // namespace

// The module's commands by code; one that is not here is answered with
// kErrUnknownCommand.
const Module::Command Module::kCommands[] = {
    {"RSta", &Module::ReadStatus},     {"RADI", &Module::ReadLevels},     {"RAWL", &Module::ReadLatched},
    {"ChIO", &Module::Configure},      {"WADO", &Module::WriteAll},       {"WPDO", &Module::WriteMasked},
    {"ChIP", &Module::ChangeIp},       {"ChSN", &Module::ChangeSubnet},   {"ChGW", &Module::ChangeGateway},
    {"ChNW", &Module::ChangeNetwork},  {"Upld", &Module::UploadBegin},    {"UDat", &Module::UploadData},
    {"UFin", &Module::UploadFinish},
};

Bytes Module::Execute(std::string_view code, Request &r) {
    for (const Command &c : kCommands)
        if (code == c.code) return (this->*c.run)(r);
    return ErrReply(kErrUnknownCommand);
}

Bytes Module::ReadStatus(Request &r) {
    if (!r.params.empty()) return ErrReply(kErrMalformed);
    return ReadOk(Status());
}

Bytes Module::ReadLevels(Request &r) {
    if (!r.params.empty()) return ErrReply(kErrMalformed);
    return ReadOk(PortBytes(levels_));
}

Bytes Module::ReadLatched(Request &r) {
    std::string_view latch;
    if (!TakeInner(r.params, latch) || latch.size() != 1 || !r.params.empty()) return ErrReply(kErrMalformed);
    const Bytes data = PortBytes(levels_) + PortBytes(latched_);
    if (latch[0] != 0) latched_.fill(0);
    return ReadOk(data);
}

Bytes Module::Configure(Request &r) {
    std::string_view cfg, bits;
    if (!TakeInner(r.params, cfg) || !TakeInner(r.params, bits) || !r.params.empty() ||
        bits.size() != (cfg.size() + 7) / 8)
        return ErrReply(kErrMalformed);
    // A well-formed count of 0 is a count out of range, like 7.
    if (cfg.empty() || cfg.size() > kPortCount) return ErrReply(kErrOutOfRange);
    for (std::size_t p = 0; p < cfg.size(); ++p) {
        dir_[p] = uint8_t(cfg[p]);
        const bool latch = uint8_t(bits[0]) >> p & 1;
        latchEnable_ = uint8_t(latch ? latchEnable_ | 1u << p : latchEnable_ & ~(1u << p));
    }
    Relevel();
    return Ok("W_OK", Bytes(1, char(cfg.size())));
}

Bytes Module::WriteAll(Request &r) {
    std::string_view data;
    if (!TakeInner(r.params, data) || !r.params.empty()) return ErrReply(kErrMalformed);
    if (data.empty() || data.size() > kPortCount) return ErrReply(kErrOutOfRange);
    for (std::size_t p = 0; p < data.size(); ++p) out_[p] = uint8_t(data[p]);
    Relevel();
    return Ok("W_OK", Bytes(1, char(data.size())));
}

Bytes Module::WriteMasked(Request &r) {
    std::string_view md;
    if (!TakeInner(r.params, md) || !r.params.empty()) return ErrReply(kErrMalformed);
    if (md.size() % 2 != 0) return ErrReply(kErrOddMaskData);
    const std::size_t n = md.size() / 2;
    if (n == 0 || n > kPortCount) return ErrReply(kErrOutOfRange);
    for (std::size_t p = 0; p < n; ++p) {
        const uint8_t mask = uint8_t(md[p]), data = uint8_t(md[n + p]);
        out_[p] = uint8_t((out_[p] & ~mask) | (data & mask));
    }
    Relevel();
    return Ok("W_OK", Bytes(1, char(n)));
}

Bytes Module::ChangeAddress(Request &r, uint32_t &field, bool (*valid)(uint32_t)) {
    if (r.params.size() != 4) return ErrReply(kErrMalformed);
    const uint32_t a = LoadLE(r.params);
    if (!valid(a)) return ErrReply(kErrOutOfRange);
    field = a;
    return Ok("W_OK", r.params);
}

Bytes Module::ChangeIp(Request &r) { return ChangeAddress(r, ip_, ValidHostAddress); }
Bytes Module::ChangeSubnet(Request &r) { return ChangeAddress(r, subnet_, ValidSubnet); }
Bytes Module::ChangeGateway(Request &r) { return ChangeAddress(r, gateway_, ValidGateway); }

Bytes Module::ChangeNetwork(Request &r) {
    const std::string_view p = r.params;
    if (p.size() != 12) return ErrReply(kErrMalformed);
    const uint32_t ip = LoadLE(p), sn = LoadLE(p.substr(4)), gw = LoadLE(p.substr(8));
    if (!ValidHostAddress(ip) || !ValidSubnet(sn) || !ValidGateway(gw)) return ErrReply(kErrOutOfRange);
    ip_ = ip, subnet_ = sn, gateway_ = gw;
    return Ok("W_OK", p);
}

Bytes Module::UploadBegin(Request &r) {
    if (r.params.size() != 6) return ErrReply(kErrMalformed);
    r.upload = UploadState{};
    r.upload.active = true;
    r.upload.announcedCount = LoadLE(r.params);
    r.upload.announcedChecksum = uint16_t(uint8_t(r.params[4]) | uint8_t(r.params[5]) << 8);
    r.reply = false;
    return {};
}

Bytes Module::UploadData(Request &r) {
    UploadState &u = r.upload;
    if (!u.active) return ErrReply(kErrUploadSequence);
    ++u.records;
    for (char c : r.params) u.sum = uint16_t(u.sum + uint8_t(c));
    if (u.firstBadRecord == 0 && !RecordValid(r.params)) u.firstBadRecord = u.records;
    r.reply = false;
    return {};
}

Bytes Module::UploadFinish(Request &r) {
    if (!r.upload.active) return ErrReply(kErrUploadSequence);
    const UploadState u = r.upload;
    r.upload = UploadState{};
    if (r.params.size() != 2) return ErrReply(kErrMalformed);
    if (u.records != u.announcedCount) return ErrReply(kErrUploadCount);
    if (uint16_t(u.sum + u.announcedChecksum) != 0) return ErrReply(kErrUploadChecksum);
    if (u.firstBadRecord != 0) return ErrReply(kErrUploadRecord);
    ++uploads_;
    return Ok("W_OK", IntToBytes(u.records));
}

void Module::SetPowerOnInputs(const std::array<uint8_t, kPortCount> &pattern) {
    std::lock_guard<std::mutex> lock(mu_);
    pattern_ = pattern;
    Relevel(false);
}

void Module::SetInputLine(int line, bool level) {
    std::lock_guard<std::mutex> lock(mu_);
    uint8_t &p = pattern_[line / 8];
    p = uint8_t(level ? p | 1u << (line % 8) : p & ~(1u << (line % 8)));
    Relevel();
}

void Module::SetInputPort(int port, uint8_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    pattern_[port] = value;
    Relevel();
}

void Module::SetPattern(PatternMode mode, uint32_t periodMs) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    periodMs_ = periodMs;
    step_ = 0;
}

bool Module::StepPattern() {
    std::lock_guard<std::mutex> lock(mu_);
    if (mode_ == PatternMode::Static) return false;
    ++step_;
    uint64_t bits = 0;
    switch (mode_) {
    case PatternMode::Walk: bits = uint64_t(1) << ((step_ - 1) % kLineCount); break;
    case PatternMode::Count: bits = step_; break;
    case PatternMode::Toggle: bits = (step_ & 1) ? (uint64_t(1) << kLineCount) - 1 : 0; break;
    case PatternMode::Static: break;
    }
    for (int p = 0; p < kPortCount; ++p) pattern_[p] = uint8_t(bits >> (8 * p));
    Relevel();
    return true;
}

void Module::SetNetwork(uint32_t ip, uint32_t subnet, uint32_t gateway) {
    std::lock_guard<std::mutex> lock(mu_);
    ip_ = ip, subnet_ = subnet, gateway_ = gateway;
}

void Module::ConnectionOpened() {
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
}

void Module::ConnectionClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    --connections_;
}

Snapshot Module::Snap() const {
    std::lock_guard<std::mutex> lock(mu_);
    Snapshot s;
    s.direction = dir_;
    s.outputs = out_;
    s.pattern = pattern_;
    s.levels = levels_;
    s.latched = latched_;
    s.latchEnable = latchEnable_;
    s.ip = ip_, s.subnet = subnet_, s.gateway = gateway_;
    s.requests = requests_, s.errors = errors_, s.uploads = uploads_;
    s.connections = connections_;
    s.mode = mode_;
    s.periodMs = periodMs_;
    return s;
}

}  // namespace velkor::sim
