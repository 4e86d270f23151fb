/*
 * Decodes the status block into StatusFields, renders it as JSON, aligned text or a one-line
 * summary, and performs checked reads through a Device. DecodeStatus is the single decoder, and
 * the renderers take its optional result, so an unknown layout flows through as nullopt and each
 * renderer has its own fallback. ReadReply is the common read path: it sizes a frame buffer, lets
 * the library fill it, shrinks it to the returned length and rejects a size the read does not
 * expect.
 */
#include "status_block.h"

#include <fmt/format.h>

#include "format.h"

namespace velkor::cli {

namespace {

using namespace protocol;

std::string Uptime(uint32_t s) {
    // 90061 s gives "1 d 1:01:01"; under a day the days part is left out.
    const uint32_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
    return d ? fmt::format("{} s ({} d {}:{:02}:{:02})", s, d, h, m, sec)
             : fmt::format("{} s ({}:{:02}:{:02})", s, h, m, sec);
}

// A view over the same bytes, not a copy, valid only while the Bytes live.
std::string_view View(const Bytes &b) { return {reinterpret_cast<const char *>(b.data()), b.size()}; }

}  // namespace

std::string StatusFields::Firmware() const { return fmt::format("{}.{}", firmwareMajor, firmwareMinor); }

std::optional<StatusFields> DecodeStatus(const Bytes &bytes) {
    const std::string_view b = View(bytes);
    // Every field read below comes only after StatusKnown accepts the block.
    if (!StatusKnown(b)) return std::nullopt;
    auto dotted = [&](StatusFieldId id) { return Dotted(bytes.data() + kStatusFields[id].offset); };
    StatusFields f;
    f.layout = int(FieldValue(b, kStLayout));
    // The firmware field holds the major version in its low byte and the minor in the byte above
    // it.
    f.firmwareMajor = int(FieldValue(b, kStFirmware) & 0xFF);
    f.firmwareMinor = int(FieldValue(b, kStFirmware) >> 8);
    f.moduleIndex = int(FieldValue(b, kStModuleIndex));
    f.ip = dotted(kStIp);
    f.subnet = dotted(kStSubnet);
    f.gateway = dotted(kStGateway);
    f.uptimeS = FieldValue(b, kStUptime);
    f.requests = FieldValue(b, kStRequests);
    f.errorReplies = FieldValue(b, kStErrorReplies);
    f.uploads = FieldValue(b, kStUploads);
    f.connections = int(FieldValue(b, kStConnections));
    const std::string_view dirs = FieldBytes(b, kStDirections);
    // One direction byte per port, as many as the array holds.
    for (std::size_t p = 0; p < f.directions.size(); ++p) f.directions[p] = uint8_t(dirs[p]);
    f.latchEnable = uint8_t(FieldValue(b, kStLatchEnable));
    return f;
}

json StatusJson(const std::optional<StatusFields> &f) {
    if (!f) return nullptr;
    // The table's field names, in its order; the firmware's parts as well.
    json j = json::object();
    auto put = [&](StatusFieldId id, json v) { j[kStatusFields[id].name] = std::move(v); };
    put(kStLayout, f->layout);
    put(kStFirmware, f->Firmware());
    // The split parts go under fixed names beside the table's combined firmware text.
    j["firmware_major"] = f->firmwareMajor;
    j["firmware_minor"] = f->firmwareMinor;
    put(kStModuleIndex, f->moduleIndex);
    put(kStIp, f->ip);
    put(kStSubnet, f->subnet);
    put(kStGateway, f->gateway);
    put(kStUptime, f->uptimeS);
    put(kStRequests, f->requests);
    put(kStErrorReplies, f->errorReplies);
    put(kStUploads, f->uploads);
    put(kStConnections, f->connections);
    put(kStDirections, f->directions);
    put(kStLatchEnable, f->latchEnable);
    return j;
}

std::string StatusText(const Bytes &b, const std::optional<StatusFields> &f) {
    // Without fields, a non-empty block still shows its first byte as the layout version.
    if (!f)
        return b.empty() ? "  (the module sent no status bytes)\n"
                         : fmt::format("  (layout version {} is not known: bytes only)\n", b[0]);
    std::string latch;
    // Lists the ports whose latch bit is set: 0x05 gives " 0 2", printed as "(ports 0 2)".
    for (int p = 0; p < kPortCount; ++p)
        if (f->latchEnable >> p & 1) latch += fmt::format(" {}", p);
    std::string s;
    auto row = [&s](StatusFieldId id, const std::string &value) {
        s += fmt::format("  {:<19}{}\n", kStatusFields[id].label, value);
    };
    row(kStLayout, fmt::format("{}", f->layout));
    row(kStFirmware, f->Firmware());
    row(kStModuleIndex, fmt::format("{}", f->moduleIndex));
    row(kStIp, f->ip);
    row(kStSubnet, f->subnet);
    row(kStGateway, f->gateway);
    row(kStUptime, Uptime(f->uptimeS));
    row(kStRequests, fmt::format("{}", f->requests));
    row(kStErrorReplies, fmt::format("{}", f->errorReplies));
    row(kStUploads, fmt::format("{}", f->uploads));
    row(kStConnections, f->connections == 255 ? std::string("255 or more") : fmt::format("{}", f->connections));
    row(kStDirections, HexSpaced(Bytes(f->directions.begin(), f->directions.end())) +
                           fmt::format("  (ports 0-{}; bit set: output)", kPortCount - 1));
    row(kStLatchEnable, fmt::format("{:02X}  (ports{})", f->latchEnable, latch.empty() ? " none" : latch));
    return s;
}

std::string StatusSummary(const Bytes &b, const std::optional<StatusFields> &f) {
    return f ? fmt::format("module {}, firmware {}, ip {}", f->moduleIndex, f->Firmware(), f->ip)
             : fmt::format("{} status bytes", b.size());
}

// An empty text from CheckReplySize means the size is right. Otherwise the Failure carries
// INVALID_DATA with module code 0 and has outOfStep set, so callers do not use the connection
// again.
std::optional<Failure> WrongReply(const Device &dev, tools::Read read, std::size_t size) {
    const std::string problem = tools::CheckReplySize(read, size);
    if (problem.empty()) return std::nullopt;
    Failure f(VKR_ERROR_INVALID_DATA, 0,
              fmt::format("{} ({}): {} ({})", vkr_result_name(VKR_ERROR_INVALID_DATA), VKR_ERROR_INVALID_DATA,
                          problem, dev.Where()));
    f.outOfStep = true;
    return f;
}

Bytes ReadReply(Device &dev, tools::Read read, uint32_t latch) {
    // The size is passed in and out: the library is given the buffer's capacity and returns the
    // byte count, which resize then applies.
    Bytes buf(kMaxFrame);
    int32_t size = static_cast<int32_t>(buf.size());
    switch (read) {
    case tools::Read::Status: dev.Check(VKR_GetStatus(dev.Handle(), &size, buf.data())); break;
    case tools::Read::Inputs: dev.Check(VKR_DIO_ReadAll(dev.Handle(), &size, buf.data())); break;
    case tools::Read::Latched: dev.Check(VKR_CSA_ReadAllWithLatch(dev.Handle(), &size, buf.data(), latch)); break;
    }
    buf.resize(static_cast<std::size_t>(size));
    // Reached only after the library call succeeded; a failed call has already thrown through
    // Check.
    if (auto wrong = WrongReply(dev, read, buf.size())) throw *wrong;
    return buf;
}

Bytes ReadStatus(Device &dev) { return ReadReply(dev, tools::Read::Status); }

std::optional<tools::Directions> ReadDirections(Device &dev) {
    std::optional<StatusFields> f;
    try {
        f = DecodeStatus(ReadStatus(dev));
    } catch (const Failure &e) {
        // Only a module refusal becomes "directions unknown"; time-outs and connection failures
        // still propagate.
        if (e.code != VKR_ERROR_BAD_NET_RESP) throw;
    }
    if (!f) return std::nullopt;
    return f->directions;
}

void NoteInputWrites(const std::string &command, const std::optional<tools::Directions> &directions,
                     const Bytes &mask, json &j) {
    // Without directions the note is empty, so the warning is null and nothing goes to stderr.
    const std::string note = directions ? tools::InputWriteNote(tools::InputLines(*directions, mask)) : "";
    j["warning"] = note.empty() ? json(nullptr) : json(note);
    if (note.empty()) return;
    fmt::print(stderr, "velkor {}: {}\n", command, note);
    std::fflush(stderr);
}

}  // namespace velkor::cli
