// The module's status block: the few fields the gateway uses, read through
// the protocol table's field layout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor.h"
#include "velkor_protocol.h"

namespace velkor::gateway {

struct StatusFields {
    int layout = 0, firmwareMajor = 0, firmwareMinor = 0, moduleIndex = 0;
    std::string ip;
    uint32_t uptimeS = 0;
    std::array<uint8_t, VKR_PORT_COUNT> directions{};  // bit set: the line is an output
    uint8_t latchEnable = 0;                           // bit p: port p latches changes
};

// Nothing for a block shorter than the table's layout or of another layout.
inline std::optional<StatusFields> DecodeStatus(const std::vector<uint8_t> &bytes) {
    using namespace protocol;
    const std::string_view b(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    if (!StatusKnown(b)) return std::nullopt;
    StatusFields f;
    f.layout = int(FieldValue(b, kStLayout));
    f.firmwareMajor = int(FieldValue(b, kStFirmware) & 0xFF);
    f.firmwareMinor = int(FieldValue(b, kStFirmware) >> 8);
    f.moduleIndex = int(FieldValue(b, kStModuleIndex));
    const std::string_view ip = FieldBytes(b, kStIp);
    for (std::size_t i = 0; i < ip.size(); ++i) f.ip += (i ? "." : "") + std::to_string(uint8_t(ip[i]));
    f.uptimeS = FieldValue(b, kStUptime);
    const std::string_view dirs = FieldBytes(b, kStDirections);
    for (std::size_t p = 0; p < f.directions.size(); ++p) f.directions[p] = uint8_t(dirs[p]);
    f.latchEnable = uint8_t(FieldValue(b, kStLatchEnable));
    return f;
}

}  // namespace velkor::gateway
