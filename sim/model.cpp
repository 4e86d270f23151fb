/*
 * Simulates one module: Handle takes a request's content under the module's mutex, counts it, and
 * Execute finds its command code in kCommands and runs that handler, whose reply is framed by Ok,
 * ReadOk or ErrReply. Every change to directions, outputs or the input pattern ends in Relevel,
 * whether it comes from a command or a control-side setter; Relevel recomputes levels and latches
 * changed lines. Upload frames keep running totals in the caller's per-connection UploadState and
 * answer only at the end. Reset restores what KeepAsPowerOn last kept.
 */
#include "model.h"

#include <algorithm>
#include <cstring>

namespace velkor::sim {

namespace {

constexpr uint8_t kFirmwareMajor = 1;
constexpr uint8_t kFirmwareMinor = 4;

// Reads up to four bytes little-endian, and a shorter view leaves the upper bytes zero. With
// address bytes in dotted order it yields the same layout as NetAddress.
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

// Packs the dotted bytes first-lowest, the layout LoadLE and the scenario's Address also produce,
// so NetAddress(192, 168, 1, 1) is 0x0101A8C0.
uint32_t NetAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Splits "n + n bytes" (an inner frame) off the front of params; false when
// the length byte promises more than is there.
bool TakeInner(std::string_view &params, std::string_view &inner) {
    if (params.empty()) return false;
    const std::size_t n = uint8_t(params[0]);
    // With a length byte of 3, params must hold at least 4 bytes. Whatever follows the inner frame
    // stays in params for the next TakeInner or the caller's emptiness check.
    if (params.size() < 1 + n) return false;
    inner = params.substr(1, n);
    params.remove_prefix(1 + n);
    return true;
}

}  // namespace

Bytes MakeFrame(std::string_view content) {
    // Content longer than 255 bytes cannot be counted in the single length byte, so it is cut
    // there; "abc" becomes the four bytes 3, 'a', 'b', 'c'.
    if (content.size() > 255) content = content.substr(0, 255);
    Bytes f;
    f.reserve(content.size() + 1);
    f.push_back(char(content.size()));
    f.append(content);
    return f;
}

// Little-endian: 0x01020304 gives the bytes 4, 3, 2, 1.
Bytes IntToBytes(uint32_t v) {
    return Bytes{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

// An error reply frames kError followed by the code's four bytes, the shape Handle looks for when
// it counts errors.
Bytes ErrReply(uint32_t code) { return MakeFrame(Bytes(protocol::kError) + IntToBytes(code)); }

const char *PatternName(PatternMode m) {
    switch (m) {
    case PatternMode::Static: return "static";
    case PatternMode::Walk: return "walk";
    case PatternMode::Count: return "count";
    case PatternMode::Toggle: return "toggle";
    }
    // Reached only by a value outside the enumerators, which then reads as static.
    return "static";
}

// Matches only the exact lower-case names PatternName produces; anything else gives nullopt.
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
    // Without this, a Reset before any scenario set-up would restore the zeroed PowerOn defaults
    // instead of these addresses.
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
    // 0x3F sets one bit for each of the six ports, so every port latches again after a reset.
    latchEnable_ = 0x3F;
    pattern_ = powerOn_.pattern;
    mode_ = powerOn_.mode;
    periodMs_ = powerOn_.periodMs;
    step_ = 0;
    ip_ = powerOn_.ip, subnet_ = powerOn_.subnet, gateway_ = powerOn_.gateway;
    requests_ = errors_ = uploads_ = 0;
    // Uptime restarts from here. connections_ is left alone because open connections survive the
    // reset.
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
    // An all-zero mask inverts to all ones, which would pass the run test below, so it is refused
    // here.
    if (m == 0) return false;
    const uint32_t inv = ~m;
    return (inv & (inv + 1)) == 0;  // ones, then zeros
}

bool Module::ValidGateway(uint32_t netOrder) {
    // 0.0.0.0 means "no gateway".
    return netOrder == 0 || ValidHostAddress(netOrder);
}

// Lines set as outputs (direction bit 1) report the output register and the others the input
// pattern: direction 0x0F, outputs 0x05 and pattern 0xA0 give 0xA5. With latch on, a latch-enabled
// port ORs its changed bits into latched_, where they stay until a clearing read.
void Module::Relevel(bool latch) {
    for (int p = 0; p < kPortCount; ++p) {
        const uint8_t now = uint8_t((out_[p] & dir_[p]) | (pattern_[p] & ~dir_[p]));
        if (latch && latchEnable_ >> p & 1) latched_[p] |= uint8_t(now ^ levels_[p]);
        levels_[p] = now;
    }
}

Bytes Module::Status() const {
    using namespace protocol;
    // Measured from born_, which Reset moves, so uptime counts from the last reset.
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - born_);
    Bytes s(kStatusSize, '\0');
    PutField(s, kStLayout, kStatusLayout);
    // Major goes in the low byte and minor in the next: 1 | 4 << 8 gives 0x0401.
    PutField(s, kStFirmware, kFirmwareMajor | kFirmwareMinor << 8);
    PutField(s, kStModuleIndex, uint32_t(index_));
    PutField(s, kStIp, ip_);
    PutField(s, kStSubnet, subnet_);
    PutField(s, kStGateway, gateway_);
    PutField(s, kStUptime, uint32_t(up.count()));
    PutField(s, kStRequests, requests_);
    PutField(s, kStErrorReplies, errors_);
    PutField(s, kStUploads, uploads_);
    // Clamped so the status never reports more than 255 connections.
    PutField(s, kStConnections, std::min<uint32_t>(connections_, 255));
    PutFieldBytes(s, kStDirections, dir_.data());
    PutField(s, kStLatchEnable, latchEnable_);
    return s;
}

// The lock covers the whole command, so handlers read and change state without further locking and
// requests from other connections wait their turn.
std::optional<Bytes> Module::Handle(std::string_view content, UploadState &upload) {
    std::lock_guard<std::mutex> lock(mu_);
    // Every frame counts as a request, including upload frames that get no reply.
    ++requests_;
    // Content shorter than a command word gets empty params and a Malformed reply without running
    // any handler.
    Request req{content.size() < protocol::kWordSize ? std::string_view() : content.substr(protocol::kWordSize), upload};
    const Bytes r = content.size() < protocol::kWordSize ? ErrReply(ModuleCode::Malformed)
                                                           : Execute(content.substr(0, protocol::kWordSize), req);
    // A handler that cleared reply (upload begin and data) has its empty result dropped here, and
    // nothing is counted as an error.
    if (!req.reply) return std::nullopt;
    // A reply counts as an error when its status word, just after the length byte, is kError,
    // whichever handler produced it.
    if (r.size() >= 5 && std::string_view(r).substr(1, 4) == protocol::kError) ++errors_;
    return r;
}

// For errors raised outside Handle. It takes mu_ itself, so it cannot be called while the lock is
// already held.
Bytes Module::CountedError(uint32_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    ++requests_;
    ++errors_;
    return ErrReply(code);
}

namespace {

// A reply is the status word followed by the payload, all in one frame.
Bytes Ok(std::string_view status, std::string_view payload) {
    Bytes c(status);
    c.append(payload);
    return MakeFrame(c);
}

// Read data is framed again inside the reply, so a read reply carries two length bytes, the outer
// one and the data's own.
Bytes ReadOk(const Bytes &data) { return Ok(protocol::kReadOk, MakeFrame(data)); }

// Copies the port bytes in port order, port 0 first.
Bytes PortBytes(const std::array<uint8_t, kPortCount> &a) {
    return Bytes(reinterpret_cast<const char *>(a.data()), a.size());
}

}  // namespace

// The module's commands, one handler for each command of the table; a code
// that is not here is answered with ModuleCode::UnknownCommand.
const Module::Command Module::kCommands[] = {
    {&protocol::kReadStatus, &Module::ReadStatus},      {&protocol::kReadInputs, &Module::ReadLevels},
    {&protocol::kReadLatched, &Module::ReadLatched},    {&protocol::kConfigure, &Module::Configure},
    {&protocol::kWriteAll, &Module::WriteAll},          {&protocol::kWriteMasked, &Module::WriteMasked},
    {&protocol::kChangeIp, &Module::ChangeIp},          {&protocol::kChangeSubnet, &Module::ChangeSubnet},
    {&protocol::kChangeGateway, &Module::ChangeGateway}, {&protocol::kChangeNetwork, &Module::ChangeNetwork},
    {&protocol::kUploadBegin, &Module::UploadBegin},    {&protocol::kUploadData, &Module::UploadData},
    {&protocol::kUploadEnd, &Module::UploadFinish},
};
// Linear search over the table, first match wins. The static_assert ties the table's size to
// protocol::kCommandCount, so a table that differs in size from the protocol's count does not
// compile.
Bytes Module::Execute(std::string_view code, Request &r) {
    static_assert(sizeof kCommands / sizeof kCommands[0] == protocol::kCommandCount,
                  "the simulator handles every command of the table");
    for (const Command &c : kCommands)
        if (code == c.command->code) return (this->*c.run)(r);
    return ErrReply(ModuleCode::UnknownCommand);
}

Bytes Module::ReadStatus(Request &r) {
    if (!r.params.empty()) return ErrReply(ModuleCode::Malformed);
    return ReadOk(Status());
}

Bytes Module::ReadLevels(Request &r) {
    if (!r.params.empty()) return ErrReply(ModuleCode::Malformed);
    return ReadOk(PortBytes(levels_));
}

Bytes Module::ReadLatched(Request &r) {
    std::string_view latch;
    // The parameter is one inner frame of exactly one byte, the clear flag, and nothing may follow
    // it.
    if (!TakeInner(r.params, latch) || latch.size() != 1 || !r.params.empty()) return ErrReply(ModuleCode::Malformed);
    // Levels and latches are copied before clearing, so the reply still shows the changes it
    // clears: six level bytes, then six latch bytes.
    const Bytes data = PortBytes(levels_) + PortBytes(latched_);
    if (latch[0] != 0) latched_.fill(0);
    return ReadOk(data);
}

Bytes Module::Configure(Request &r) {
    std::string_view cfg, bits;
    // Params are two inner frames. The first holds a direction byte per port. The second holds
    // latch-enable bits, one per given port rounded up to whole bytes, so six ports need exactly
    // one bits byte.
    if (!TakeInner(r.params, cfg) || !TakeInner(r.params, bits) || !r.params.empty() ||
        bits.size() != (cfg.size() + 7) / 8)
        return ErrReply(ModuleCode::Malformed);
    // A well-formed count of 0 is a count out of range, like 7.
    if (cfg.empty() || cfg.size() > kPortCount) return ErrReply(ModuleCode::OutOfRange);
    // Only the given ports change, so with three direction bytes, ports 3 to 5 keep their
    // direction and latch enable. Bit p of the first bits byte sets or clears port p's latch
    // enable.
    for (std::size_t p = 0; p < cfg.size(); ++p) {
        dir_[p] = uint8_t(cfg[p]);
        const bool latch = uint8_t(bits[0]) >> p & 1;
        latchEnable_ = uint8_t(latch ? latchEnable_ | 1u << p : latchEnable_ & ~(1u << p));
    }
    // Turning a line from input to output can change its level, and that change latches like any
    // other.
    Relevel();
    // The reply repeats how many ports were configured.
    return Ok(protocol::kWriteOk, Bytes(1, char(cfg.size())));
}

Bytes Module::WriteAll(Request &r) {
    std::string_view data;
    if (!TakeInner(r.params, data) || !r.params.empty()) return ErrReply(ModuleCode::Malformed);
    if (data.empty() || data.size() > kPortCount) return ErrReply(ModuleCode::OutOfRange);
    // Outputs are stored even for input lines; they only show on a line once its direction bit
    // makes it an output.
    for (std::size_t p = 0; p < data.size(); ++p) out_[p] = uint8_t(data[p]);
    Relevel();
    return Ok(protocol::kWriteOk, Bytes(1, char(data.size())));
}

Bytes Module::WriteMasked(Request &r) {
    std::string_view md;
    if (!TakeInner(r.params, md) || !r.params.empty()) return ErrReply(ModuleCode::Malformed);
    if (md.size() % 2 != 0) return ErrReply(ModuleCode::OddMaskData);
    // The inner frame holds n masks, then n data bytes. Mask 0x0F with data 0x03 keeps port 0's
    // top four outputs and sets its low four to 0011.
    const std::size_t n = md.size() / 2;
    if (n == 0 || n > kPortCount) return ErrReply(ModuleCode::OutOfRange);
    for (std::size_t p = 0; p < n; ++p) {
        const uint8_t mask = uint8_t(md[p]), data = uint8_t(md[n + p]);
        out_[p] = uint8_t((out_[p] & ~mask) | (data & mask));
    }
    Relevel();
    return Ok(protocol::kWriteOk, Bytes(1, char(n)));
}

Bytes Module::ChangeAddress(Request &r, uint32_t &field, bool (*valid)(uint32_t)) {
    // Takes four raw bytes in dotted order, not an inner frame, and echoes them back on success.
    // An invalid address leaves the field unchanged.
    if (r.params.size() != 4) return ErrReply(ModuleCode::Malformed);
    const uint32_t a = LoadLE(r.params);
    if (!valid(a)) return ErrReply(ModuleCode::OutOfRange);
    field = a;
    return Ok(protocol::kWriteOk, r.params);
}

Bytes Module::ChangeIp(Request &r) { return ChangeAddress(r, ip_, ValidHostAddress); }
Bytes Module::ChangeSubnet(Request &r) { return ChangeAddress(r, subnet_, ValidSubnet); }
Bytes Module::ChangeGateway(Request &r) { return ChangeAddress(r, gateway_, ValidGateway); }

Bytes Module::ChangeNetwork(Request &r) {
    const std::string_view p = r.params;
    if (p.size() != 12) return ErrReply(ModuleCode::Malformed);
    const uint32_t ip = LoadLE(p), sn = LoadLE(p.substr(4)), gw = LoadLE(p.substr(8));
    // All three are checked before any is stored, so a bad gateway leaves the IP and subnet as
    // they were.
    if (!ValidHostAddress(ip) || !ValidSubnet(sn) || !ValidGateway(gw)) return ErrReply(ModuleCode::OutOfRange);
    ip_ = ip, subnet_ = sn, gateway_ = gw;
    return Ok(protocol::kWriteOk, p);
}

Bytes Module::UploadBegin(Request &r) {
    if (r.params.size() != protocol::kUploadBeginParams) return ErrReply(ModuleCode::Malformed);
    // A begin frame discards any upload already in progress on this connection and starts fresh
    // totals.
    r.upload = UploadState{};
    r.upload.active = true;
    // The record count is the first four parameter bytes, little-endian, and the checksum is the
    // next two.
    r.upload.announcedCount = LoadLE(r.params);
    r.upload.announcedChecksum = uint16_t(uint8_t(r.params[4]) | uint8_t(r.params[5]) << 8);
    r.reply = false;
    return {};
}

Bytes Module::UploadData(Request &r) {
    UploadState &u = r.upload;
    if (!u.active) return ErrReply(ModuleCode::UploadSequence);
    // Records are only counted and summed. A bad record does not stop the upload; its 1-based
    // number is kept so the end frame can report it.
    ++u.records;
    // The sum wraps modulo 65536.
    for (char c : r.params) u.sum = uint16_t(u.sum + uint8_t(c));
    if (u.firstBadRecord == 0 && !protocol::ModuleAcceptsRecord(r.params)) u.firstBadRecord = u.records;
    r.reply = false;
    return {};
}

Bytes Module::UploadFinish(Request &r) {
    if (!r.upload.active) return ErrReply(ModuleCode::UploadSequence);
    // The upload is copied and cleared first, so every end frame ends it, even a malformed one,
    // and a later data frame gets UploadSequence.
    const UploadState u = r.upload;
    r.upload = UploadState{};
    if (r.params.size() != protocol::kUploadEndParams) return ErrReply(ModuleCode::Malformed);
    // Checks run in this order, so a wrong count is reported ahead of a bad checksum or a bad
    // record.
    if (u.records != u.announcedCount) return ErrReply(ModuleCode::UploadCount);
    // The announced checksum is the two's complement of the byte sum: a sum of 0x1234 needs
    // 0xEDCC, since 0x1234 + 0xEDCC wraps to 0.
    if (uint16_t(u.sum + u.announcedChecksum) != 0) return ErrReply(ModuleCode::UploadChecksum);
    if (u.firstBadRecord != 0) return ErrReply(ModuleCode::UploadRecord);
    ++uploads_;
    return Ok(protocol::kWriteOk, IntToBytes(u.records));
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

// Restarts the step count but leaves pattern_ alone until the next StepPattern; periodMs_ is only
// stored here.
void Module::SetPattern(PatternMode mode, uint32_t periodMs) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    periodMs_ = periodMs;
    step_ = 0;
}

bool Module::StepPattern() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns before counting, so a static module never advances step_.
    if (mode_ == PatternMode::Static) return false;
    ++step_;
    uint64_t bits = 0;
    switch (mode_) {
    case PatternMode::Walk: bits = uint64_t(1) << ((step_ - 1) % kLineCount); break;
    // Count shows the step number in binary across the lines; bits beyond the ports' bytes are
    // dropped when they are split into ports below.
    case PatternMode::Count: bits = step_; break;
    // Toggle sets every line on odd steps and clears them all on even ones.
    case PatternMode::Toggle: bits = (step_ & 1) ? (uint64_t(1) << kLineCount) - 1 : 0; break;
    case PatternMode::Static: break;
    }
    // Port p takes bits 8p to 8p+7 of the step's bit pattern.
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

// Every field is copied under one lock, so a snapshot never mixes state from before and after a
// change.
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
