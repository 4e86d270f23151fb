// velkor read: the input lines as a grid, or just the lines asked for
// (`read 5 12` prints "5=1 12=0", with --numeric "1 0").
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../interrupt.h"
#include "../lines.h"
#include "../options.h"
#include "../output.h"
#include "../status_block.h"

namespace velkor::cli {

namespace {

// Options of one read command; latchOpt, countOpt and everyOpt are the parsed options, kept so the
// code can tell whether each was given at all.
struct ReadOptions {
    std::vector<int> lines;
    bool numeric = false;
    int latch = 0;
    CLI::Option *latchOpt = nullptr;
    long count = 1;  // --count: reads to make, 0 until Ctrl+C
    int everyMs = 1000;
    CLI::Option *countOpt = nullptr, *everyOpt = nullptr;
};

int RunRead(const Globals &g, const ReadOptions &o, Device &dev) {
    // Whether the read is latched depends on --latch being given, not on its value, since 0 is a
    // valid latch byte.
    const bool latched = o.latchOpt->count() > 0;
    const Bytes buf = ReadReply(dev, latched ? tools::Read::Latched : tools::Read::Inputs, static_cast<uint32_t>(o.latch));

    // A latched read answers the six levels, then the six latched bytes.
    const std::size_t nLevels = latched ? std::size_t(VKR_PORT_COUNT) : buf.size();
    const Bytes levels(buf.begin(), buf.begin() + nLevels);
    // In a plain read nLevels is the whole buffer, so latchedBytes is empty.
    const Bytes latchedBytes(buf.begin() + nLevels, buf.end());

    json j = Envelope(g, "read");
    // A plain read reports latch as null rather than a byte.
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
    // With LINE arguments the output is only the asked lines and the function returns before the
    // header and grid; the JSON entries keep both line and value even with --numeric.
    if (!o.lines.empty()) {
        // Just the lines asked for, in the order given.
        json values = json::array();
        for (int line : o.lines) {
            const int v = LineOf(levels, static_cast<std::size_t>(line));
            values.push_back({{"line", line}, {"value", v}});
            if (!text.empty()) text += ' ';
            text += o.numeric ? fmt::format("{}", v) : fmt::format("{}={}", line, v);
        }
        j["values"] = values;
        Emit(g, j, text + "\n");
        return kExitOk;
    }
    // The header names the port as VKR_BASE_PORT plus the port index and shows every byte read,
    // levels and latched bytes alike.
    if (latched)
        text = fmt::format("inputs of {} port {} with latch byte {:02X} ({} bytes): {}\n", g.host,
                           VKR_BASE_PORT + g.portIndex, o.latch, buf.size(), HexSpaced(buf));
    else
        text = fmt::format("inputs of {} port {} ({} bytes): {}\n", g.host, VKR_BASE_PORT + g.portIndex, buf.size(),
                           HexSpaced(buf));
    // Grid gets the latched bytes only in a latched read; a null pointer draws levels alone.
    text += Grid(levels, latched ? &latchedBytes : nullptr);
    Emit(g, j, text);
    return kExitOk;
}

}  // namespace

void AddRead(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("read", "the 48 input lines as a 6 x 8 grid, or the lines named");
    auto o = std::make_shared<ReadOptions>();
    cmd->add_option("LINE", o->lines, "print just these lines (0-47) as LINE=VALUE")
        ->check(Number(0, VKR_LINE_COUNT - 1));
    cmd->add_flag("--numeric", o->numeric, "with LINE: print the values alone (1 0)");
    // expected(0, 1) lets --latch stand without a value; the help text gives 63 for that case.
    o->latchOpt = cmd->add_option("--latch", o->latch,
                                  "latched read with this latch byte (0-255; nonzero clears; alone: 63, all ports)")
                      ->check(Number(0, 255))
                      ->expected(0, 1)
                      ->default_str("63");
    o->countOpt = cmd->add_option("--count", o->count, "read N times (0: until Ctrl+C), --every apart; one output each")
                      ->check(Number(0, 1000000000));
    o->everyOpt = cmd->add_option("--every", o->everyMs, "time between reads with --count: ms, or 500ms, 2s")
                      ->transform(Duration(10, 3600000))
                      ->capture_default_str();
    OnRun(cmd, [&g, o] {
        // --numeric only changes how LINE values print, so it is refused without them.
        if (o->numeric && o->lines.empty()) throw UsageError("--numeric goes with LINE arguments");
        // --every alone reads until Ctrl+C.
        if (o->everyOpt->count() && !o->countOpt->count()) o->count = 0;
        Device dev(g);
        // A single read, the default, skips signal handling and the loop.
        if (o->count == 1) return RunRead(g, *o, dev);
        // The signal handling lives for the whole loop, so Ctrl+C between reads also ends it.
        const StopSignals signals;
        // Ctrl+C ends the connection, so that a read waiting for its reply
        // returns at once: it is no reading.
        const Interrupter stop([&dev] { dev.Interrupt(); });
        // A count of 0 loops until a stop is requested; otherwise it makes exactly count reads.
        for (long n = 0; o->count == 0 || n < o->count; ++n) {
            // There is no wait before the first read, so --count 3 --every 1000 spaces three reads
            // about one second apart.
            if (n > 0) WaitForStop(std::chrono::steady_clock::now() + std::chrono::milliseconds(o->everyMs));
            if (StopRequested()) break;
            try {
                RunRead(g, *o, dev);
            } catch (const Failure &) {
                // A failure not caused by a stop is rethrown. A stop after at least one finished
                // read ends the loop normally; a stop during the first read becomes a
                // not-connected failure that names the signal.
                if (!StopRequested()) throw;
                if (n > 0) break;
                throw Failure(VKR_ERROR_NOT_CONNECTED, 0,
                              fmt::format("{} ({}): read stopped by {} before the module answered",
                                          vkr_result_name(VKR_ERROR_NOT_CONNECTED), VKR_ERROR_NOT_CONNECTED, StopName()));
            }
        }
        return kExitOk;
    });
}

}  // namespace velkor::cli
