// The byte string every layer passes around: wire data, receive buffers,
// posted sends.
#pragma once

#include <string>

namespace vkr {

// Byte strings hold any byte values, zero included.
using Bytes = std::string;

}  // namespace vkr
