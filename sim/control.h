#pragma once

#include <cstddef>
#include <string>

namespace velkor::sim {

class Simulator;

// One control line in, one answer line out ("ok ..." or "error: ...").
std::string RunControl(Simulator &sim, const std::string &line);

extern const char *const kControlHelp;

// Longest control line a control-port session takes, without its line end;
// a longer one is answered "error: line longer than 4096 bytes, ignored".
constexpr std::size_t kMaxControlLine = 4096;

}  // namespace velkor::sim
