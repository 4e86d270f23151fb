/*
 * Turns bytes and counts into text for output. Hex is always two upper-case digits per byte,
 * either spaced, run together, or laid out in dump rows beside a printable column.
 */
#include "format.h"

#include <algorithm>

#include <fmt/format.h>

namespace velkor::cli {

std::string Plural(std::size_t n, const std::string &noun) {
    return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

std::string HexSpaced(const Bytes &b) {
    std::string s;
    // The separator goes before every byte except the first: {0x01, 0xFF} gives "01 FF".
    for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format(i ? " {:02X}" : "{:02X}", b[i]);
    return s;
}

std::string HexCompact(const Bytes &b) {
    std::string s;
    for (uint8_t v : b) s += fmt::format("{:02X}", v);
    return s;
}

std::string Printable(const Bytes &b) {
    std::string s;
    for (uint8_t v : b) s += (v >= 0x20 && v < 0x7F) ? char(v) : '.';
    return s;
}

std::string HexDump(const Bytes &b, const std::string &indent) {
    std::string s;
    for (std::size_t at = 0; at < b.size(); at += 16) {
        const Bytes row(b.begin() + at, b.begin() + std::min(b.size(), at + 16));
        // Width 47 is a full row of 16 spaced bytes (16×3−1), so the text column lines up on a
        // short last row.
        s += fmt::format("{}{:04X}  {:<47}  {}\n", indent, at, HexSpaced(row), Printable(row));
    }
    return s;
}

// p must point to at least four bytes.
std::string Dotted(const uint8_t *p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

}  // namespace velkor::cli
