// What an upload of an Intel HEX file will send, worked out before sending.
// Every record is checked whole (start code, hex digits, length, checksum,
// one end-of-file record last), so that a file the module would refuse, or
// one with nothing to upload, is refused before anything is sent. The
// library sends the data records only; the others are counted.
#pragma once

#include <cstdint>
#include <string>

namespace velkor::cli {

struct HexPlan {
    std::size_t lines = 0;           // non-empty lines in the file
    std::size_t records = 0;         // data records (type 00): one frame each
    std::size_t addressRecords = 0;  // types 02 to 05: not sent by the library
    std::size_t bytes = 0;           // bytes of the whole upload message
    uint16_t checksum = 0;           // the checksum field of the begin frame
};

// Reads and checks the file; throws UsageError naming the file and line.
HexPlan PlanUpload(const std::string &path);

}  // namespace velkor::cli
