// Turning an Intel HEX file into the module's upload message.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/frame.h"

namespace vkr {

// True when every byte is '0'-'9' or 'A'-'F' (upper case only); true for "".
bool IsHexStr(std::string_view s);

// Builds the upload message from the file's bytes: a begin frame with the
// record count and checksum, one record frame per data record (type 00) in
// file order, and the end frame. Lines end at CR or LF; empty lines are
// dropped; other record types and lines that are not records are dropped.
// Returns 0, or ERROR_INVALID_DATA (13) when a data record does not start
// with ':' or holds anything but upper-case hex digits after it; the message
// is then left empty. Throws std::bad_alloc when the message does not fit.
uint32_t BuildUploadMessage(std::string_view file, Bytes &message);

}  // namespace vkr
