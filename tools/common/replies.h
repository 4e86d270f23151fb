// What the tools (velkor, its panel, the gateway) make of the replies to the
// read commands. The library hands the data bytes on unjudged; a tool that
// decodes them first checks that the reply is the one its request gets.
//
// Every read reply of a module has a fixed size. A reply of another size
// answers another request: the module repeated an earlier reply, or a late
// one came in. From then on each reply on the connection belongs to the
// request before it, so the caller treats the connection as out of step:
// it drops it and connects anew before the next request.
#pragma once

#include <cstddef>
#include <string>

#include "velkor.h"
#include "velkor_protocol.h"

namespace velkor::tools {

enum class Read {
    Status,   // the status block
    Inputs,   // one level byte per port
    Latched,  // the levels, then the latched changes
};

constexpr std::size_t kStatusBytes = protocol::ReadReplyBytes(protocol::kReadStatus.reply);
constexpr std::size_t kInputsBytes = protocol::ReadReplyBytes(protocol::kReadInputs.reply);
constexpr std::size_t kLatchedBytes = protocol::ReadReplyBytes(protocol::kReadLatched.reply);

// The data bytes a reply to this read always holds.
std::size_t ReplySize(Read read);
// The read's command code.
const char *CommandCode(Read read);

// Empty when `size` is the size of the reply to `read`; otherwise what went
// wrong, to show as it stands:
// "the reply to "<code>" holds 40 bytes, not 6: it answers another request
// (the connection is out of step)", with the read's command code.
std::string CheckReplySize(Read read, std::size_t size);

}  // namespace velkor::tools
