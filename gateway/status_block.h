// The module's status block ("RSta", layout version 1): the few fields the
// gateway uses. Kept in this one file so that it can follow the protocol's
// shared table when there is one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velkor.h"

namespace velkor::gateway {

struct StatusFields {
    int layout = 0, firmwareMajor = 0, firmwareMinor = 0, moduleIndex = 0;
    std::string ip;
    uint32_t uptimeS = 0;
    std::array<uint8_t, VKR_PORT_COUNT> directions{};  // bit set: the line is an output
    uint8_t latchEnable = 0;                           // bit p: port p latches changes
};

// Nothing for a block shorter than 40 bytes or of another layout.
inline std::optional<StatusFields> DecodeStatus(const std::vector<uint8_t> &b) {
    constexpr std::size_t kLayoutSize = 40;
    if (b.size() < kLayoutSize || b[0] != 1) return std::nullopt;
    StatusFields f;
    f.layout = b[0];
    f.firmwareMajor = b[1];
    f.firmwareMinor = b[2];
    f.moduleIndex = b[3];
    f.ip = std::to_string(b[4]) + "." + std::to_string(b[5]) + "." + std::to_string(b[6]) + "." + std::to_string(b[7]);
    f.uptimeS = uint32_t(b[16]) | uint32_t(b[17]) << 8 | uint32_t(b[18]) << 16 | uint32_t(b[19]) << 24;
    for (int p = 0; p < VKR_PORT_COUNT; ++p) f.directions[p] = b[33 + p];
    f.latchEnable = b[39];
    return f;
}

}  // namespace velkor::gateway
