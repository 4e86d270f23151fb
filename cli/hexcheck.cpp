/*
 * Reads an Intel HEX file whole and walks it line by line, checking each record with
 * protocol::ReadHexRecord and adding up what an upload would send. The resulting HexPlan gives the
 * record counts, the whole message's byte count and the begin frame's checksum, so a bad file
 * fails with a UsageError before any connection is made.
 */
#include "hexcheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "failure.h"

namespace velkor::cli {

namespace {

using protocol::HexRecord;
using protocol::kMaxRecordText;  // what still fits one record frame behind its command code

// Missing, not a regular file, and unopenable paths get separate messages. ferror is checked after
// the loop because fread returning 0 means either end of file or an error.
std::string ReadWhole(const std::string &path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st))
        throw UsageError(fmt::format("cannot open {}: no such file", path));
    if (!std::filesystem::is_regular_file(st)) throw UsageError(fmt::format("cannot open {}: not a file", path));
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw UsageError(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    std::string content;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw UsageError(fmt::format("cannot read {}", path));
    return content;
}

}  // namespace

HexPlan PlanUpload(const std::string &path) {
    const std::string content = ReadWhole(path);
    HexPlan plan;
    plan.bytes = 11 + 7;  // the upload's begin and end frames
    uint32_t sum = 0;
    std::size_t lineNo = 1, start = 0, endRecordLine = 0;
    // i runs up to content.size() inclusive so that a last line with no line end is still checked.
    for (std::size_t i = 0; i <= content.size(); ++i) {
        const bool end = i == content.size();
        if (!end && content[i] != '\r' && content[i] != '\n') continue;
        const std::string line = content.substr(start, i - start);
        const std::size_t thisLine = lineNo;
        if (!end) {
            // CR LF is one line end; CR and LF alone are one each.
            if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
            ++lineNo;
        }
        start = i + 1;
        // Empty lines are skipped, but lineNo has already advanced, so messages give the file's
        // own line numbers.
        if (line.empty()) continue;
        ++plan.lines;
        auto refuse = [&](const std::string &why) {
            return UsageError(fmt::format("{} line {}: {}", path, thisLine, why));
        };
        if (endRecordLine)
            throw refuse(fmt::format("nothing may follow the end-of-file record (line {})", endRecordLine));
        // The library sends a line as data when its type field reads 00, and
        // only when its digits are upper case; other records it only counts.
        const bool data = line.size() >= 9 && line[7] == '0' && line[8] == '0';
        const HexRecord r =
            protocol::ReadHexRecord(line, data ? protocol::kLibraryHexCase : protocol::HexCase::Either);
        switch (r.fault) {
        case HexRecord::Fault::None: break;
        case HexRecord::Fault::NoStart: throw refuse("a record must begin with ':'");
        case HexRecord::Fault::NotHex:
            throw refuse(fmt::format("character {} of the {} is not a hex digit {}", r.badChar + 1,
                                     data ? "data record" : "record",
                                     data ? "0-9 or A-F (upper case: the library sends no other)" : "0-9 A-F"));
        case HexRecord::Fault::NotWhole:
            throw refuse(fmt::format("a record of {} characters is cut short or has an odd number of hex digits",
                                     line.size()));
        case HexRecord::Fault::CountDiffers:
            // The five bytes that are not data are subtracted; the cast to long lets a shortfall
            // show as negative.
            throw refuse(fmt::format("the record says {} data bytes but holds {}", r.count,
                                     static_cast<long>(r.bytes) - 5));
        case HexRecord::Fault::Checksum:
            throw refuse(fmt::format("checksum {:02X} is wrong (the record's bytes need {:02X})", r.checksum, r.needed));
        }
        const unsigned count = r.count, type = r.type;
        if (type == protocol::kRecordEnd) {
            if (count != 0) throw refuse("an end-of-file record carries no data");
            endRecordLine = thisLine;
            continue;
        }
        if (type >= protocol::kRecordAddressFirst && type <= protocol::kRecordAddressLast) {
            ++plan.addressRecords;
            continue;
        }
        if (type != protocol::kRecordData) throw refuse(fmt::format("record type {:02X} is not Intel HEX (00 to 05)", type));
        if (line.size() > kMaxRecordText)
            throw refuse(fmt::format("a data record of {} characters does not fit one frame (at most {})", line.size(),
                                     kMaxRecordText));
        // The checksum sums every character of every data record's text, ':' included; other
        // records add nothing.
        for (char c : line) sum += static_cast<unsigned char>(c);
        ++plan.records;
        // Each data record adds its text plus five bytes of framing.
        plan.bytes += 1 + 4 + line.size();
    }
    if (plan.records == 0)
        throw UsageError(fmt::format("{} holds no data record: there is nothing to upload", path));
    if (!endRecordLine)
        throw UsageError(fmt::format("{} has no end-of-file record (:00000001FF): the file may be cut short", path));
    // Two's complement of the low 16 bits: a sum of 0x1234 gives 0xEDCC, and a sum ending in
    // 0x0000 gives 0x10000, which truncates to 0.
    plan.checksum = static_cast<uint16_t>(0x10000u - (sum & 0xFFFFu));
    return plan;
}

}  // namespace velkor::cli
