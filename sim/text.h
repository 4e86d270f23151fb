// The small text parsers and printers that the command line, the control
// lines, the fault descriptions and the verbose log share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::sim {

// A whole unsigned 32-bit number: decimal, or hexadecimal after "0x" when
// hex is allowed. A leading zero does not mean octal; no sign, no spaces.
std::optional<uint32_t> ParseNumber(std::string_view s, bool hex = true);

// Module index 0-15, or the index of a module port.
std::optional<int> ModuleFromNumber(uint32_t v);

// "0-15", "3", "0,2,5-7", or the same with the module's port numbers.
// Throws std::invalid_argument.
std::vector<int> ParseModules(const std::string &spec);

// Bytes as two-digit hex numbers separated by spaces ("04 52 41").
std::string HexBytes(std::string_view bytes, bool upper = true);

// A network-order IPv4 address as dotted text.
std::string Dotted(uint32_t netOrder);

}  // namespace velkor::sim
