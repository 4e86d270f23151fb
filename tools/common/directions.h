// Writing the output register of a line that is configured as an input is
// allowed, and does nothing the line shows: it stays as the outside world
// drives it. The tools say so, from the directions in the status block.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "velkor.h"

namespace velkor::tools {

using Directions = std::array<uint8_t, VKR_PORT_COUNT>;  // bit set: an output

// The input lines among the bits set in `mask` (byte p covers lines 8p to
// 8p+7), in ascending order. Bytes past the last port name no line.
std::vector<int> InputLines(const Directions &directions, const std::vector<uint8_t> &mask);

// "line 2 is an input: its output register is set, the line stays as the
// outside world drives it", or the same for several lines; empty for none.
std::string InputWriteNote(const std::vector<int> &lines);

}  // namespace velkor::tools
