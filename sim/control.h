#pragma once

#include <string>

namespace velkor::sim {

class Simulator;

// One control line in, one answer line out ("ok ..." or "error: ...").
std::string RunControl(Simulator &sim, const std::string &line);

extern const char *const kControlHelp;

}  // namespace velkor::sim
