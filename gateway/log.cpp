/*
 * Formats one log line and writes it to stderr. It has three forms: a JSON object, a line with a
 * journald priority prefix, or a line starting with the local time. The JSON and verbose switches
 * are plain globals read on each call. Only the write itself is serialized by g_mu.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

namespace velkor::gateway {

namespace {
bool g_json = false;
bool g_verbose = false;
std::mutex g_mu;

// A level outside the enum's five values falls through the switch to "info".
const char *Name(Level l) {
    switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Notice: return "notice";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    }
    return "info";
}
}  // namespace

void LogSetJson(bool json) { g_json = json; }
void LogSetVerbose(bool verbose) { g_verbose = verbose; }

void Log(Level level, const std::string &message, const std::vector<std::pair<std::string, std::string>> &fields) {
    // Debug lines are dropped before any formatting unless LogSetVerbose(true) was called.
    if (level == Level::Debug && !g_verbose) return;
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string line;
    if (g_json) {
        nlohmann::ordered_json j;
        // Seconds since the epoch with millisecond fraction: 1234 ms gives 1.234.
        j["ts"] = double(ms) / 1000.0;
        j["level"] = Name(level);
        j["msg"] = message;
        for (const auto &[k, v] : fields) j[k] = v;
        // The replace handler puts a replacement character in place of invalid UTF-8 instead of
        // throwing.
        line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        // Read once, on the first text line, and kept for the life of the process.
        static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
        if (journal) {
            // The enum values are syslog priorities, so Warning gives "<4>".
            line = "<" + std::to_string(int(level)) + ">";
        } else {
            const std::time_t t = std::chrono::system_clock::to_time_t(now);
            std::tm tm{};
            localtime_r(&t, &tm);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            char frac[8];
            std::snprintf(frac, sizeof frac, ".%03d", int(ms % 1000));
            line = std::string(buf) + frac + " " + Name(level) + ": ";
        }
        // In the text forms only the "module" field is shown, ahead of the message; other fields
        // appear only in JSON.
        for (const auto &[k, v] : fields)
            if (k == "module") line += v + ": ";
        line += message;
    }
    line += '\n';
    // The lock covers only the write, so whole lines from different threads never interleave.
    std::lock_guard<std::mutex> lock(g_mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace velkor::gateway
