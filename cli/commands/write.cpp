// velkor write: switch output lines on or off.
#include <memory>

#include <fmt/format.h>

#include "../command.h"

namespace velkor::cli {

void AddWrite(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("write", "switch one output line on or off");
    struct Options {
        int line = 0;
        std::string state;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("LINE", o->line, "line 0-47")->required()->check(CLI::Range(0, VKR_LINE_COUNT - 1));
    cmd->add_option("STATE", o->state, "on or off")->required()->check(CLI::IsMember({"on", "off", "1", "0"}));
    OnRun(cmd, [&g, o] {
        const bool on = o->state == "on" || o->state == "1";
        Device dev(g);
        dev.Check(VKR_DIO_Write1(dev.Handle(), o->line, on ? 1u : 0u));
        json j = Envelope(g, "write");
        j["line"] = o->line;
        j["value"] = on ? 1 : 0;
        Emit(g, j, fmt::format("line {} {}\n", o->line, on ? "on" : "off"));
        return kExitOk;
    });
}

}  // namespace velkor::cli
