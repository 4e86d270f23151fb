// The firmware upload message built the slow, obvious way, to check the
// library's fast builder against: by the unit tests on random files and by
// the fuzz target on anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vkrtest {

using UploadBytes = std::string;

// The message as the upload is described step by step: cut the content
// into lines at CR and LF, visit the lines from the last to the first,
// drop the non-data ones, stop at a bad data record, frame the others.
inline uint32_t ReferenceMessage(const UploadBytes &file, UploadBytes &message) {
    message.clear();
    std::vector<UploadBytes> lines;
    UploadBytes cur;
    for (char c : file) {
        if (c == '\r' || c == '\n') {
            if (!cur.empty()) lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    uint16_t acc = 0;
    for (std::size_t i = lines.size(); i-- > 0;) {
        const UploadBytes &line = lines[i];
        if (line.size() < 9 || line[7] != '0' || line[8] != '0') {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (line[0] != ':') return 13;
        for (std::size_t k = 1; k < line.size(); ++k) {
            const char c = line[k];
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return 13;
        }
        for (unsigned char c : line) acc = static_cast<uint16_t>(acc + c);
        const UploadBytes content = "UDat" + line;
        lines[i] = static_cast<char>(content.size() > 255 ? 255 : content.size()) + content.substr(0, 255);
    }
    const uint16_t check = static_cast<uint16_t>(0x10000u - acc);
    const auto n = static_cast<uint32_t>(lines.size());
    const char header[] = {0x0A, 'U', 'p', 'l', 'd', static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                           static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24),
                           static_cast<char>(check & 0xFF), static_cast<char>(check >> 8)};
    message.assign(header, sizeof header);
    for (const UploadBytes &f : lines) message += f;
    message.append("\x06UFin\0\0", 7);
    return 0;
}

}  // namespace vkrtest
