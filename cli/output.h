// What a command prints: one JSON object with --json, else its text.
#pragma once

#include <string>

#include "globals.h"
#include "json_dump.h"

namespace velkor::cli {

bool StdoutIsTerminal();

// The object on one line; bytes that are not UTF-8 become U+FFFD, so that
// any host, path, reply or message can be printed (the tools' one dump).
using velkor::tools::Dump;
// Output: the JSON object on one line with --json, else the human text
// (nothing with --quiet).
void Emit(const Globals &g, const json &j, const std::string &human);
// The envelope every command's JSON object starts with.
json Envelope(const Globals &g, const char *command);

}  // namespace velkor::cli
