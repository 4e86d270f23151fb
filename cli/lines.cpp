/*
 * Turns input bytes into the per-line views the commands print: a JSON array of 0/1 levels, the
 * high line numbers and their text, and a text grid. Each walks bits through LineOf, so byte 0x05
 * gives levels 1 0 1 0 0 0 0 0, high lines [0, 2] and " 0 2".
 */
#include "lines.h"

#include <algorithm>

#include <fmt/format.h>

namespace velkor::cli {

json LineArray(const Bytes &b) {
    json lines = json::array();
    for (std::size_t i = 0; i < b.size() * 8; ++i) lines.push_back(LineOf(b, i));
    return lines;
}

json HighLines(const Bytes &b) {
    json high = json::array();
    for (std::size_t i = 0; i < b.size() * 8; ++i)
        if (LineOf(b, i)) high.push_back(i);
    return high;
}

std::string HighText(const json &high) {
    std::string s;
    for (const auto &v : high) s += fmt::format(" {}", v.get<int>());
    return s.empty() ? std::string(" none") : s;
}

namespace {

std::string GridCells(uint8_t v) {
    std::string s;
    // Bit 0 comes first, so column +0 of row r is line r*8.
    for (int bit = 0; bit < 8; ++bit) s += (v >> bit & 1) ? "  1" : "  .";
    return s;
}

}  // namespace

std::string Grid(const Bytes &levels, const Bytes *latched) {
    const std::string head = " +0 +1 +2 +3 +4 +5 +6 +7   hex";
    std::string s;
    if (latched) s += fmt::format("  {:<8}{:<31}  {}\n", "", "  levels", "  latched changes");
    s += fmt::format("  {:<8}{}{}\n", "lines", head, latched ? "  " + head : "");
    const std::size_t rows = std::max(levels.size(), latched ? latched->size() : 0);
    auto cells = [](const Bytes &b, std::size_t r) {
        // A row past one set's end is 30 spaces: eight 3-character cells, four spaces and two hex
        // digits, which keeps the latched column aligned.
        return r < b.size() ? fmt::format("{}    {:02X}", GridCells(b[r]), b[r]) : std::string(30, ' ');
    };
    for (std::size_t r = 0; r < rows; ++r) {
        s += fmt::format("  {:<8}{}", fmt::format("{}-{}", r * 8, r * 8 + 7), cells(levels, r));
        if (latched) s += "  " + cells(*latched, r);
        s += "\n";
    }
    return s;
}

}  // namespace velkor::cli
