// Log lines on stderr. Under systemd (JOURNAL_STREAM set) each line starts
// with its syslog priority ("<4>") for journald and has no time stamp (the
// journal adds one); on a terminal it starts with the time. --log-format json
// writes one JSON object per line instead.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velkor::gateway {

enum class Level { Debug = 7, Info = 6, Notice = 5, Warning = 4, Error = 3 };

void LogSetJson(bool json);
void LogSetVerbose(bool verbose);
// One line; `fields` are extra key-value pairs ("module", "press-1").
void Log(Level level, const std::string &message, const std::vector<std::pair<std::string, std::string>> &fields = {});

inline void LogInfo(const std::string &m) { Log(Level::Info, m); }
inline void LogWarn(const std::string &m) { Log(Level::Warning, m); }
inline void LogError(const std::string &m) { Log(Level::Error, m); }

}  // namespace velkor::gateway
