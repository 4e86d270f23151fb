// The module protocol, described once: every request word with the shape of
// its request and reply, the status words, the status block's fields, the
// module's own error codes, the ports and sizes, and the rules of an Intel
// HEX record. The library, the simulator, the wire decoder, the command-line
// client and the gateway read it directly; tools/protocol-gen writes it into
// the marked regions of the Lua dissector, the Python package and the page.
//
// Header-only and standard library only (plus the constants of velkor.h,
// which this file checks and builds on), so every build can use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velkor.h"

namespace velkor::protocol {

// ------------------------------------------------------------------ sizes

// Module k listens on kBasePort + k.
constexpr uint16_t kBasePort = VKR_BASE_PORT;
constexpr int kModuleCount = VKR_PORT_INDEX_COUNT;
constexpr uint16_t kLastPort = kBasePort + kModuleCount - 1;
// The module ports as help texts and messages name them: "FIRST-LAST".
inline std::string PortRange() { return std::to_string(kBasePort) + "-" + std::to_string(kLastPort); }
constexpr int kPortCount = VKR_PORT_COUNT;  // 8-line I/O ports of one module
constexpr int kLineCount = VKR_LINE_COUNT;
constexpr std::size_t kMaxFrameContent = 255;  // one length byte
constexpr std::size_t kWordSize = 4;           // command codes and status words
constexpr int kMaxDataBytes = VKR_MAX_DATA_BYTES;
constexpr int kMaxConfigBytes = VKR_MAX_CONFIG_BYTES;
constexpr int kDefaultTimeoutMs = VKR_DEFAULT_TIMEOUT_MS;
constexpr int kUploadTimeoutFactor = VKR_UPLOAD_TIMEOUT_FACTOR;

static_assert(kLineCount == kPortCount * 8, "lines come in 8-line ports");
// "WADO" code, inner length byte, data; "ChIO" code, two inner length bytes,
// n configuration bytes and their ceil(n/8) port-bit bytes: the largest
// counts that fit one frame, and one more would not.
static_assert(kWordSize + 1 + kMaxDataBytes == kMaxFrameContent, "largest data count fills one frame");
constexpr std::size_t ConfigureContent(std::size_t n) { return kWordSize + 2 + n + (n + 7) / 8; }
static_assert(ConfigureContent(kMaxConfigBytes) <= kMaxFrameContent &&
                  ConfigureContent(kMaxConfigBytes + 1) > kMaxFrameContent,
              "largest configuration count fills one frame");

// ----------------------------------------------------------- status words

constexpr std::string_view kWriteOk = "W_OK";  // a write, configuration, network or upload succeeded
constexpr std::string_view kReadOk = "R_OK";   // a read succeeded; an inner frame with the data follows
constexpr std::string_view kError = "_Err";    // the module's 32-bit little-endian error code follows

struct StatusWord {
    std::string_view word;
    const char *name;     // the same in every language
    const char *meaning;  // one line
};
constexpr StatusWord kStatusWords[] = {
    {kWriteOk, "write_ok", "success of a write, configuration, network-setting or upload command"},
    {kReadOk, "read_ok", "success of a read command; the data follow in an inner frame"},
    {kError, "error", "the module refused the request; its error code follows"},
};

// --------------------------------------------------------------- commands

// The status word that counts as success; None: the frame gets no reply of
// its own (the first frames of an upload).
enum class Success { Write, Read, None };

// The parameters after the command code.
enum class RequestShape {
    Empty,        // nothing
    Latch,        // an inner frame holding the latch byte (not 0: clear the latched changes)
    Configure,    // inner frame: direction byte per port; inner frame: ceil(n/8) port-bit bytes
    Outputs,      // inner frame: output byte per port
    MaskAndData,  // inner frame: n mask bytes then n data bytes
    Address,      // four address bytes in dotted order, no inner frame
    Network,      // ip, subnet and gateway, four bytes each
    UploadBegin,  // 32-bit record count, 16-bit checksum (little-endian)
    Record,       // the text of one Intel HEX data record
    UploadEnd,    // two zero bytes
};

// The payload after the success status word.
enum class ReplyShape {
    None,           // no reply of its own
    Status,         // inner frame: the status block
    Levels,         // inner frame: a level byte per port
    LevelsLatched,  // inner frame: a level byte per port, then a latched-change byte per port
    Count,          // one byte: the ports the module took
    Address,        // the address bytes echoed
    Network,        // the twelve address bytes echoed
    Records,        // 32-bit count of the records accepted
};

struct Command {
    std::string_view code;  // four ASCII letters
    const char *name;       // the same in every language
    const char *label;      // what the request asks, in a few words
    Success success;
    RequestShape request;
    ReplyShape reply;
    const char *field = nullptr;       // Address shapes: the setting's field name
    const char *fieldLabel = nullptr;  // and its label
};

constexpr Command kReadStatus{"RSta", "read_status", "read the status", Success::Read, RequestShape::Empty,
                              ReplyShape::Status};
constexpr Command kReadInputs{"RADI", "read_inputs", "read the inputs", Success::Read, RequestShape::Empty,
                              ReplyShape::Levels};
constexpr Command kReadLatched{"RAWL", "read_latched", "read the inputs and latched changes", Success::Read,
                               RequestShape::Latch, ReplyShape::LevelsLatched};
constexpr Command kConfigure{"ChIO", "configure", "configure the lines", Success::Write, RequestShape::Configure,
                             ReplyShape::Count};
constexpr Command kWriteAll{"WADO", "write_all", "write the outputs", Success::Write, RequestShape::Outputs,
                            ReplyShape::Count};
constexpr Command kWriteMasked{"WPDO", "write_masked", "write outputs under a mask", Success::Write,
                               RequestShape::MaskAndData, ReplyShape::Count};
constexpr Command kChangeIp{"ChIP", "change_ip", "change the IP address", Success::Write, RequestShape::Address,
                            ReplyShape::Address, "ip", "IP address"};
constexpr Command kChangeSubnet{"ChSN", "change_subnet", "change the subnet mask", Success::Write,
                                RequestShape::Address, ReplyShape::Address, "subnet", "subnet mask"};
constexpr Command kChangeGateway{"ChGW", "change_gateway", "change the gateway", Success::Write,
                                 RequestShape::Address, ReplyShape::Address, "gateway", "gateway"};
constexpr Command kChangeNetwork{"ChNW", "change_network", "change the network settings", Success::Write,
                                 RequestShape::Network, ReplyShape::Network};
constexpr Command kUploadBegin{"Upld", "upload_begin", "begin an upload", Success::None, RequestShape::UploadBegin,
                               ReplyShape::None};
constexpr Command kUploadData{"UDat", "upload_data", "upload a record", Success::None, RequestShape::Record,
                              ReplyShape::None};
constexpr Command kUploadEnd{"UFin", "upload_end", "end the upload", Success::Write, RequestShape::UploadEnd,
                             ReplyShape::Records};

constexpr const Command *kCommands[] = {
    &kReadStatus, &kReadInputs, &kReadLatched, &kConfigure,     &kWriteAll,     &kWriteMasked, &kChangeIp,
    &kChangeSubnet, &kChangeGateway, &kChangeNetwork, &kUploadBegin, &kUploadData, &kUploadEnd,
};
constexpr std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

constexpr bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The command with this code, or nullptr.
constexpr const Command *FindCommand(std::string_view code) {
    for (const Command *c : kCommands)
        if (SameWord(c->code, code)) return c;
    return nullptr;
}

// The status word a command's success carries, or empty for none.
constexpr std::string_view SuccessWord(const Command &c) {
    return c.success == Success::Write ? kWriteOk : c.success == Success::Read ? kReadOk : std::string_view();
}

// Upload frames: the module answers the whole upload once, after "UFin".
constexpr bool InUpload(const Command &c) {
    return c.request == RequestShape::UploadBegin || c.request == RequestShape::Record ||
           c.request == RequestShape::UploadEnd;
}

constexpr bool CommandsWellFormed() {
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        if (kCommands[i]->code.size() != kWordSize) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (SameWord(kCommands[i]->code, kCommands[j]->code)) return false;
        const bool address = kCommands[i]->request == RequestShape::Address;
        if (address != (kCommands[i]->field != nullptr)) return false;
    }
    return true;
}
static_assert(CommandsWellFormed(), "every command code has four letters, once; address commands name their field");

// The data bytes of a read reply, by its shape (0: any number).
constexpr std::size_t ReadReplyBytes(ReplyShape s);

// Upload framing: an "Upld" frame's parameters and a "UFin" frame's.
constexpr std::size_t kUploadBeginParams = 6;
constexpr std::size_t kUploadEndParams = 2;

// ---------------------------------------------------------- module codes

// The module's own error codes, carried after "_Err":
// X(code, Name, "name", "meaning").
#define VELKOR_MODULE_CODES(X)                                                                  \
    X(1, UnknownCommand, "unknown_command", "unknown command code")                             \
    X(2, Malformed, "malformed", "malformed request")                                           \
    X(3, OutOfRange, "out_of_range", "value out of range")                                      \
    X(4, OddMaskData, "odd_mask_data", "odd number of mask and data bytes")                     \
    X(32, UploadSequence, "upload_sequence", "upload data without \"Upld\"")                    \
    X(33, UploadCount, "upload_count", "upload record count differs")                           \
    X(34, UploadChecksum, "upload_checksum", "upload checksum mismatch")                        \
    X(35, UploadRecord, "upload_record", "upload record is not valid Intel HEX data")

enum class ModuleCode : uint32_t {
#define VELKOR_MODULE_CODE_ENUM_(code, id, name, meaning) id = code,
    VELKOR_MODULE_CODES(VELKOR_MODULE_CODE_ENUM_)
#undef VELKOR_MODULE_CODE_ENUM_
};

struct ModuleCodeInfo {
    uint32_t code;
    const char *name;
    const char *meaning;
};
constexpr ModuleCodeInfo kModuleCodes[] = {
#define VELKOR_MODULE_CODE_ROW_(code, id, name, meaning) {code, name, meaning},
    VELKOR_MODULE_CODES(VELKOR_MODULE_CODE_ROW_)
#undef VELKOR_MODULE_CODE_ROW_
};

// What a code the table does not know is shown with.
constexpr const char *kUnknownCodeMeaning = "not a code this version knows";

// The row of a code, or nullptr.
constexpr const ModuleCodeInfo *FindModuleCode(uint32_t code) {
    for (const ModuleCodeInfo &c : kModuleCodes)
        if (c.code == code) return &c;
    return nullptr;
}
// The meaning of a code, kUnknownCodeMeaning for one not in the table.
constexpr const char *ModuleCodeMeaning(uint32_t code) {
    const ModuleCodeInfo *c = FindModuleCode(code);
    return c ? c->meaning : kUnknownCodeMeaning;
}

// ---------------------------------------------------------- status block

// How a status field's bytes read.
enum class FieldKind {
    Number,     // little-endian unsigned
    Version,    // major byte, minor byte: "1.4"
    Address,    // four bytes in dotted order
    Seconds,    // little-endian unsigned count of seconds
    Saturated,  // a byte count that stops at 255 ("255 or more")
    PortBytes,  // one byte per port
    PortBits,   // bit p: port p
};

struct StatusField {
    std::size_t offset;
    std::size_t size;
    const char *name;   // the same in C++, Python, JSON, Lua and the page
    const char *label;  // for people
    FieldKind kind;
};

// Field indexes into kStatusFields.
enum StatusFieldId : std::size_t {
    kStLayout, kStFirmware, kStModuleIndex, kStIp, kStSubnet, kStGateway, kStUptime,
    kStRequests, kStErrorReplies, kStUploads, kStConnections, kStDirections, kStLatchEnable,
    kStatusFieldCount
};

constexpr StatusField kStatusFields[] = {
    {0, 1, "layout", "layout version", FieldKind::Number},
    {1, 2, "firmware", "firmware", FieldKind::Version},
    {3, 1, "module_index", "module index", FieldKind::Number},
    {4, 4, "ip", "IP address", FieldKind::Address},
    {8, 4, "subnet", "subnet mask", FieldKind::Address},
    {12, 4, "gateway", "gateway", FieldKind::Address},
    {16, 4, "uptime_s", "uptime", FieldKind::Seconds},
    {20, 4, "requests", "requests received", FieldKind::Number},
    {24, 4, "error_replies", "\"_Err\" replies", FieldKind::Number},
    {28, 4, "uploads", "uploads accepted", FieldKind::Number},
    {32, 1, "connections", "connections open", FieldKind::Saturated},
    {33, static_cast<std::size_t>(kPortCount), "directions", "directions", FieldKind::PortBytes},
    {39, 1, "latch_enable", "latch enable", FieldKind::PortBits},
};
// The layout this table describes, and its size.
constexpr uint8_t kStatusLayout = 1;
constexpr std::size_t kStatusSize = 40;

constexpr bool StatusFieldsTile() {
    std::size_t at = 0;
    for (const StatusField &f : kStatusFields) {
        if (f.offset != at) return false;
        at += f.size;
    }
    return at == kStatusSize && sizeof kStatusFields / sizeof kStatusFields[0] == kStatusFieldCount;
}
static_assert(StatusFieldsTile(), "status fields follow one another and fill the block");

// A block of this layout: long enough and of layout kStatusLayout.
constexpr bool StatusKnown(std::string_view block) {
    return block.size() >= kStatusSize && static_cast<uint8_t>(block[0]) == kStatusLayout;
}
// A field's little-endian value (up to four bytes; a short block reads 0).
constexpr uint32_t FieldValue(std::string_view block, StatusFieldId id) {
    const StatusField &f = kStatusFields[id];
    uint32_t v = 0;
    for (std::size_t i = 0; i < f.size && i < 4 && f.offset + i < block.size(); ++i)
        v |= uint32_t(static_cast<uint8_t>(block[f.offset + i])) << (8 * i);
    return v;
}
// A field's bytes.
constexpr std::string_view FieldBytes(std::string_view block, StatusFieldId id) {
    const StatusField &f = kStatusFields[id];
    return f.offset >= block.size() ? std::string_view() : block.substr(f.offset, f.size);
}
// Writes a field's little-endian value into a block of kStatusSize bytes.
template <class Block>
void PutField(Block &block, StatusFieldId id, uint32_t v) {
    const StatusField &f = kStatusFields[id];
    for (std::size_t i = 0; i < f.size && i < 4; ++i) block[f.offset + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}
template <class Block>
void PutFieldBytes(Block &block, StatusFieldId id, const uint8_t *bytes) {
    const StatusField &f = kStatusFields[id];
    for (std::size_t i = 0; i < f.size; ++i) block[f.offset + i] = static_cast<char>(bytes[i]);
}

constexpr std::size_t ReadReplyBytes(ReplyShape s) {
    return s == ReplyShape::Status          ? kStatusSize
           : s == ReplyShape::Levels        ? std::size_t(kPortCount)
           : s == ReplyShape::LevelsLatched ? std::size_t(2 * kPortCount)
                                            : 0;
}

// ----------------------------------------------------- Intel HEX records

constexpr char kRecordStart = ':';
constexpr uint8_t kRecordData = 0x00;  // the only records the library sends ("UDat")
constexpr uint8_t kRecordEnd = 0x01;   // end of file, no data
constexpr uint8_t kRecordAddressFirst = 0x02, kRecordAddressLast = 0x05;  // counted, never sent
// Count, two address bytes, type and checksum around the data.
constexpr std::size_t kRecordOverhead = 5;
// The longest record text one "UDat" frame carries behind its code.
constexpr std::size_t kMaxRecordText = kMaxFrameContent - kWordSize;

// Which hex digits a reader takes.
enum class HexCase { Upper, Either };
// The module's bootloader (and so the simulator) takes either case; the
// library sends a line as a data record only when its digits are upper case,
// and the command-line check holds files to that.
constexpr HexCase kModuleHexCase = HexCase::Either;
constexpr HexCase kLibraryHexCase = HexCase::Upper;

constexpr int HexDigit(char c, HexCase hexCase = HexCase::Either) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (hexCase == HexCase::Either && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One record's text read: its parts, or the first rule it breaks.
struct HexRecord {
    enum class Fault {
        None,
        NoStart,       // does not begin with ':'
        NotHex,        // a character that is not a hex digit (at badChar)
        NotWhole,      // an odd number of digits, or fewer than five bytes
        CountDiffers,  // the count byte does not match the data bytes
        Checksum,      // the bytes do not sum to 0 modulo 256
    };
    Fault fault = Fault::None;
    std::size_t badChar = 0;  // NotHex: index of the character in the text
    std::size_t bytes = 0;    // bytes the digits make (count, address, type, data, checksum)
    uint8_t count = 0;
    uint16_t address = 0;
    uint8_t type = 0;
    uint8_t checksum = 0;    // the record's own checksum byte
    uint8_t needed = 0;      // the checksum its other bytes need
    std::size_t dataBytes() const { return bytes >= kRecordOverhead ? bytes - kRecordOverhead : 0; }
    bool ok() const { return fault == Fault::None; }
};

// Reads one record's text (no line end). The checks run in a fixed order:
// start code, hex digits, whole bytes, count, checksum.
inline HexRecord ReadHexRecord(std::string_view text, HexCase hexCase = kModuleHexCase) {
    HexRecord r;
    if (text.empty() || text[0] != kRecordStart) {
        r.fault = HexRecord::Fault::NoStart;
        return r;
    }
    uint8_t sum = 0, last = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const int d = HexDigit(text[i], hexCase);
        if (d < 0) {
            r.fault = HexRecord::Fault::NotHex;
            r.badChar = i;
            return r;
        }
        if (i % 2 == 0) {
            const uint8_t v = static_cast<uint8_t>(HexDigit(text[i - 1], hexCase) << 4 | d);
            switch (r.bytes) {
            case 0: r.count = v; break;
            case 1: r.address = static_cast<uint16_t>(v << 8); break;
            case 2: r.address = static_cast<uint16_t>(r.address | v); break;
            case 3: r.type = v; break;
            default: break;
            }
            ++r.bytes;
            sum = static_cast<uint8_t>(sum + v);
            last = v;
        }
    }
    if ((text.size() - 1) % 2 != 0 || r.bytes < kRecordOverhead) {
        r.fault = HexRecord::Fault::NotWhole;
        return r;
    }
    r.checksum = last;
    r.needed = static_cast<uint8_t>(0x100 - static_cast<uint8_t>(sum - last));
    if (r.count + kRecordOverhead != r.bytes)
        r.fault = HexRecord::Fault::CountDiffers;
    else if (sum != 0)
        r.fault = HexRecord::Fault::Checksum;
    return r;
}

// The module's check of an uploaded record: well formed and of type 00.
inline bool ModuleAcceptsRecord(std::string_view text) {
    const HexRecord r = ReadHexRecord(text, kModuleHexCase);
    return r.ok() && r.type == kRecordData;
}

}  // namespace velkor::protocol
