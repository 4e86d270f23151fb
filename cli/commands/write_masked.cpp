// velkor write-masked: change the outputs selected by a mask.
#include <memory>

#include <fmt/format.h>

#include "../args.h"
#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../output.h"
#include "../status_block.h"

namespace velkor::cli {

// Checks MASK and DATA, connects, reads the port directions, then sends both arrays in one
// masked-write call and reports what the module returns. Both arrays must have the same length,
// and together they must fit in one request; for example, three bytes each makes six. The module's
// reply count is read back from m. NoteInputWrites is given the mask, not the data, so a set mask
// bit counts as a line being changed whatever value is written to it.
void AddWriteMasked(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("write-masked", "change the outputs selected by a mask");
    struct Options {
        std::string mask, data;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("MASK", o->mask, "mask bytes in hex (bit set: change this line)")->required();
    cmd->add_option("DATA", o->data, "data bytes in hex, as many as MASK")->required();
    OnRun(cmd, [&g, o] {
        Bytes mask = ParseHex({o->mask}, "MASK"), data = ParseHex({o->data}, "DATA");
        if (mask.size() != data.size())
            throw UsageError(fmt::format("MASK has {} and DATA {}: give as many of each", Plural(mask.size(), "byte"),
                                         data.size()));
        CheckFits(mask.size() + data.size(), VKR_MAX_DATA_BYTES, "MASK and DATA together");
        Device dev(g);
        const auto directions = ReadDirections(dev);
        int32_t m = static_cast<int32_t>(mask.size()), d = static_cast<int32_t>(data.size());
        dev.Check(VKR_DIO_WriteMasked(dev.Handle(), &m, mask.data(), &d, data.data()));
        json j = Envelope(g, "write-masked");
        j["mask"] = HexCompact(mask);
        j["data"] = HexCompact(data);
        j["count"] = m;
        NoteInputWrites("write-masked", directions, mask, j);
        Emit(g, j, fmt::format("wrote mask {} data {} (module reports {})\n", HexSpaced(mask), HexSpaced(data), m));
        return kExitOk;
    });
}

}  // namespace velkor::cli
