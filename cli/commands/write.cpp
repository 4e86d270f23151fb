// velkor write: switch output lines, `write 10 on` or several at once as
// `write 2=1 3=0 7=on`, in one request.
#include <cctype>
#include <map>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "../command.h"
#include "../device.h"
#include "../interrupt.h"
#include "../options.h"
#include "../output.h"
#include "../status_block.h"

namespace velkor::cli {

namespace {

// Only one to three digits are accepted, so stoi cannot overflow and "-1" or "+2" are refused.
// "007" is read as 7, then bounded by VKR_LINE_COUNT.
int ParseLine(const std::string &text) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError(fmt::format("LINE: \"{}\" is not a line number 0-{}", text, VKR_LINE_COUNT - 1));
    const int line = std::stoi(text);
    if (line >= VKR_LINE_COUNT)
        throw UsageError(fmt::format("LINE: {} is not in range 0 to {}", line, VKR_LINE_COUNT - 1));
    return line;
}

int ParseValue(std::string text) {
    // Values are matched without regard to case, and the error message shows the lowercased text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "1" || text == "on" || text == "active" || text == "high") return 1;
    if (text == "0" || text == "off" || text == "inactive" || text == "low") return 0;
    throw UsageError(fmt::format("\"{}\" is not a line value: 1/0, on/off, high/low or active/inactive", text));
}

// LINE STATE, or LINE=VALUE pairs; each line once.
std::map<int, int> ParseSettings(const std::vector<std::string> &args) {
    std::map<int, int> settings;
    // The pair form needs exactly two arguments, neither with '=', as in `10 on`. Any other input
    // must be all LINE=VALUE, so `10=on 3` fails on "3".
    const bool pairForm = args.size() == 2 && args[0].find('=') == std::string::npos &&
                          args[1].find('=') == std::string::npos;
    if (pairForm) {
        settings[ParseLine(args[0])] = ParseValue(args[1]);
        return settings;
    }
    for (const std::string &a : args) {
        const auto eq = a.find('=');
        if (eq == std::string::npos)
            throw UsageError(fmt::format("\"{}\": write LINE=VALUE (as 5=1), or one LINE and its STATE", a));
        const int line = ParseLine(a.substr(0, eq));
        // emplace fails for a line already present, so "2=1 2=0" is refused instead of keeping one
        // of the values.
        if (!settings.emplace(line, ParseValue(a.substr(eq + 1))).second)
            throw UsageError(fmt::format("line {} is given twice", line));
    }
    return settings;
}

// `write LINE toggle`: the line's level as read, inverted. `write LINE pulse
// [TIME]`: on for TIME (100 ms unless given), then off, as gpioset does.
int RunToggleOrPulse(const Globals &g, const std::vector<std::string> &args) {
    // The caller only comes here with at least two arguments, the second being "toggle" or
    // "pulse".
    const int line = ParseLine(args[0]);
    const bool pulse = args[1] == "pulse";
    // pulse takes at most one extra argument, the time, and toggle takes none.
    if (args.size() > (pulse ? 3u : 2u))
        throw UsageError(pulse ? "write LINE pulse [TIME]: one time at most, as 200ms"
                               : "write LINE toggle takes nothing more");
    long ms = 100;
    if (pulse && args.size() == 3) {
        ms = ParseDurationMs(args[2]);
        if (ms < 1 || ms > 3600000)
            throw UsageError(fmt::format("pulse: \"{}\" is not a duration of 1 ms to 1 h (as 200ms, 2s)", args[2]));
    }
    Device dev(g);
    json j = Envelope(g, "write");
    j["line"] = line;
    std::string text;
    if (pulse) {
        // Taken before the line goes on: Ctrl+C at any point shortens the
        // pulse, and the line still goes off.
        const StopSignals signals;
        dev.Check(VKR_DIO_Write1(dev.Handle(), line, 1));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        WaitForStop(until);
        dev.Check(VKR_DIO_Write1(dev.Handle(), line, 0));
        j["pulse_ms"] = ms;
        j["value"] = 0;
        text = fmt::format("line {} on for {} ms, then off\n", line, ms);
    } else {
        // A reply of another size than six levels is refused by ReadReply.
        const Bytes levels = ReadReply(dev, tools::Read::Inputs);
        const int value = !(levels[line / 8] >> (line % 8) & 1);
        dev.Check(VKR_DIO_Write1(dev.Handle(), line, static_cast<uint32_t>(value)));
        j["was"] = value ? 0 : 1;
        j["value"] = value;
        text = fmt::format("line {} {} (was {})\n", line, value ? "on" : "off", value ? "off" : "on");
    }
    // The single-line path also fills lines and values, so its JSON has the same keys as the
    // multi-line form.
    j["lines"] = json::array({line});
    j["values"] = json::array({j["value"]});
    Emit(g, j, text);
    return kExitOk;
}

}  // namespace

void AddWrite(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("write", "switch output lines: LINE on|off|toggle|pulse [TIME], or LINE=VALUE...");
    auto args = std::make_shared<std::vector<std::string>>();
    cmd->add_option("SETTING", *args,
                    "LINE STATE, or LINE=VALUE... (values 1/0, on/off, high/low, active/inactive); LINE toggle; "
                    "LINE pulse [TIME] (on for TIME, 100ms unless given, then off)")
        ->required();
    OnRun(cmd, [&g, args] {
        // toggle or pulse is chosen only when the first argument has no '=' and the second is the
        // keyword. Everything else is parsed as settings.
        if (args->size() >= 2 && args->front().find('=') == std::string::npos &&
            ((*args)[1] == "toggle" || (*args)[1] == "pulse"))
            return RunToggleOrPulse(g, *args);
        const std::map<int, int> settings = ParseSettings(*args);
        // Each given line sets its mask bit, and its data bit if the value is 1. For `2=1 3=0
        // 9=on`, mask is 0x0C,0x02 and data is 0x04,0x02 in bytes 0 and 1.
        Bytes mask(VKR_PORT_COUNT), data(VKR_PORT_COUNT);
        for (const auto &[line, value] : settings) {
            mask[line / 8] |= uint8_t(1u << (line % 8));
            if (value) data[line / 8] |= uint8_t(1u << (line % 8));
        }
        Device dev(g);
        // Directions are read before the write and are later passed to NoteInputWrites together
        // with the mask.
        const auto directions = ReadDirections(dev);
        if (settings.size() == 1) {
            dev.Check(VKR_DIO_Write1(dev.Handle(), settings.begin()->first, static_cast<uint32_t>(settings.begin()->second)));
        } else {
            // One masked write sets them all: the other lines keep their value.
            int32_t m = VKR_PORT_COUNT, d = VKR_PORT_COUNT;
            dev.Check(VKR_DIO_WriteMasked(dev.Handle(), &m, mask.data(), &d, data.data()));
        }
        json j = Envelope(g, "write");
        json lines = json::array(), values = json::array();
        std::string text;
        // std::map iterates in ascending line order, so the text and the arrays are sorted by
        // line.
        for (const auto &[line, value] : settings) {
            lines.push_back(line);
            values.push_back(value);
            text += fmt::format("{}line {} {}", text.empty() ? "" : ", ", line, value ? "on" : "off");
        }
        // A single setting also gets scalar line and value keys, matching the toggle and pulse
        // output.
        if (settings.size() == 1) {
            j["line"] = lines[0];
            j["value"] = values[0];
        }
        j["lines"] = lines;
        j["values"] = values;
        NoteInputWrites("write", directions, mask, j);
        Emit(g, j, text + "\n");
        return kExitOk;
    });
}

}  // namespace velkor::cli
