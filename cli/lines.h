// Input bytes as lines: line i is bit i mod 8 of byte i div 8.
#pragma once

#include <string>

#include "globals.h"

namespace velkor::cli {

inline int LineOf(const Bytes &b, std::size_t line) { return line / 8 < b.size() ? b[line / 8] >> (line % 8) & 1 : 0; }
// One 0 or 1 per line, line 0 first.
json LineArray(const Bytes &b);
// The numbers of the lines that are 1.
json HighLines(const Bytes &b);
// " 3 15", or " none".
std::string HighText(const json &high);
// The lines eight a row, line number = first of the row + column; a second
// byte set (the latched changes) side by side when given.
std::string Grid(const Bytes &levels, const Bytes *latched);

}  // namespace velkor::cli
