// Bytes and counts as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "globals.h"

namespace velkor::cli {

// "1 port", "2 ports".
std::string Plural(std::size_t n, const std::string &noun);

std::string HexSpaced(const Bytes &b);
std::string HexCompact(const Bytes &b);
// Bytes as text, '.' for what is not printable ASCII.
std::string Printable(const Bytes &b);
// 16 bytes a row: offset, hex, text.
std::string HexDump(const Bytes &b, const std::string &indent);
std::string Dotted(const uint8_t *p);

}  // namespace velkor::cli
