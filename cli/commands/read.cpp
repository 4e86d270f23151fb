// velkor read: the input lines as a grid, or just the lines asked for.
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "../command.h"
#include "../lines.h"

namespace velkor::cli {

namespace {

struct ReadOptions {
    int latch = 0;
    CLI::Option *latchOpt = nullptr;
};

int RunRead(const Globals &g, const ReadOptions &o) {
    const bool latched = o.latchOpt->count() > 0;
    Device dev(g);
    Bytes buf(kMaxFrame);
    int32_t size = static_cast<int32_t>(buf.size());
    if (latched)
        dev.Check(VKR_CSA_ReadAllWithLatch(dev.Handle(), &size, buf.data(), static_cast<uint32_t>(o.latch)));
    else
        dev.Check(VKR_DIO_ReadAll(dev.Handle(), &size, buf.data()));
    buf.resize(static_cast<std::size_t>(size));

    // A latched read answers the six levels, then the six latched bytes.
    const std::size_t nLevels = latched ? std::min<std::size_t>(buf.size(), VKR_PORT_COUNT) : buf.size();
    const Bytes levels(buf.begin(), buf.begin() + nLevels);
    const Bytes latchedBytes(buf.begin() + nLevels, buf.end());

    json j = Envelope(g, "read");
    j["latch"] = latched ? json(o.latch) : json(nullptr);
    j["size"] = buf.size();
    j["hex"] = HexCompact(buf);
    j["levels"] = levels;
    j["lines"] = LineArray(levels);
    j["high"] = HighLines(levels);
    if (latched) {
        j["latched"] = latchedBytes;
        j["latched_lines"] = HighLines(latchedBytes);
    }

    std::string text;
    if (latched)
        text = fmt::format("inputs of {} port {} with latch byte {:02X} ({} bytes): {}\n", g.host,
                           VKR_BASE_PORT + g.portIndex, o.latch, buf.size(), HexSpaced(buf));
    else
        text = fmt::format("inputs of {} port {} ({} bytes): {}\n", g.host, VKR_BASE_PORT + g.portIndex, buf.size(),
                           HexSpaced(buf));
    text += Grid(levels, latched ? &latchedBytes : nullptr);
    Emit(g, j, text);
    return kExitOk;
}

}  // namespace

void AddRead(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("read", "the 48 input lines as a 6 x 8 grid");
    auto o = std::make_shared<ReadOptions>();
    o->latchOpt = cmd->add_option("--latch", o->latch, "latched read with this latch byte (0-255; nonzero clears)")
                      ->check(CLI::Range(0, 255));
    OnRun(cmd, [&g, o] { return RunRead(g, *o); });
}

}  // namespace velkor::cli
