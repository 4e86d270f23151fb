/*
 * Parses the number and module-list texts that options and control lines use, and prints bytes and
 * IPv4 addresses for logs.
 */
#include "text.h"

#include <array>
#include <charconv>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "model.h"
#include "velkor_protocol.h"

namespace velkor::sim {

std::optional<uint32_t> ParseNumber(std::string_view s, bool hex) {
    int base = 10;
    // The prefix is stripped only when hex is allowed and something follows it, so "0x1F" gives
    // 31, while "0x" alone is read as decimal and fails.
    if (hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2), base = 16;
    uint32_t v = 0;
    // from_chars takes no sign and no spaces, and reports overflow.
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int> ModuleFromNumber(uint32_t v) {
    if (v < uint32_t(kModuleCount)) return int(v);
    // So 3 and kBasePort+3 both name module 3; anything else is rejected.
    if (v >= kBasePort && v < uint32_t(kBasePort + kModuleCount)) return int(v - kBasePort);
    return std::nullopt;
}

std::vector<int> ParseModules(const std::string &spec) {
    auto number = [](std::string s) {
        // Leading blanks are allowed ("0, 2"), as they always were.
        s.erase(0, s.find_first_not_of(" \t"));
        const auto v = ParseNumber(s, false);
        if (!v) throw std::invalid_argument("'" + s + "' is not a module index (0-15) or port (" + protocol::PortRange() + ")");
        if (const auto m = ModuleFromNumber(*v)) return *m;
        throw std::invalid_argument("'" + s + "' is neither a module index 0-15 nor a port " + protocol::PortRange());
    };
    std::vector<int> out;
    std::stringstream ss(spec);
    std::string item;
    std::array<bool, kModuleCount> seen{};
    while (std::getline(ss, item, ',')) {
        const auto dash = item.find('-');
        int a, b;
        if (dash == std::string::npos) a = b = number(item);
        else a = number(item.substr(0, dash)), b = number(item.substr(dash + 1));
        if (a > b) throw std::invalid_argument("range '" + item + "' runs backwards");
        // Repeats are dropped and first-seen order is kept, so "3,1-3" gives 3, 1, 2; an empty
        // spec or an empty item throws.
        for (int i = a; i <= b; ++i)
            if (!seen[i]) seen[i] = true, out.push_back(i);
    }
    if (out.empty()) throw std::invalid_argument("no modules given");
    return out;
}

std::string HexBytes(std::string_view bytes, bool upper) {
    std::string s;
    s.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        // The cast keeps bytes above 0x7F from printing as negative numbers.
        if (upper) fmt::format_to(std::back_inserter(s), "{:02X}", uint8_t(bytes[i]));
        else fmt::format_to(std::back_inserter(s), "{:02x}", uint8_t(bytes[i]));
    }
    return s;
}

std::string Dotted(uint32_t net) {
    return fmt::format("{}.{}.{}.{}", net & 0xFF, net >> 8 & 0xFF, net >> 16 & 0xFF, net >> 24);
}

}  // namespace velkor::sim
