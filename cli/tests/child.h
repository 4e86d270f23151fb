// Running the command-line client to its end, on the tests' child process.
#pragma once

#include <string>
#include <vector>

#include "support/child.h"

namespace clitest {

using vkrtest::Child;

struct Outcome {
    int exit = -100;  // -100: did not end in time
    std::string out, err;
};

// Runs velkor with these arguments to its end.
Outcome Velkor(const std::vector<std::string> &args, int timeoutMs = 30000);

}  // namespace clitest
