/*
 * Finds the masked lines whose port direction bits mark them as inputs and turns that list into
 * the note the tools show.
 */
#include "directions.h"

namespace velkor::tools {

std::vector<int> InputLines(const Directions &directions, const std::vector<uint8_t> &mask) {
    std::vector<int> lines;
    for (std::size_t p = 0; p < mask.size() && p < directions.size(); ++p)
        for (int b = 0; b < 8; ++b)
            if ((mask[p] >> b & 1) && !(directions[p] >> b & 1)) lines.push_back(int(8 * p) + b);
    return lines;
}

std::string InputWriteNote(const std::vector<int> &lines) {
    if (lines.empty()) return {};
    if (lines.size() == 1)
        return "line " + std::to_string(lines[0]) +
               " is an input: its output register is set, the line stays as the outside world drives it";
    std::string names;
    for (std::size_t i = 0; i < lines.size(); ++i)
        names += (i == 0 ? "" : i + 1 == lines.size() ? " and " : ", ") + std::to_string(lines[i]);
    return "lines " + names +
           " are inputs: their output registers are set, the lines stay as the outside world drives them";
}

}  // namespace velkor::tools
