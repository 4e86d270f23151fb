// How a command plugs into velkor: cli/commands/<name>.cpp defines
// Add<Name>(CLI::App &, const Globals &), which adds the subcommand with its
// options and hands OnRun() the function that carries it out. main.cpp lists
// the Add functions; the function runs after the whole command line (the
// global options included, wherever they stand) has been parsed.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "failure.h"
#include "globals.h"

namespace velkor::cli {

// What a command does once the arguments are in: returns the exit status,
// throws UsageError (status 2, nothing sent) or Failure (status 1).
void OnRun(CLI::App *command, std::function<int()> run);
int Run(const CLI::App *command);

void AddStatus(CLI::App &app, const Globals &g);
void AddInfo(CLI::App &app, const Globals &g);
void AddRead(CLI::App &app, const Globals &g);
void AddWrite(CLI::App &app, const Globals &g);
void AddWriteAll(CLI::App &app, const Globals &g);
void AddWriteMasked(CLI::App &app, const Globals &g);
void AddConfigure(CLI::App &app, const Globals &g);
void AddNet(CLI::App &app, const Globals &g);
void AddUpload(CLI::App &app, const Globals &g);
void AddRaw(CLI::App &app, const Globals &g);
void AddWatch(CLI::App &app, const Globals &g);
void AddScan(CLI::App &app, const Globals &g);
void AddTap(CLI::App &app, const Globals &g);
void AddPanel(CLI::App &app, const Globals &g);

}  // namespace velkor::cli
