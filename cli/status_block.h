// The module's 40-byte status block (layout version 1), decoded once for the
// text and the JSON output of every command that shows it.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "directions.h"
#include "replies.h"
#include "device.h"
#include "globals.h"

namespace velkor::cli {

struct StatusFields {
    int layout = 0, firmwareMajor = 0, firmwareMinor = 0, moduleIndex = 0;
    std::string ip, subnet, gateway;
    uint32_t uptimeS = 0, requests = 0, errorReplies = 0, uploads = 0;
    int connections = 0;  // 255: 255 or more
    std::array<uint8_t, VKR_PORT_COUNT> directions{};
    uint8_t latchEnable = 0;
    std::string Firmware() const;
};

// The fields, or nothing for a block shorter than 40 bytes or of another
// layout.
std::optional<StatusFields> DecodeStatus(const Bytes &b);
// The "fields" object (null for an unknown layout).
json StatusJson(const std::optional<StatusFields> &f);
// One indented row per field, or a note that only the bytes are known.
std::string StatusText(const Bytes &b, const std::optional<StatusFields> &f);
// "module 0, firmware 1.4, ip 192.168.1.100" for lists.
std::string StatusSummary(const Bytes &b, const std::optional<StatusFields> &f);

// One read through a connected device: the data bytes of its reply. A
// failed call throws its Failure; a reply of another size than the read
// always gets throws Failure 13 with outOfStep set, and the connection must
// not be used again.
Bytes ReadReply(Device &dev, tools::Read read, uint32_t latch = 0);
// The Failure for a reply of `size` bytes to `read`, or nothing.
std::optional<Failure> WrongReply(const Device &dev, tools::Read read, std::size_t size);
// Reads the status block through a connected device.
Bytes ReadStatus(Device &dev);
// The line directions, read before a write: nothing when the module does
// not tell (a block of another layout, or a refused status read).
std::optional<tools::Directions> ReadDirections(Device &dev);
// After a write that set the bits of `mask`: names the input lines among
// them on stderr and as "warning" in `j` (null when there are none).
void NoteInputWrites(const std::string &command, const std::optional<tools::Directions> &directions,
                     const Bytes &mask, json &j);

}  // namespace velkor::cli
