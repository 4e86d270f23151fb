#include "control.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "simulator.h"
#include "text.h"

namespace velkor::sim {

const char *const kControlHelp =
    "commands: set input LINE 0|1 [module K] | set port P VALUE [module K] | "
    "pattern static|walk|count|toggle [PERIOD_MS] [module K] | fault SPEC | faults | faults clear | "
    "show [module K] | help";

namespace {

uint32_t Num(const std::string &s, uint32_t max, const char *what) {
    const auto v = ParseNumber(s);
    if (!v || *v > max) throw std::invalid_argument(fmt::format("{} must be 0 to {}, not '{}'", what, max, s));
    return *v;
}

std::string Hex(const std::array<uint8_t, kPortCount> &a) {
    return HexBytes(std::string_view(reinterpret_cast<const char *>(a.data()), a.size()), false);
}

std::string Show(Simulator &sim, int i) {
    const Snapshot s = sim.At(i).Snap();
    return fmt::format(
        "module {} port {}: direction {} | outputs {} | inputs {} | levels {} | latched {} | latch-enable {:02x} | "
        "pattern {} {}ms | ip {} subnet {} gateway {} | requests {} errors {} uploads {} connections {}",
        i, kBasePort + i, Hex(s.direction), Hex(s.outputs), Hex(s.pattern), Hex(s.levels), Hex(s.latched),
        s.latchEnable,
        PatternName(s.mode), s.periodMs, Dotted(s.ip), Dotted(s.subnet), Dotted(s.gateway), s.requests, s.errors,
        s.uploads, s.connections);
}

}  // namespace

std::string RunControl(Simulator &sim, const std::string &line) {
    std::vector<std::string> w;
    {
        std::istringstream in(line);
        for (std::string t; in >> t;) w.push_back(t);
    }
    if (w.empty()) return "";
    try {
        // A trailing "module K" after a command picks one module; without it
        // every module served. "module K" alone is no command.
        std::vector<int> targets = sim.Opts().modules;
        if (w.size() >= 3 && w[w.size() - 2] == "module") {
            const int k = int(Num(w.back(), kModuleCount - 1, "module"));
            sim.At(k);  // throws when not served
            targets = {k};
            w.resize(w.size() - 2);
        }
        const std::string &cmd = w[0];
        if (cmd == "help") return kControlHelp;
        if (cmd == "set" && w.size() == 4 && w[1] == "input") {
            const int lineNo = int(Num(w[2], kLineCount - 1, "line"));
            const bool level = Num(w[3], 1, "level") != 0;
            for (int k : targets) sim.At(k).SetInputLine(lineNo, level);
            return fmt::format("ok input {} = {}", lineNo, int(level));
        }
        if (cmd == "set" && w.size() == 4 && w[1] == "port") {
            const int port = int(Num(w[2], kPortCount - 1, "port"));
            const uint8_t value = uint8_t(Num(w[3], 255, "value"));
            for (int k : targets) sim.At(k).SetInputPort(port, value);
            return fmt::format("ok port {} = 0x{:02x}", port, value);
        }
        if (cmd == "pattern" && (w.size() == 2 || w.size() == 3)) {
            const auto mode = ParsePattern(w[1]);
            if (!mode) throw std::invalid_argument("pattern must be static, walk, count or toggle");
            const uint32_t period = w.size() == 3 ? Num(w[2], 3600000, "period") : 500;
            if (period == 0) throw std::invalid_argument("period must be at least 1 ms");
            for (int k : targets) {
                sim.At(k).SetPattern(*mode, period);
                sim.PatternChanged(k);
            }
            return fmt::format("ok pattern {} {}ms", PatternName(*mode), period);
        }
        if (cmd == "fault" && w.size() == 2) {
            Fault f = ParseFault(w[1]);
            if (f.module >= 0) sim.At(f.module);
            sim.Faults().Add(f);
            return "ok fault " + f.Describe();
        }
        if (cmd == "faults" && w.size() == 1) {
            return sim.Faults().Read([](const FaultTable::List &list) {
                std::string s = fmt::format("ok {} fault(s)", list.size());
                for (const auto &f : list) s += "; " + f.Describe();
                return s;
            });
        }
        if (cmd == "faults" && w.size() == 2 && w[1] == "clear") {
            sim.Faults().Clear();
            return "ok faults cleared";
        }
        if (cmd == "show" && w.size() == 1) {
            std::string s;
            for (int k : targets) s += (s.empty() ? "" : "\n") + Show(sim, k);
            return s;
        }
        return "error: unknown command '" + line + "'; " + kControlHelp;
    } catch (const std::exception &e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace velkor::sim
