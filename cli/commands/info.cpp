// velkor info: each line with its direction, latch enable and level, as
// gpioinfo lists a chip's lines (the status block and one read of the inputs).
#include <fmt/format.h>

#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../lines.h"
#include "../output.h"
#include "../status_block.h"

namespace velkor::cli {

// The status block is read and decoded first. If it cannot be decoded, an INVALID_DATA Failure
// stops the command before the inputs are read.
void AddInfo(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("info", "each line's direction, latch enable and level, one line a row");
    OnRun(cmd, [&g] {
        Device dev(g);
        const Bytes block = ReadStatus(dev);
        const auto fields = DecodeStatus(block);
        if (!fields)
            throw Failure(VKR_ERROR_INVALID_DATA, 0,
                          fmt::format("{} ({}): the module's status block ({}) is not one this client can read: "
                                      "`velkor status` shows its bytes",
                                      vkr_result_name(VKR_ERROR_INVALID_DATA), VKR_ERROR_INVALID_DATA,
                                      Plural(block.size(), "byte")));
        const Bytes levels = ReadReply(dev, tools::Read::Inputs);

        json j = Envelope(g, "info");
        j["module_index"] = fields->moduleIndex;
        j["firmware"] = fields->Firmware();
        json lines = json::array();
        std::string text = fmt::format("module {} at {} port {}, firmware {}: {} lines\n", fields->moduleIndex, g.host,
                                       VKR_BASE_PORT + g.portIndex, fields->Firmware(), VKR_LINE_COUNT);
        // The header uses the same widths as the rows below it, so the columns line up.
        text += fmt::format("  {:>4}  {:>4}  {:<9}  {:<5}  {}\n", "line", "port", "direction", "latch", "level");
        for (int line = 0; line < VKR_LINE_COUNT; ++line) {
            const int port = line / 8, bit = line % 8;
            const bool output = fields->directions[port] >> bit & 1;
            const bool latch = fields->latchEnable >> port & 1;
            // A short reply leaves a line's level unknown, not 0.
            const bool known = static_cast<std::size_t>(port) < levels.size();
            // LineOf is called for every line, but its result is used only when known is true.
            const int level = LineOf(levels, static_cast<std::size_t>(line));
            lines.push_back({{"line", line}, {"port", port}, {"direction", output ? "output" : "input"},
                             {"latch", latch}, {"level", known ? json(level) : json(nullptr)}});
            text += fmt::format("  {:>4}  {:>4}  {:<9}  {:<5}  {}\n", line, port, output ? "output" : "input",
                                latch ? "on" : "off", known ? std::to_string(level) : "?");
        }
        j["lines"] = lines;
        Emit(g, j, text);
        return kExitOk;
    });
}

}  // namespace velkor::cli
