/*
 * Both JSON flavours print compactly with no indent, keep non-ASCII as is, and replace invalid
 * UTF-8 instead of throwing.
 */
#include "json_dump.h"

namespace velkor::tools {

std::string Dump(const nlohmann::json &j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string Dump(const nlohmann::ordered_json &j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velkor::tools
