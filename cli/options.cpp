/*
 * Builds the CLI11 validators for option values and parses durations. Each validator returns an
 * empty string to accept and a sentence to refuse. Duration also rewrites the accepted text to
 * plain milliseconds, so the option's variable receives a number. Digits is the shared gate: it
 * takes plain digit strings only, which keeps signs, spaces and exponents out.
 */
#include "options.h"

#include <cctype>

#include <fmt/format.h>

#include "velkor.h"

namespace velkor::cli {

namespace {

// Digits only, at most 12 of them: -1 otherwise.
long long Digits(const std::string &s) {
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(s);
}

// Picks the largest unit that divides evenly: 3600000 gives "1 h", 90000 gives "90 s", 1500 gives
// "1500 ms".
std::string MsText(long ms) {
    if (ms % 3600000 == 0) return fmt::format("{} h", ms / 3600000);
    if (ms % 60000 == 0) return fmt::format("{} m", ms / 60000);
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

}  // namespace

CLI::Validator Number(long lo, long hi) {
    return CLI::Validator(
        [lo, hi](std::string &s) -> std::string {
            // A leading minus is stripped before Digits and applied after, so "-3" is checked as
            // -3 against lo, while "--3" fails Digits.
            const bool negative = !s.empty() && s[0] == '-';
            const long long v = Digits(negative ? s.substr(1) : s);
            if (v < 0) return fmt::format("\"{}\" is not a number", s);
            if ((negative ? -v : v) < lo || (negative ? -v : v) > hi)
                return fmt::format("{} is not in range {} to {}", s, lo, hi);
            return {};
        },
        fmt::format("{}-{}", lo, hi));
}

CLI::Validator PortIndex() {
    const CLI::Validator range = Number(0, VKR_PORT_INDEX_COUNT - 1);
    return CLI::Validator(
        [range](std::string &s) -> std::string {
            // A value in the TCP port range is answered with its index before the range check, so
            // the base port + 2 names -p 2.
            const long long v = Digits(s);
            if (v >= VKR_BASE_PORT && v < VKR_BASE_PORT + VKR_PORT_INDEX_COUNT)
                return fmt::format("{} is a TCP port: that is port index {} (-p {})", s, v - VKR_BASE_PORT,
                                   v - VKR_BASE_PORT);
            std::string copy = s;
            return range(copy);
        },
        "0-15");
}

long ParseDurationMs(const std::string &text) {
    std::size_t end = 0;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const long long n = Digits(text.substr(0, end));
    if (n < 0) return -1;
    const std::string unit = text.substr(end);
    long long factor = 0;
    if (unit.empty() || unit == "ms") factor = 1;
    else if (unit == "s") factor = 1000;
    else if (unit == "m" || unit == "min") factor = 60000;
    else if (unit == "h") factor = 3600000;
    // The bound of 1000 hours' worth of units keeps n * factor well inside long long; "2s" gives
    // 2000, while "2x" or "s" gives -1.
    if (factor == 0 || n > 1000LL * 3600 * 1000) return -1;
    return static_cast<long>(n * factor);
}

CLI::Validator Duration(long loMs, long hiMs) {
    return CLI::Validator(
        [loMs, hiMs](std::string &s) -> std::string {
            const long ms = ParseDurationMs(s);
            if (ms < 0) return fmt::format("\"{}\" is not a duration (milliseconds, or 500ms, 2s, 1m)", s);
            if (ms < loMs || ms > hiMs)
                return fmt::format("{} is not in range {} to {}", s, MsText(loMs), MsText(hiMs));
            // Later conversion of the option then reads milliseconds: "1m" is stored as "60000".
            s = std::to_string(ms);
            return {};
        },
        "DURATION");
}

}  // namespace velkor::cli
