// Checks and parsers for argument texts: hex bytes, escaped text, dotted
// addresses, the --host text; each refusal is a UsageError.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "failure.h"
#include "globals.h"

namespace velkor::cli {

// Hex arguments: each whitespace-separated token is an even number of hex
// digits, optionally with a 0x prefix ("01 ff", "01FF", "0x01ff"). `what`
// names the argument in the message of a refusal.
Bytes ParseHex(const std::vector<std::string> &args, const std::string &what);
// Text with C escapes: \\ \n \r \t \0 \xHH.
Bytes ParseText(const std::string &text);
// Four dotted decimal numbers 0-255; refuses 255.255.255.255, which the
// library cannot tell from a bad address.
void CheckAddress(const std::string &text, const std::string &what);
bool IsAddress(const std::string &text);
// --host: refuses "HOST:PORT" and numeric texts that are not a plain dotted
// address (the library would read 010 as octal, 10.5 as 10.0.0.5).
void CheckHostText(const std::string &host);

// Refuses a count that cannot travel in one frame.
void CheckFits(std::size_t n, std::size_t max, const std::string &what);

}  // namespace velkor::cli
