/*
 * Keeps one process-wide map from each subcommand to its action. OnRun stores the action,
 * replacing any earlier one, and Run calls it, returning kExitUsage for a subcommand that has
 * none.
 */
#include "command.h"

#include <map>

namespace velkor::cli {

namespace {

std::map<const CLI::App *, std::function<int()>> &Actions() {
    static std::map<const CLI::App *, std::function<int()>> actions;
    return actions;
}

}  // namespace

void OnRun(CLI::App *command, std::function<int()> run) { Actions()[command] = std::move(run); }

int Run(const CLI::App *command) {
    const auto it = Actions().find(command);
    return it == Actions().end() ? kExitUsage : it->second();
}

}  // namespace velkor::cli
