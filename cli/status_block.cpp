#include "status_block.h"

#include <fmt/format.h>

namespace velkor::cli {

namespace {

constexpr std::size_t kLayoutSize = 40;

uint32_t Le32(const Bytes &b, std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::string Uptime(uint32_t s) {
    const uint32_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
    return d ? fmt::format("{} s ({} d {}:{:02}:{:02})", s, d, h, m, sec)
             : fmt::format("{} s ({}:{:02}:{:02})", s, h, m, sec);
}

}  // namespace

std::string StatusFields::Firmware() const { return fmt::format("{}.{}", firmwareMajor, firmwareMinor); }

std::optional<StatusFields> DecodeStatus(const Bytes &b) {
    if (b.size() < kLayoutSize || b[0] != 1) return std::nullopt;
    StatusFields f;
    f.layout = b[0];
    f.firmwareMajor = b[1];
    f.firmwareMinor = b[2];
    f.moduleIndex = b[3];
    f.ip = Dotted(&b[4]);
    f.subnet = Dotted(&b[8]);
    f.gateway = Dotted(&b[12]);
    f.uptimeS = Le32(b, 16);
    f.requests = Le32(b, 20);
    f.errorReplies = Le32(b, 24);
    f.uploads = Le32(b, 28);
    f.connections = b[32];
    for (int p = 0; p < VKR_PORT_COUNT; ++p) f.directions[p] = b[33 + p];
    f.latchEnable = b[39];
    return f;
}

json StatusJson(const std::optional<StatusFields> &f) {
    if (!f) return nullptr;
    return json{{"layout_version", f->layout},
                {"firmware", f->Firmware()},
                {"firmware_major", f->firmwareMajor},
                {"firmware_minor", f->firmwareMinor},
                {"module_index", f->moduleIndex},
                {"ip", f->ip},
                {"subnet", f->subnet},
                {"gateway", f->gateway},
                {"uptime_s", f->uptimeS},
                {"requests", f->requests},
                {"error_replies", f->errorReplies},
                {"uploads", f->uploads},
                {"connections", f->connections},
                {"directions", f->directions},
                {"latch_enable", f->latchEnable}};
}

std::string StatusText(const Bytes &b, const std::optional<StatusFields> &f) {
    if (!f)
        return b.empty() ? "  (the module sent no status bytes)\n"
                         : fmt::format("  (layout version {} is not known: bytes only)\n", b[0]);
    std::string latch;
    for (int p = 0; p < VKR_PORT_COUNT; ++p)
        if (f->latchEnable >> p & 1) latch += fmt::format(" {}", p);
    std::string s;
    auto row = [&s](const char *name, const std::string &value) { s += fmt::format("  {:<19}{}\n", name, value); };
    row("layout version", fmt::format("{}", f->layout));
    row("firmware", f->Firmware());
    row("module index", fmt::format("{}", f->moduleIndex));
    row("ip address", f->ip);
    row("subnet mask", f->subnet);
    row("gateway", f->gateway);
    row("uptime", Uptime(f->uptimeS));
    row("requests received", fmt::format("{}", f->requests));
    row("\"_Err\" replies", fmt::format("{}", f->errorReplies));
    row("uploads accepted", fmt::format("{}", f->uploads));
    row("connections open", f->connections == 255 ? std::string("255 or more") : fmt::format("{}", f->connections));
    row("directions", HexSpaced(Bytes(f->directions.begin(), f->directions.end())) + "  (ports 0-5; bit set: output)");
    row("latch enable", fmt::format("{:02X}  (ports{})", f->latchEnable, latch.empty() ? " none" : latch));
    return s;
}

std::string StatusSummary(const Bytes &b, const std::optional<StatusFields> &f) {
    return f ? fmt::format("module {}, firmware {}, ip {}", f->moduleIndex, f->Firmware(), f->ip)
             : fmt::format("{} status bytes", b.size());
}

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
    Bytes buf(kMaxFrame);
    int32_t size = static_cast<int32_t>(buf.size());
    switch (read) {
    case tools::Read::Status: dev.Check(VKR_GetStatus(dev.Handle(), &size, buf.data())); break;
    case tools::Read::Inputs: dev.Check(VKR_DIO_ReadAll(dev.Handle(), &size, buf.data())); break;
    case tools::Read::Latched: dev.Check(VKR_CSA_ReadAllWithLatch(dev.Handle(), &size, buf.data(), latch)); break;
    }
    buf.resize(static_cast<std::size_t>(size));
    if (auto wrong = WrongReply(dev, read, buf.size())) throw *wrong;
    return buf;
}

Bytes ReadStatus(Device &dev) { return ReadReply(dev, tools::Read::Status); }

std::optional<tools::Directions> ReadDirections(Device &dev) {
    std::optional<StatusFields> f;
    try {
        f = DecodeStatus(ReadStatus(dev));
    } catch (const Failure &e) {
        if (e.code != VKR_ERROR_BAD_NET_RESP) throw;
    }
    if (!f) return std::nullopt;
    return f->directions;
}

void NoteInputWrites(const std::string &command, const std::optional<tools::Directions> &directions,
                     const Bytes &mask, json &j) {
    const std::string note = directions ? tools::InputWriteNote(tools::InputLines(*directions, mask)) : "";
    j["warning"] = note.empty() ? json(nullptr) : json(note);
    if (note.empty()) return;
    fmt::print(stderr, "velkor {}: {}\n", command, note);
    std::fflush(stderr);
}

}  // namespace velkor::cli
