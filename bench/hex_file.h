// A synthetic Intel HEX file of about 4 MiB for the upload benchmarks: 16-byte
// data records of pseudo-random bytes, an extended linear address record
// before every 64 KiB of data, and the end-of-file record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velkor::bench {

constexpr std::size_t kHexFileSize = 4u << 20;

inline void AppendHexByte(std::string &s, unsigned v) {
    static const char kDigits[] = "0123456789ABCDEF";
    s += kDigits[(v >> 4) & 15];
    s += kDigits[v & 15];
}

// One record: ':' count address type data checksum, CR LF.
inline void AppendRecord(std::string &s, unsigned type, unsigned address, const uint8_t *data, unsigned count) {
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    s += ':';
    AppendHexByte(s, count);
    AppendHexByte(s, address >> 8);
    AppendHexByte(s, address & 0xFF);
    AppendHexByte(s, type);
    for (unsigned i = 0; i < count; ++i) {
        AppendHexByte(s, data[i]);
        sum += data[i];
    }
    AppendHexByte(s, (0x100 - (sum & 0xFF)) & 0xFF);
    s += "\r\n";
}

inline const std::string &HexFile() {
    static const std::string file = [] {
        std::string s;
        s.reserve(kHexFileSize + 64);
        uint32_t address = 0, rng = 12345;
        uint8_t data[16];
        while (s.size() + 45 + 13 < kHexFileSize) {
            if ((address & 0xFFFF) == 0) {
                const uint8_t upper[2] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16)};
                AppendRecord(s, 4, 0, upper, 2);
            }
            for (uint8_t &b : data) {
                rng = rng * 1103515245u + 12345u;
                b = static_cast<uint8_t>(rng >> 16);
            }
            AppendRecord(s, 0, address & 0xFFFF, data, 16);
            address += 16;
        }
        AppendRecord(s, 1, 0, nullptr, 0);
        return s;
    }();
    return file;
}

}  // namespace velkor::bench
