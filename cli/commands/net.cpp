// velkor net: the module's network settings, one or all three.
#include <memory>

#include <fmt/format.h>

#include "../args.h"
#include "../command.h"
#include "../device.h"
#include "../output.h"

namespace velkor::cli {

void AddNet(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("net", "change the module's network settings");
    struct Options {
        std::string ip, subnet, gateway;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("--ip", o->ip, "new IP address");
    cmd->add_option("--subnet", o->subnet, "new subnet mask");
    cmd->add_option("--gateway", o->gateway, "new gateway");
    OnRun(cmd, [&g, o] {
        const std::string &ip = o->ip, &subnet = o->subnet, &gateway = o->gateway;
        // Each non-empty option adds 1, so given ranges from 0 to 3.
        const int given = !ip.empty() + !subnet.empty() + !gateway.empty();
        // The library has a call for each single setting and one for all three, but none for a
        // pair, so two options are refused.
        if (given == 0 || given == 2) throw UsageError("give one of --ip, --subnet and --gateway, or all three");
        // Every address is checked before the Device is opened, so a bad one means nothing is
        // sent.
        if (!ip.empty()) CheckAddress(ip, "--ip");
        if (!subnet.empty()) CheckAddress(subnet, "--subnet");
        if (!gateway.empty()) CheckAddress(gateway, "--gateway");
        Device dev(g);
        std::string text;
        // The all-three case must come first; otherwise the ip branch would catch it and send only
        // the IP address.
        if (given == 3) {
            dev.Check(VKR_ChangeNetworking(dev.Handle(), ip.c_str(), subnet.c_str(), gateway.c_str()));
            text = fmt::format("ip address {}, subnet mask {}, gateway {} set\n", ip, subnet, gateway);
        } else if (!ip.empty()) {
            dev.Check(VKR_ChangeDeviceIP(dev.Handle(), ip.c_str()));
            text = fmt::format("ip address {} set\n", ip);
        } else if (!subnet.empty()) {
            dev.Check(VKR_ChangeSubnet(dev.Handle(), subnet.c_str()));
            text = fmt::format("subnet mask {} set\n", subnet);
        } else {
            dev.Check(VKR_ChangeGateway(dev.Handle(), gateway.c_str()));
            text = fmt::format("gateway {} set\n", gateway);
        }
        // Settings that were not given appear as null in the JSON, not as empty strings.
        auto opt = [](const std::string &s) { return s.empty() ? json(nullptr) : json(s); };
        json j = Envelope(g, "net");
        j["ip"] = opt(ip);
        j["subnet"] = opt(subnet);
        j["gateway"] = opt(gateway);
        // combined is true only when the single call carrying all three settings was used.
        j["combined"] = given == 3;
        Emit(g, j, text);
        return kExitOk;
    });
}

}  // namespace velkor::cli
