// The messages of a command line that is refused, and the help that lists
// the global options under every command.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace velkor::cli {

// "Global options (before or after the command):" and one row each.
std::string GlobalsHelp(const CLI::App &app);
// Bare `velkor`: the short usage on stderr; returns 2.
int ShortUsage(const CLI::App &app);
// `help` and `help COMMAND` become `--help` and `COMMAND --help`.
// A word after `help` that is no command is refused (UsageError).
std::vector<std::string> RewriteHelp(const CLI::App &app, std::vector<std::string> args);
// `--port N` is no option: says which one is meant (throws UsageError).
void CheckPortOption(const std::vector<std::string> &args);
// An environment default in use that its option's check refuses: throws
// UsageError naming the variable ("VELKOR_TIMEOUT: "abc" is not a duration").
void CheckEnvironment(const CLI::App &app, const std::vector<std::string> &args);
// "unknown command "stauts": did you mean status?"
std::string UnknownCommand(const CLI::App &app, const std::string &word);
// Prints "velkor: MESSAGE" and a hint naming the help to read; returns 2.
int Refuse(const std::string &message, const std::string &command);

}  // namespace velkor::cli
