// The one way the tools print JSON. Bytes that are not UTF-8 (a client's
// request, a module's reply, an echoed control line, a system message in a
// local code page) become U+FFFD, so that printing never throws and never
// ends a relay, a session or a program.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velkor::tools {

// The value on one line, without spaces.
std::string Dump(const nlohmann::json &j);
std::string Dump(const nlohmann::ordered_json &j);

}  // namespace velkor::tools
