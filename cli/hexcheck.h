// What an upload of an Intel HEX file will send, worked out before sending:
// the same line and record rules as the library's upload, plus the frame
// limit a record must fit in.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::cli {

struct HexPlan {
    std::size_t lines = 0;    // non-empty lines in the file
    std::size_t records = 0;  // data records (type 00): the "UDat" frames
    std::size_t bytes = 0;    // bytes of the whole upload message
    uint16_t checksum = 0;    // the checksum field of the "Upld" frame
};

// Reads and checks the file; throws UsageError naming the file and line.
HexPlan PlanUpload(const std::string &path);

}  // namespace velkor::cli
