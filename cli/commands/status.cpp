// velkor status: the status block, in hex and field by field.
#include <fmt/format.h>

#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../output.h"
#include "../status_block.h"

namespace velkor::cli {

// The action opens the device, reads the status block once and decodes it, then builds both a JSON
// envelope (size, compact hex, decoded fields) and a text report, and passes both to Emit.
void AddStatus(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("status", "the status block, in hex and field by field");
    OnRun(cmd, [&g] {
        Device dev(g);
        const Bytes b = ReadStatus(dev);
        const auto fields = DecodeStatus(b);
        json j = Envelope(g, "status");
        j["size"] = b.size();
        j["hex"] = HexCompact(b);
        j["fields"] = StatusJson(fields);
        // The port shown is VKR_BASE_PORT plus the port index, so index 3 is shown as the base
        // port plus 3.
        std::string text = fmt::format("status of {} port {} ({} bytes)\n", g.host, VKR_BASE_PORT + g.portIndex, b.size());
        text += HexDump(b, "  ");
        text += StatusText(b, fields);
        Emit(g, j, text);
        return kExitOk;
    });
}

}  // namespace velkor::cli
