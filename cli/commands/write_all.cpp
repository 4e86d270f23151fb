// velkor write-all: the output bytes, port 0 first.
#include <memory>

#include <fmt/format.h>

#include "../args.h"
#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../output.h"
#include "../status_block.h"

namespace velkor::cli {

void AddWriteAll(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("write-all", "write the output bytes, port 0 first");
    auto hex = std::make_shared<std::vector<std::string>>();
    cmd->add_option("HEX", *hex, "output bytes in hex, e.g. 01 FF or 01FF")->required();
    OnRun(cmd, [&g, hex] {
        Bytes data = ParseHex(*hex, "HEX");
        CheckFits(data.size(), VKR_MAX_DATA_BYTES, "HEX");
        Device dev(g);
        const auto directions = ReadDirections(dev);
        int32_t n = static_cast<int32_t>(data.size());
        dev.Check(VKR_DIO_WriteAll(dev.Handle(), &n, data.data()));
        json j = Envelope(g, "write-all");
        j["sent"] = HexCompact(data);
        j["count"] = n;
        // The lines asked to go high: a zero written to an input surprises nobody.
        NoteInputWrites("write-all", directions, data, j);
        Emit(g, j, fmt::format("wrote {} bytes: {} (module reports {})\n", data.size(), HexSpaced(data), n));
        return kExitOk;
    });
}

}  // namespace velkor::cli
