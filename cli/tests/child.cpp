/*
 * Starts the velkor client with these arguments, waits up to timeoutMs for its exit, and returns
 * its exit status with both output streams.
 */
#include "child.h"

namespace clitest {

Outcome Velkor(const std::vector<std::string> &args, int timeoutMs) {
    std::vector<std::string> all{VELKOR_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    Child c(all);
    Outcome r;
    const auto code = c.ExitCode(timeoutMs);
    if (code) r.exit = *code;
    r.out = c.Out();
    r.err = c.Err();
    return r;
}

}  // namespace clitest
