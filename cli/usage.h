// The messages of a command line that is refused, and the help that lists
// the global options under every command.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace velkor::cli {

// "Global options (before or after the command):" and one row each.
std::string GlobalsHelp(const CLI::App &app);
// "unknown command "stauts": did you mean status?"
std::string UnknownCommand(const CLI::App &app, const std::string &word);
// Prints "velkor: MESSAGE" and a hint naming the help to read; returns 2.
int Refuse(const std::string &message, const std::string &command);

}  // namespace velkor::cli
