// Checks for option values, with messages that say what is wrong: a value
// that is no number says so, one out of range gives the range.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace velkor::cli {

// A whole number lo..hi.
CLI::Validator Number(long lo, long hi);
// A port index 0-15; a TCP port (VKR_BASE_PORT + index) is answered with its index.
CLI::Validator PortIndex();
// A duration: a number of milliseconds, or a number with ms, s, m or h
// ("500ms", "2s", "1m"); rewritten to milliseconds, lo..hi of them.
CLI::Validator Duration(long loMs, long hiMs);
// "-1", "2s": the milliseconds, or -1 for text that is no duration.
long ParseDurationMs(const std::string &text);

}  // namespace velkor::cli
