// The control interface: one request in, one structured result out. The
// standard-input reader, the control port and any other front end (an HTTP
// API, tests) all go through ExecuteControl; the text and JSON lines are two
// ways of writing the same result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::sim {

class Simulator;

// One control request, parsed: the command and its arguments ("set",
// "input", "5", "on"), and the module it is limited to ("module K" at the end
// of a line). Without a module, a command applies to every module served.
struct ControlRequest {
    std::vector<std::string> words;
    std::optional<int> module;
};

// Splits a control line into words and takes a trailing "module K" off.
// Throws std::invalid_argument when K is not a module index 0-15 or one of
// the module ports. An empty line gives no words.
ControlRequest ParseControlLine(const std::string &line);

// Runs one request; never throws. The result is a JSON object:
//   {"ok": true, "text": "ok ...", ...what the command reports...}
//   {"ok": false, "error": "the reason"}          (nothing was changed)
// "show" adds "modules" (one object per module), "faults" and "fault" add
// "faults"/"fault" (objects with "id" and "spec"). Thread-safe. The json
// lines, which switch a channel, are refused here.
nlohmann::json ExecuteControl(Simulator &sim, const ControlRequest &req);

// The text form of a result: its "text", or "error: " and the reason.
std::string ControlText(const nlohmann::json &result);

// One control channel's state (standard input, a control-port session): in
// JSON mode every answer is one JSON object on one line. "json on" and
// "json off" switch the mode; "json LINE..." answers one line in JSON whatever
// the mode.
class ControlChannel {
public:
    // The answer to one line, without its line end; empty for an empty line.
    std::string Line(Simulator &sim, const std::string &line);
    bool Json() const { return json_; }
    void SetJson(bool on) { json_ = on; }

private:
    bool json_ = false;
};

// One control line in, one text answer out ("ok ..." or "error: ...").
std::string RunControl(Simulator &sim, const std::string &line);

// The answer to "help": "commands: " and the grammar of every control line
// (control_verbs.def), split by " | ".
const std::string &ControlHelp();

// The grammar of every control line, in the table's order.
std::vector<std::string> ControlGrammars();

// Longest control line a control-port session takes, without its line end;
// a longer one is answered "error: line longer than 4096 bytes, ignored".
constexpr std::size_t kMaxControlLine = 4096;

}  // namespace velkor::sim
