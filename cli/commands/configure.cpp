// velkor configure: line directions and latch enables.
#include <memory>

#include <fmt/format.h>

#include "../args.h"
#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../output.h"

namespace velkor::cli {

void AddConfigure(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("configure", "set line directions (bit set: output) and latch enables");
    struct Options {
        std::string config, portBits;
    };
    // The options live on the heap and are shared with the callback, because CLI11 writes into
    // them during parsing and the callback reads them long after AddConfigure returns.
    auto o = std::make_shared<Options>();
    cmd->add_option("CONFIG", o->config, "one direction byte per port, in hex")->required();
    cmd->add_option("PORTBITS", o->portBits, "latch-enable bits, one per port, in hex")->required();
    OnRun(cmd, [&g, o] {
        Bytes config = ParseHex({o->config}, "CONFIG"), bits = ParseHex({o->portBits}, "PORTBITS");
        CheckFits(config.size(), VKR_MAX_CONFIG_BYTES, "CONFIG");
        // One port-bit byte is needed per eight configuration bytes, rounded up: 6 configuration
        // bytes need 1, and 9 need 2.
        const std::size_t p = (config.size() + 7) / 8;
        if (bits.size() != p)
            throw UsageError(fmt::format("PORTBITS: {} configuration bytes take {}, not {}", config.size(),
                                         Plural(p, "port-bit byte"), bits.size()));
        Device dev(g);
        // n is passed by pointer, and whatever the call leaves in it is what the output reports as
        // the module's count.
        int32_t n = static_cast<int32_t>(config.size());
        dev.Check(VKR_DIO_Configure(dev.Handle(), &n, config.data(), bits.data()));
        json j = Envelope(g, "configure");
        j["config"] = HexCompact(config);
        j["port_bits"] = HexCompact(bits);
        j["count"] = n;
        Emit(g, j,
             fmt::format("configured {}: directions {}, port bits {} (module reports {})\n",
                         Plural(config.size(), "port"), HexSpaced(config), HexSpaced(bits), n));
        return kExitOk;
    });
}

}  // namespace velkor::cli
