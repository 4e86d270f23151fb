#include "hexcheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "support.h"

namespace velkor::cli {

namespace {

// Record text that still fits one "UDat" frame behind its command code.
constexpr std::size_t kMaxRecordText = kMaxFrame - 4;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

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
    plan.bytes = 11 + 7;  // "Upld" and "UFin" frames
    uint32_t sum = 0;
    std::size_t lineNo = 1, start = 0;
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
        if (line.empty()) continue;
        ++plan.lines;
        if (line.size() < 9 || line[7] != '0' || line[8] != '0') continue;  // not a data record
        if (line[0] != ':')
            throw UsageError(fmt::format("{} line {}: a data record must begin with ':'", path, thisLine));
        for (std::size_t k = 1; k < line.size(); ++k)
            if (!IsUpperHex(line[k]))
                throw UsageError(fmt::format(
                    "{} line {}: character {} of the data record is not a hex digit 0-9 or A-F (upper case)", path,
                    thisLine, k + 1));
        if (line.size() > kMaxRecordText)
            throw UsageError(fmt::format("{} line {}: a data record of {} characters does not fit one frame (at most {})",
                                         path, thisLine, line.size(), kMaxRecordText));
        for (char c : line) sum += static_cast<unsigned char>(c);
        ++plan.records;
        plan.bytes += 1 + 4 + line.size();
    }
    plan.checksum = static_cast<uint16_t>(0x10000u - (sum & 0xFFFFu));
    return plan;
}

}  // namespace velkor::cli
