/*
 * Maps each read to its fixed reply size and command code, and turns a reply of the wrong size
 * into the message the tools show.
 */
#include "replies.h"

namespace velkor::tools {

std::size_t ReplySize(Read read) {
    switch (read) {
    case Read::Status: return kStatusBytes;
    case Read::Inputs: return kInputsBytes;
    case Read::Latched: return kLatchedBytes;
    }
    // Reached only for a value outside the three enumerators; giving 0 makes any nonzero size
    // fail.
    return 0;
}

const char *CommandCode(Read read) {
    switch (read) {
    case Read::Status: return protocol::kReadStatus.code.data();
    case Read::Inputs: return protocol::kReadInputs.code.data();
    case Read::Latched: return protocol::kReadLatched.code.data();
    }
    return "";
}

std::string CheckReplySize(Read read, std::size_t size) {
    const std::size_t want = ReplySize(read);
    // The message says "1 byte" for size 1 and "bytes" for every other size, 0 included.
    if (size == want) return {};
    return "the reply to \"" + std::string(CommandCode(read)) + "\" holds " + std::to_string(size) + " byte" +
           (size == 1 ? "" : "s") + ", not " + std::to_string(want) +
           ": it answers another request (the connection is out of step)";
}

}  // namespace velkor::tools
