// The module's 40-byte status block (layout version 1), decoded once for the
// text and the JSON output of every command that shows it.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "support.h"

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

// Reads the status block through a connected device.
class Device;
Bytes ReadStatus(Device &dev);

}  // namespace velkor::cli
