#include "upload/hexfile.h"

#include <cstring>

#include "velkor.h"
#include "velkor_protocol.h"

// Firmware files run to megabytes, so lines are scanned eight bytes at a
// time in a 64-bit word (no vector instructions: the 32-bit build targets
// plain i686). Byte 0 of a loaded word is its lowest byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word scanning assumes little-endian byte order");

namespace vkr {

namespace {

using Word = uint64_t;
constexpr Word kOnes = 0x0101010101010101ull;
constexpr Word kHigh = 0x8080808080808080ull;
constexpr Word kLowBytes = 0x00FF00FF00FF00FFull;

inline Word Load(const char *p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The high bit of every zero byte of w. Borrows can mark bytes above the
// first zero byte too, but never one below it.
inline Word ZeroBytes(Word w) { return (w - kOnes) & ~w & kHigh; }

// The high bit of every byte of w that is '0'-'9' or 'A'-'F'. Each of the
// four compares sets a byte's high bit when the byte (its low seven bits) is
// at or above one bound; the additions cannot carry into the next byte.
// The bounds are in rising order, so a byte lies inside one of the two
// ranges exactly when it passed an odd number of them.
inline Word HexBytes(Word w) {
    const Word low = w & ~kHigh;
    const Word from0 = low + kOnes * (0x80 - '0');
    const Word past9 = low + kOnes * (0x80 - '9' - 1);
    const Word fromA = low + kOnes * (0x80 - 'A');
    const Word pastF = low + kOnes * (0x80 - 'F' - 1);
    return (from0 ^ past9 ^ fromA ^ pastF) & ~w & kHigh;
}

inline bool IsHexChar(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The first CR or LF in [p, end), or end.
const char *FindLineEnd(const char *p, const char *end) {
    for (; end - p >= 8; p += 8) {
        const Word w = Load(p);
        const Word hit = ZeroBytes(w ^ (kOnes * '\r')) | ZeroBytes(w ^ (kOnes * '\n'));
        if (hit) return p + (__builtin_ctzll(hit) >> 3);
    }
    while (p < end && *p != '\r' && *p != '\n') ++p;
    return p;
}

// Sum of the four 16-bit lanes.
inline uint32_t FoldLanes(Word lanes) {
    return static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) +
                                 (lanes >> 48));
}

// The first byte in [p, end) that is not an upper-case hex digit, or end;
// the bytes before it are added to sum.
const char *HexRun(const char *p, const char *end, uint32_t &sum) {
    while (end - p >= 8) {
        // Up to 64 words in four 16-bit lanes: at most 64 x 510, no lane overflows.
        Word lanes = 0;
        for (int n = 0; n < 64 && end - p >= 8; ++n, p += 8) {
            Word w = Load(p);
            const Word other = HexBytes(w) ^ kHigh;
            if (other) {
                const int at = __builtin_ctzll(other) >> 3;
                w &= (Word{1} << (8 * at)) - 1;  // at < 8: only the bytes before it
                lanes += (w & kLowBytes) + ((w >> 8) & kLowBytes);
                sum += FoldLanes(lanes);
                return p + at;
            }
            lanes += (w & kLowBytes) + ((w >> 8) & kLowBytes);
        }
        sum += FoldLanes(lanes);
    }
    for (; p < end && IsHexChar(static_cast<unsigned char>(*p)); ++p) sum += static_cast<unsigned char>(*p);
    return p;
}

// The record type stands in characters 8 and 9 of a record line.
inline bool IsDataRecord(const char *line, const char *end) {
    return end - line >= 9 && line[7] == '0' && line[8] == '0';
}

// Copies n >= 8 bytes in words, the last one overlapping its neighbour:
// quicker for record-sized copies than the string instructions the compiler
// puts in for memcpy.
inline void CopyRecord(char *dst, const char *src, std::size_t n) {
    for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(dst + i, src + i, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
}

// Record text carried by one record frame.
inline std::size_t FramedLength(std::size_t len) { return len + 4 > kMaxFrameContent ? kMaxFrameContent - 4 : len; }

enum class Line { Data, Other, Invalid };

// Classifies the line starting at p (not at a line end) and sets lineEnd.
// For a data record its bytes are added to sum.
Line NextLine(const char *p, const char *end, const char *&lineEnd, uint32_t &sum) {
    // Most lines of a firmware file are well-formed data records: one run
    // over the hex digits finds the line's end, checks and sums it.
    if (end - p >= 9 && p[0] == ':' && p[7] == '0' && p[8] == '0') {
        uint32_t lineSum = ':';
        const char *q = HexRun(p + 1, end, lineSum);
        if (q - p >= 9 && (q == end || *q == '\r' || *q == '\n')) {
            lineEnd = q;
            sum += lineSum;
            return Line::Data;
        }
    }
    // Everything else: find the line's end first, then judge it.
    lineEnd = FindLineEnd(p, end);
    if (!IsDataRecord(p, lineEnd)) return Line::Other;
    if (p[0] != ':' || HexRun(p + 1, lineEnd, sum) != lineEnd) return Line::Invalid;
    sum += ':';
    return Line::Data;
}

// Calls fn(begin, end) for every data record, in file order; false when a
// data record is not valid.
template <class Fn>
bool ForEachDataRecord(std::string_view file, uint32_t &sum, Fn &&fn) {
    const char *p = file.data();
    const char *const end = p + file.size();
    for (;;) {
        while (p < end && (*p == '\r' || *p == '\n')) ++p;  // CR and LF both end a line; empty lines go
        if (p == end) return true;
        const char *lineEnd;
        switch (NextLine(p, end, lineEnd, sum)) {
        case Line::Data:
            fn(p, lineEnd);
            break;
        case Line::Other:
            break;
        case Line::Invalid:
            return false;
        }
        p = lineEnd;
    }
}

// The same records again once ForEachDataRecord has found them all valid:
// a data record now ends at the first CR or LF, which is quicker to find.
template <class Fn>
void ForEachCheckedRecord(std::string_view file, Fn &&fn) {
    const char *p = file.data();
    const char *const end = p + file.size();
    for (;;) {
        while (p < end && (*p == '\r' || *p == '\n')) ++p;
        if (p == end) return;
        const char *lineEnd = FindLineEnd(p, end);
        if (IsDataRecord(p, lineEnd)) fn(p, lineEnd);
        p = lineEnd;
    }
}

}  // namespace

bool IsHexStr(std::string_view s) {
    uint32_t sum = 0;
    return HexRun(s.data(), s.data() + s.size(), sum) == s.data() + s.size();
}

uint32_t BuildUploadMessage(std::string_view file, Bytes &message) {
    message.clear();
    // First pass: check every data record, count them, sum their bytes and
    // size the message, so that it is allocated once.
    uint32_t count = 0;
    uint32_t sum = 0;
    std::size_t size = 11 + 7;
    const bool valid = ForEachDataRecord(file, sum, [&](const char *line, const char *end) {
        ++count;
        size += 1 + 4 + FramedLength(static_cast<std::size_t>(end - line));
    });
    if (!valid) return VKR_ERROR_INVALID_DATA;

    const auto checksum = static_cast<uint16_t>(0x10000u - (sum & 0xFFFFu));
    message.resize(size);
    char *out = &message[0];
    const Bytes count4 = IntToBytes(count);
    const std::string_view begin = protocol::kUploadBegin.code;
    const char header[11] = {10, begin[0], begin[1], begin[2], begin[3], count4[0], count4[1], count4[2], count4[3],
                             static_cast<char>(checksum & 0xFF), static_cast<char>(checksum >> 8)};
    std::memcpy(out, header, sizeof header);
    out += sizeof header;

    ForEachCheckedRecord(file, [&](const char *line, const char *end) {
        const std::size_t n = FramedLength(static_cast<std::size_t>(end - line));
        out[0] = static_cast<char>(n + 4);
        std::memcpy(out + 1, protocol::kUploadData.code.data(), protocol::kWordSize);
        CopyRecord(out + 5, line, n);
        out += 5 + n;
    });
    out[0] = 6;
    std::memcpy(out + 1, protocol::kUploadEnd.code.data(), protocol::kWordSize);
    out[5] = out[6] = 0;
    return 0;
}

}  // namespace vkr
