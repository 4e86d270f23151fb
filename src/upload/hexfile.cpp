#include "upload/hexfile.h"

#include <array>
#include <cstring>

#include "velkor.h"

namespace vkr {

namespace {

constexpr std::array<bool, 256> MakeHexTable() {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> kHex = MakeHexTable();

// Calls fn(line) for every non-empty line; CR and LF both end a line.
template <class Fn>
void ForEachLine(std::string_view file, Fn &&fn) {
    const char *p = file.data();
    const char *const end = p + file.size();
    while (p < end) {
        // memchr finds the LF quickly; a CR inside the piece (CR LF pairs,
        // CR-only files) splits it further.
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *stop = lf ? lf : end;
        while (p < stop) {
            const char *cr = static_cast<const char *>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
            const char *lineEnd = cr ? cr : stop;
            if (lineEnd > p) fn(std::string_view(p, static_cast<std::size_t>(lineEnd - p)));
            p = lineEnd + (cr ? 1 : 0);
        }
        p = stop + (lf ? 1 : 0);
    }
}

// The record type stands in characters 8 and 9 of a record line.
bool IsDataRecord(std::string_view line) { return line.size() >= 9 && line[7] == '0' && line[8] == '0'; }

}  // namespace

bool IsHexStr(std::string_view s) {
    bool ok = true;
    for (unsigned char c : s) ok &= kHex[c];
    return ok;
}

uint32_t BuildUploadMessage(std::string_view file, Bytes &message) {
    message.clear();
    // First pass: check every data record, count them, sum their bytes and
    // size the message, so that it is allocated once.
    uint32_t count = 0;
    uint32_t sum = 0;
    std::size_t size = 11 + 7;
    bool valid = true;
    ForEachLine(file, [&](std::string_view line) {
        if (!valid || !IsDataRecord(line)) return;
        if (line[0] != ':' || !IsHexStr(line.substr(1))) {
            valid = false;
            return;
        }
        for (unsigned char c : line) sum += c;
        ++count;
        size += 1 + 4 + (line.size() + 4 > kMaxFrameContent ? kMaxFrameContent - 4 : line.size());
    });
    if (!valid) return VKR_ERROR_INVALID_DATA;

    const auto checksum = static_cast<uint16_t>(0x10000u - (sum & 0xFFFFu));
    message.reserve(size);
    Bytes header("Upld");
    header += IntToBytes(count);
    header.push_back(static_cast<char>(checksum & 0xFF));
    header.push_back(static_cast<char>(checksum >> 8));
    AppendFrame(message, header);

    Bytes frameContent;
    frameContent.reserve(kMaxFrameContent);
    ForEachLine(file, [&](std::string_view line) {
        if (!IsDataRecord(line)) return;
        const std::size_t n = line.size() + 4 > kMaxFrameContent ? kMaxFrameContent - 4 : line.size();
        message.push_back(static_cast<char>(n + 4));
        message.append("UDat", 4);
        message.append(line.data(), n);
    });
    AppendFrame(message, std::string_view("UFin\0\0", 6));
    return 0;
}

}  // namespace vkr
