/*
 * Splits each direction of a module connection into length-prefixed frames and turns every frame
 * into a summary, named fields, problems and warnings. A FrameSplitter cuts frames out of the
 * bytes as they arrive and keeps an unfinished frame until later bytes complete it or Finish
 * reports it as stray. DecodeRequest reads the command code that opens a request's content and the
 * parameters its command's shape calls for; DecodeReply reads the status word and reads the data
 * by the shape of the request it answers. Conversation holds one splitter per direction and a
 * queue of requests awaiting replies, and pairs each reply with the oldest one to learn its
 * command, round-trip time and lateness.
 */
#include "decode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace velkor::wire {

namespace {

#ifdef __MINGW_PRINTF_FORMAT
#define VELKOR_PRINTF_FORMAT __MINGW_PRINTF_FORMAT  // MinGW's own printf family, %zu included
#else
#define VELKOR_PRINTF_FORMAT printf
#endif

// The format attribute lets the compiler check each call's arguments against its format string.
std::string Format(const char *fmt, ...) __attribute__((format(VELKOR_PRINTF_FORMAT, 1, 2)));
std::string Format(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text past 511 characters is cut off; vsnprintf always ends the buffer with a terminator.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Reads the byte as unsigned, so 0xFF is 255 and not -1; there is no bounds check, so callers keep
// `at` inside b.
uint8_t U8(std::string_view b, std::size_t at) { return static_cast<uint8_t>(b[at]); }

// Little-endian value of n bytes (up to 4) starting at `at`; bytes past the end count as zero,
// e.g. bytes 01 02 read with n 4 give 0x0201.
uint32_t Le(std::string_view b, std::size_t at, std::size_t n) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < n && at + i < b.size(); ++i) v |= uint32_t(U8(b, at + i)) << (8 * i);
    return v;
}

// Needs four bytes from `at`; callers check the length first.
std::string Dotted(std::string_view b, std::size_t at) {
    return Format("%u.%u.%u.%u", U8(b, at), U8(b, at + 1), U8(b, at + 2), U8(b, at + 3));
}

// Splits an inner frame (count byte, that many bytes) off the front of p.
bool TakeInner(std::string_view &p, std::string_view &inner) {
    // Fails and leaves p untouched when p is empty or its count byte promises more bytes than
    // follow, e.g. 03 AA BB.
    if (p.empty() || p.size() < 1u + U8(p, 0)) return false;
    inner = p.substr(1, U8(p, 0));
    p.remove_prefix(1 + inner.size());
    return true;
}

// "port 0 0F, ..." is too long for a summary line: the bytes, port 0 first.
std::string Ports(std::string_view b) { return Hex(b); }

std::string PortList(uint8_t bits) {
    std::string s;
    int first = -1;
    // Runs one step past port 5 with `on` false, so a run reaching port 5 is closed too; bits 6
    // and 7 are ignored. E.g. 0x0D (ports 0, 2, 3) gives "0,2-3".
    for (int p = 0; p <= 6; ++p) {
        const bool on = p < 6 && (bits >> p & 1);
        if (on && first < 0) first = p;
        if (!on && first >= 0) {
            if (!s.empty()) s += ",";
            s += p - 1 == first ? Format("%d", first) : Format("%d-%d", first, p - 1);
            first = -1;
        }
    }
    return s.empty() ? "none" : s;
}

// An Intel HEX record's text: its parts, or why it is not a valid data record.
std::string DescribeRecord(std::string_view text, std::vector<Field> &fields, std::string &problem) {
    using Fault = protocol::HexRecord::Fault;
    // The raw text is kept as a field even when it cannot be read as a record.
    fields.push_back({"record", std::string(text)});
    const protocol::HexRecord r = protocol::ReadHexRecord(text, protocol::kModuleHexCase);
    // These three faults leave no count, address or type to show, so they end here with a generic
    // label.
    switch (r.fault) {
    case Fault::NoStart: problem = "record does not begin with ':'"; return "record (not Intel HEX)";
    case Fault::NotHex: problem = "record holds a character that is not a hex digit"; return "record (not Intel HEX)";
    case Fault::NotWhole:
        problem = "record is not whole bytes of count, address, type and checksum";
        return "record (not Intel HEX)";
    default: break;
    }
    fields.push_back({"record_bytes", Format("%u", r.count)});
    fields.push_back({"record_address", Format("%04X", r.address)});
    fields.push_back({"record_type", Format("%02X", r.type)});
    // Only one problem is kept, checked in this order: a count mismatch, then a type other than
    // data, then a bad checksum.
    if (r.fault == Fault::CountDiffers)
        problem = Format("record's byte count %u does not match its %zu data bytes", r.count, r.dataBytes());
    else if (r.type != protocol::kRecordData)
        problem = Format("record type %02X is not data", r.type);
    else if (r.fault == Fault::Checksum)
        problem = "record checksum is wrong";
    // E.g. a one-byte record at 0x0010 reads "record of 1 byte at 0010".
    return Format("record of %u byte%s at %04X", r.count, r.count == 1 ? "" : "s", r.address);
}

const protocol::Command *Known(std::string_view code) { return protocol::FindCommand(code); }

void DecodeStatusBlock(Frame &f, std::string_view b) {
    using namespace protocol;
    // A block that StatusKnown rejects shows only its size and its first 16 bytes in hex.
    if (!StatusKnown(b)) {
        f.summary = Format("status, %zu bytes: %s", b.size(), Hex(b.substr(0, 16)).c_str());
        if (b.size() > 16) f.summary += " ...";
        return;
    }
    // Every field of the table, as its kind reads.
    auto text = [&](StatusFieldId id) {
        const StatusField &sf = kStatusFields[id];
        const std::string_view bytes = FieldBytes(b, id);
        // Each field kind has its own rendering; any other kind prints FieldValue as an unsigned
        // decimal.
        switch (sf.kind) {
        case FieldKind::Version: return Format("%u.%u", U8(bytes, 0), U8(bytes, 1));
        case FieldKind::Address: return Dotted(bytes, 0);
        case FieldKind::PortBytes: return Ports(bytes);
        case FieldKind::PortBits: return Format("%02X", U8(bytes, 0));
        default: return Format("%u", FieldValue(b, id));
        }
    };
    // The fields appear in table order, under the table's names.
    for (std::size_t id = 0; id < kStatusFieldCount; ++id)
        f.fields.push_back({kStatusFields[id].name, text(StatusFieldId(id))});
    // Latch enable is shown as a port list rather than as hex, e.g. 0x03 as "0-1".
    f.summary = Format("status: module %s, firmware %s, ip %s/%s gw %s, up %s s, %s requests, %s errors, "
                       "%s uploads, %s connections, directions %s, latch %s",
                       text(kStModuleIndex).c_str(), text(kStFirmware).c_str(), text(kStIp).c_str(),
                       text(kStSubnet).c_str(), text(kStGateway).c_str(), text(kStUptime).c_str(),
                       text(kStRequests).c_str(), text(kStErrorReplies).c_str(), text(kStUploads).c_str(),
                       text(kStConnections).c_str(), text(kStDirections).c_str(),
                       PortList(uint8_t(FieldValue(b, kStLatchEnable))).c_str());
}

}  // namespace

// Two uppercase hex digits per byte, separated by single spaces: bytes 0x0F 0xA0 give "0F A0".
std::string Hex(std::string_view b) {
    std::string s;
    s.reserve(b.size() * 3);
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += digits[U8(b, i) >> 4];
        s += digits[U8(b, i) & 15];
    }
    return s;
}

// Printable ASCII other than the backslash passes through. Everything else, backslash included,
// becomes \xNN, so the output cannot be mistaken for an escape; e.g. a space becomes \x20.
std::string WordText(std::string_view word) {
    std::string s;
    for (char c : word)
        if (c >= 0x21 && c <= 0x7E && c != '\\')
            s += c;
        else
            s += Format("\\x%02X", uint8_t(c));
    return s;
}

// Line i is bit i%8 of byte i/8. At most 12 lines are listed, followed by " ...", and "none" is
// returned when no bit is set; e.g. bytes 05 00 give "0 2".
std::string HighLines(std::string_view b) {
    std::string s;
    int n = 0;
    for (std::size_t i = 0; i < b.size() * 8; ++i)
        if (U8(b, i / 8) >> (i % 8) & 1) {
            if (++n > 12) {
                s += " ...";
                break;
            }
            s += Format("%s%zu", s.empty() ? "" : " ", i);
        }
    return s.empty() ? "none" : s;
}

std::string ErrorMeaning(uint32_t code) { return protocol::ModuleCodeMeaning(code); }

// A frame is a count byte followed by that many bytes, so a count of 0 gives a one-byte Empty
// frame; offsets count from the first byte this splitter saw.
std::vector<Frame> FrameSplitter::Feed(std::string_view bytes, Clock::time_point t) {
    std::vector<Frame> out;
    auto emit = [&](Bytes raw, uint64_t offset) {
        Frame f;
        f.dir = dir_;
        f.kind = raw.size() == 1 ? Frame::Kind::Empty
                 : dir_ == Direction::ToModule ? Frame::Kind::Request
                                               : Frame::Kind::Reply;
        f.raw = std::move(raw);
        f.offset = offset;
        f.time = t;
        out.push_back(std::move(f));
    };
    // The frame begun earlier, completed from these bytes first.
    if (!buf_.empty()) {
        // buf_ always holds at least the count byte, so need is the number of bytes still missing;
        // e.g. count 5 with 3 bytes buffered needs 1+5-3 = 3.
        const std::size_t need = 1u + U8(buf_, 0) - buf_.size();
        const std::size_t take = std::min(need, bytes.size());
        buf_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // Still incomplete: every byte was appended to buf_ and nothing is left to split.
        if (take < need) return out;
        // emit moves buf_ away, so the frame's length is read back from the emitted frame, and
        // only then is buf_ cleared for reuse.
        emit(std::move(buf_), consumed_);
        consumed_ += 1u + U8(out.back().raw, 0);
        buf_.clear();
    }
    // Then whole frames straight from the bytes; only an unfinished one is kept.
    std::size_t pos = 0;
    // Stops at the first frame whose count byte promises more bytes than remain; those bytes wait
    // in buf_.
    while (pos < bytes.size() && bytes.size() - pos >= 1u + U8(bytes, pos)) {
        const std::size_t len = 1u + U8(bytes, pos);
        emit(Bytes(bytes.substr(pos, len)), consumed_ + pos);
        pos += len;
    }
    // consumed_ advances only over emitted frames, so a kept tail keeps its true offset.
    consumed_ += pos;
    buf_.assign(bytes.substr(pos));
    return out;
}

std::optional<Frame> FrameSplitter::Finish(Clock::time_point t) {
    // Nothing is left over: the stream ended on a frame boundary.
    if (buf_.empty()) return std::nullopt;
    Frame f;
    f.kind = Frame::Kind::Stray;
    f.dir = dir_;
    f.raw = buf_;
    f.offset = consumed_;
    f.time = t;
    // E.g. buffered bytes 03 AA give "2 bytes that do not form a frame (length byte 3, 1 of 3
    // content bytes)".
    f.summary = Format("%zu byte%s that do not form a frame (length byte %u, %zu of %u content bytes)", buf_.size(),
                       buf_.size() == 1 ? "" : "s", U8(buf_, 0), buf_.size() - 1, U8(buf_, 0));
    consumed_ += buf_.size();
    // Swapping with an empty string also releases buf_'s storage.
    Bytes().swap(buf_);
    return f;
}

// content skips the count byte; its first four bytes are the command code and the rest are
// parameters.
void DecodeRequest(Frame &f) {
    const std::string_view content = std::string_view(f.raw).substr(1);
    // Shorter content holds no code, so it is shown in hex and as a word as far as it goes.
    if (content.size() < 4) {
        f.word = content.empty() ? std::string() : WordText(content);
        f.summary = Format("%zu content byte%s: %s", content.size(), content.size() == 1 ? "" : "s",
                           Hex(content).c_str());
        f.problems.push_back("too short for a command code");
        return;
    }
    const std::string code(content.substr(0, 4));
    std::string_view p = content.substr(4);
    f.word = WordText(code);
    auto bad = [&](const std::string &why) { f.problems.push_back(why); };
    auto noParams = [&] {
        if (!p.empty()) bad(Format("%zu unexpected parameter bytes", p.size()));
    };
    auto leftover = [&](std::string_view rest) {
        if (!rest.empty()) bad(Format("%zu bytes left over after the parameters", rest.size()));
    };
    // An unknown code leaves the parameters undecoded, and it is recorded as a warning rather than
    // a problem.
    const protocol::Command *cmd = Known(code);
    if (cmd == nullptr) {
        f.summary = Format("unknown command code, %zu parameter byte%s", p.size(), p.size() == 1 ? "" : "s");
        if (!p.empty()) f.summary += ": " + Hex(p.substr(0, 24)) + (p.size() > 24 ? " ..." : "");
        f.warnings.push_back("unknown command code");
        return;
    }
    // The command's label stands alone when its parameters do not add up.
    f.summary = cmd->label;
    std::string_view a, b;
    using Shape = protocol::RequestShape;
    switch (cmd->request) {
    case Shape::Empty: noParams(); break;
    case Shape::Latch:
        // Latch takes one inner frame of exactly one byte: a nonzero byte clears the latched
        // changes and zero keeps them.
        if (!TakeInner(p, a) || a.size() != 1) {
            bad("latch byte is not one byte in an inner frame");
        } else {
            f.fields.push_back({"latch", Format("%02X", U8(a, 0))});
            f.summary = Format("%s, latch %02X (%s)", cmd->label, U8(a, 0), U8(a, 0) ? "clears them" : "keeps them");
            leftover(p);
        }
        break;
    case Shape::Configure:
        // Configure takes two inner frames: the directions, one byte per port, then the
        // latch-enable bits, one bit per port.
        if (!TakeInner(p, a) || !TakeInner(p, b)) {
            bad("inner length byte promises more bytes than follow");
        } else {
            f.fields.push_back({"directions", Hex(a)});
            f.fields.push_back({"latch_enable", Hex(b)});
            f.summary = Format("configure %zu port%s: directions %s, latch enable %s (ports %s)", a.size(),
                               a.size() == 1 ? "" : "s", Hex(a).c_str(), Hex(b).c_str(),
                               b.empty() ? "none" : PortList(U8(b, 0)).c_str());
            // The bit bytes must equal the port count rounded up to whole bytes: 6 ports need
            // (6+7)/8 = 1.
            if (b.size() != (a.size() + 7) / 8)
                bad(Format("%zu port-bit bytes for %zu ports (expected %zu)", b.size(), a.size(), (a.size() + 7) / 8));
            leftover(p);
        }
        break;
    case Shape::Outputs:
        if (!TakeInner(p, a)) {
            bad("inner length byte promises more bytes than follow");
        } else {
            f.fields.push_back({"outputs", Hex(a)});
            f.summary = Format("%s of %zu port%s: %s", cmd->label, a.size(), a.size() == 1 ? "" : "s", Hex(a).c_str());
            leftover(p);
        }
        break;
    case Shape::MaskAndData:
        if (!TakeInner(p, a)) {
            bad("inner length byte promises more bytes than follow");
        } else if (a.size() % 2 != 0) {
            f.fields.push_back({"mask_and_data", Hex(a)});
            f.summary = Format("%s: %s", cmd->label, Hex(a).c_str());
            bad(Format("odd number of mask and data bytes (%zu)", a.size()));
        } else {
            // The inner frame is the mask bytes followed by as many data bytes: 4 bytes split into
            // 2 mask and 2 data.
            const std::string_view mask = a.substr(0, a.size() / 2), data = a.substr(a.size() / 2);
            f.fields.push_back({"mask", Hex(mask)});
            f.fields.push_back({"data", Hex(data)});
            int line = -1, bits = 0;
            for (std::size_t i = 0; i < mask.size() * 8; ++i)
                if (U8(mask, i / 8) >> (i % 8) & 1) ++bits, line = int(i);
            if (bits == 1)
                f.summary = Format("line %d %s (mask %s, data %s)", line,
                                   U8(data, std::size_t(line / 8)) >> (line % 8) & 1 ? "on" : "off",
                                   Hex(mask).c_str(), Hex(data).c_str());
            else
                f.summary = Format("%s: mask %s, data %s", cmd->label, Hex(mask).c_str(), Hex(data).c_str());
            leftover(p);
        }
        break;
    case Shape::Address:
        // Address takes exactly four bytes with no inner frame, stored under the command's own
        // field name.
        if (p.size() != 4) {
            bad(Format("%zu address bytes (expected 4)", p.size()));
        } else {
            f.fields.push_back({cmd->field, Dotted(p, 0)});
            f.summary = Format("%s to %s", cmd->label, Dotted(p, 0).c_str());
        }
        break;
    case Shape::Network:
        // Network takes ip, subnet and gateway, four bytes each, in that order.
        if (p.size() != 12) {
            bad(Format("%zu address bytes (expected 12)", p.size()));
        } else {
            f.fields.push_back({"ip", Dotted(p, 0)});
            f.fields.push_back({"subnet", Dotted(p, 4)});
            f.fields.push_back({"gateway", Dotted(p, 8)});
            f.summary = Format("%s: ip %s, subnet %s, gateway %s", cmd->label, Dotted(p, 0).c_str(),
                               Dotted(p, 4).c_str(), Dotted(p, 8).c_str());
        }
        break;
    case Shape::UploadBegin:
        // A 4-byte little-endian record count followed by a 2-byte checksum, both read by Le.
        if (p.size() != protocol::kUploadBeginParams) {
            bad(Format("%zu parameter bytes (expected a 4-byte count and a 2-byte checksum)", p.size()));
        } else {
            f.fields.push_back({"records", Format("%u", Le(p, 0, 4))});
            f.fields.push_back({"checksum", Format("%04X", Le(p, 4, 2))});
            f.summary = Format("%s of %u record%s, checksum %04X", cmd->label, Le(p, 0, 4),
                               Le(p, 0, 4) == 1 ? "" : "s", Le(p, 4, 2));
        }
        break;
    case Shape::Record: {
        std::string problem;
        // Record faults are kept as warnings, not problems.
        f.summary = "upload " + DescribeRecord(p, f.fields, problem);
        if (!problem.empty()) f.warnings.push_back(problem);
        break;
    }
    case Shape::UploadEnd:
        // The parameters are compared byte for byte with kUploadEndParams zero bytes.
        if (p != std::string_view("\0\0", protocol::kUploadEndParams))
            bad(Format("parameters %s (expected 00 00)", Hex(p).c_str()));
        break;
    }
}

// request is the code of the request this reply answers, when known; its command's reply shape
// decides how the data is read.
void DecodeReply(Frame &f, const std::optional<std::string> &request) {
    const std::string_view content = std::string_view(f.raw).substr(1);
    if (content.size() < 4) {
        f.word = content.empty() ? std::string() : WordText(content);
        f.summary = Format("%zu content byte%s: %s", content.size(), content.size() == 1 ? "" : "s",
                           Hex(content).c_str());
        f.problems.push_back("too short for a status word");
        return;
    }
    const std::string word(content.substr(0, 4));
    std::string_view p = content.substr(4);
    f.word = WordText(word);
    const std::string req = request.value_or("");
    const protocol::Command *cmd = Known(req);
    auto bad = [&](const std::string &why) { f.problems.push_back(why); };
    auto quoted = [](std::string_view w) { return "\"" + std::string(w) + "\""; };

    // An error reply carries a 4-byte little-endian code; a shorter payload is read with the
    // missing bytes as zero and flagged.
    if (word == protocol::kError) {
        const uint32_t code = Le(p, 0, 4);
        f.moduleCode = code;
        f.fields.push_back({"code", Format("%u", code)});
        f.summary = Format("module error %u (%s)", code, protocol::ModuleCodeMeaning(code));
        if (p.size() != 4) bad(Format("%zu code bytes (expected 4)", p.size()));
        return;
    }
    using Shape = protocol::ReplyShape;
    // With no known command the shape is None, so read data is shown only as hex.
    const Shape shape = cmd ? cmd->reply : Shape::None;
    if (word == protocol::kReadOk) {
        std::string_view data;
        // When the inner data frame does not fit, everything after its count byte is still shown
        // as the data.
        if (!TakeInner(p, data)) {
            f.summary = Format("read reply, payload %s", Hex(p).c_str());
            bad(p.empty() ? "no data count" : "data count promises more bytes than follow");
            data = p.empty() ? p : p.substr(1);
        } else if (!p.empty()) {
            bad(Format("%zu bytes after the data", p.size()));
        }
        f.fields.push_back({"data", Hex(data)});
        if (shape == Shape::Status) {
            DecodeStatusBlock(f, data);
        } else if (shape == Shape::Levels || shape == Shape::LevelsLatched) {
            // The first kPortCount bytes are levels, and any bytes after them are the latched
            // changes.
            const std::size_t n = std::min<std::size_t>(data.size(), protocol::kPortCount);
            const std::string_view levels = data.substr(0, n), latched = data.substr(n);
            f.fields.push_back({"levels", Hex(levels)});
            f.summary = Format("levels %s (high: %s)", Hex(levels).c_str(), HighLines(levels).c_str());
            if (shape == Shape::LevelsLatched) {
                f.fields.push_back({"latched", Hex(latched)});
                f.summary += Format(", latched %s (changed: %s)", Hex(latched).c_str(), HighLines(latched).c_str());
            }
            // A wrong length is only a warning here; the fields above still show what came.
            const std::size_t want = protocol::ReadReplyBytes(shape);
            if (data.size() != want) f.warnings.push_back(Format("%zu data bytes where %s answers %zu", data.size(), req.c_str(), want));
        } else {
            f.summary = Format("read reply, %zu data bytes: %s", data.size(), Hex(data.substr(0, 24)).c_str());
            if (data.size() > 24) f.summary += " ...";
        }
        // A read success word answering a command whose success is a write is flagged, and the
        // reverse below.
        if (cmd && cmd->success == protocol::Success::Write)
            f.warnings.push_back(quoted(protocol::kReadOk) + " answers " + req + ", a write (expected " +
                                 quoted(protocol::kWriteOk) + ")");
        return;
    }
    if (word == protocol::kWriteOk) {
        if (shape == Shape::Address) {
            f.summary = p.size() == 4 ? "done: " + Dotted(p, 0) : "done, payload " + Hex(p);
            if (p.size() == 4) f.fields.push_back({cmd->field, Dotted(p, 0)});
        } else if (shape == Shape::Network) {
            f.summary = p.size() == 12 ? Format("done: ip %s, subnet %s, gateway %s", Dotted(p, 0).c_str(),
                                                Dotted(p, 4).c_str(), Dotted(p, 8).c_str())
                                       : "done, payload " + Hex(p);
        } else if (shape == Shape::Records) {
            f.fields.push_back({"records", Format("%u", Le(p, 0, 4))});
            f.summary = Format("upload accepted: %u record%s", Le(p, 0, 4), Le(p, 0, 4) == 1 ? "" : "s");
        } else if (!p.empty()) {
            f.fields.push_back({"count", Format("%u", U8(p, 0))});
            f.summary = Format("done, module reports %u", U8(p, 0));
            if (p.size() > 1) f.summary += ", then " + Hex(p.substr(1));
        } else {
            f.summary = "done";
        }
        if (cmd && cmd->success == protocol::Success::Read)
            f.warnings.push_back(quoted(protocol::kWriteOk) + " answers " + req + ", a read (expected " +
                                 quoted(protocol::kReadOk) + ")");
        return;
    }
    // Neither the error, read nor write word: the first 24 payload bytes are shown in hex.
    f.summary = Format("payload %s", Hex(p.substr(0, 24)).c_str()) + (p.size() > 24 ? " ..." : "");
    bad("\"" + WordText(word) + "\" is not a status word");
}

// Each direction has its own splitter, so bytes of the two directions may interleave; frames are
// judged in arrival order.
std::vector<Frame> Conversation::Feed(Direction d, std::string_view bytes, Clock::time_point t) {
    std::vector<Frame> frames = (d == Direction::ToModule ? toModule_ : toClient_).Feed(bytes, t);
    for (Frame &f : frames) Judge(f);
    return frames;
}

// Ends one direction only, reporting its unfinished bytes as a Stray frame without judging it.
std::vector<Frame> Conversation::End(Direction d, Clock::time_point t) {
    std::vector<Frame> out;
    if (auto f = (d == Direction::ToModule ? toModule_ : toClient_).Finish(t)) out.push_back(std::move(*f));
    return out;
}

void Conversation::Clear() {
    toModule_ = FrameSplitter(Direction::ToModule);
    toClient_ = FrameSplitter(Direction::ToClient);
    // Swapping with an empty deque also frees the queue's storage.
    std::deque<Pending>().swap(pending_);
    forgotten_ = 0;
    uploadOpen_ = false;
}

// Decodes a frame. For a request, it records whether a reply is due; for a reply, it pairs it with
// the oldest waiting request.
void Conversation::Judge(Frame &f) {
    if (f.kind == Frame::Kind::Empty) {
        f.summary = "zero-length frame (ignored)";
        return;
    }
    if (f.kind == Frame::Kind::Request) {
        DecodeRequest(f);
        const std::string_view content = std::string_view(f.raw).substr(1);
        // The code is re-read from the raw bytes, shorter when the content holds fewer than four
        // bytes.
        const std::string code(content.substr(0, std::min<std::size_t>(4, content.size())));
        const std::size_t params = content.size() >= 4 ? content.size() - 4 : 0;
        // An upload is one request: the module answers only its end frame.
        const protocol::Command *cmd = Known(code);
        const protocol::RequestShape shape = cmd ? cmd->request : protocol::RequestShape::Empty;
        f.expectsReply = true;
        // An upload begin with the right parameter count opens an upload; it and its records get
        // no reply, only the end frame does. A record outside an upload is expected to be
        // answered.
        if (shape == protocol::RequestShape::UploadBegin && params == protocol::kUploadBeginParams) {
            uploadOpen_ = true;
            f.expectsReply = false;
        } else if (shape == protocol::RequestShape::Record && uploadOpen_) {
            f.expectsReply = false;
        } else if (shape == protocol::RequestShape::UploadEnd) {
            uploadOpen_ = false;
        }
        // The number of requests still waiting, not counting this one.
        f.unanswered = Outstanding();
        if (!f.expectsReply) return;
        // Requests are remembered only while none has been forgotten; once one is dropped, later
        // ones are also only counted, or a reply would pair with the wrong request.
        if (forgotten_ == 0 && pending_.size() < maxRemembered_) {
            // An unknown code is stored as its printable word for display.
            pending_.push_back({Known(code) ? code : f.word, f.time});
            return;
        }
        // Past the bound: counted only, so that replies stay in step.
        if (forgotten_++ == 0)
            f.warnings.push_back(Format("%zu requests unanswered: replies are no longer matched to requests "
                                        "until the module has answered all of them",
                                        pending_.size()));
        return;
    }
    // A reply answers the oldest request still waiting: the module answers in order.
    std::optional<std::string> req;
    // Remembered requests are answered first; forgotten ones came after all of them, so they are
    // paid off only once the queue is empty.
    if (!pending_.empty()) {
        const Pending p = pending_.front();
        pending_.pop_front();
        req = p.code;
        f.answers = p.code;
        f.rttMs = std::chrono::duration<double, std::milli>(f.time - p.sent).count();
        // late compares the round trip with timeoutMs_, both in milliseconds.
        f.late = *f.rttMs > timeoutMs_;
    } else if (forgotten_ > 0) {
        f.unmatched = true;
    }
    // A request code that is no known command is passed as none, so the reply is decoded without a
    // shape.
    DecodeReply(f, Known(req.value_or("")) ? req : std::nullopt);
    if (f.unmatched) {
        f.warnings.push_back("answers a request no longer remembered (too many were unanswered)");
        // Reaching zero lets the next request be remembered again.
        if (--forgotten_ == 0) f.warnings.push_back("every request answered: replies are matched to requests again");
    } else if (!f.answers) {
        f.warnings.push_back("no request outstanding");
    }
    if (f.late) f.warnings.push_back(Format("late: %.0f ms, after the client's %d ms time-out", *f.rttMs, timeoutMs_));
}

}  // namespace velkor::wire
