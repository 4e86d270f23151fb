/*
 * Turns command-line texts into bytes, or refuses them with a UsageError that names the argument.
 * ParseHex and ParseText build byte lists from hex tokens and escaped text. CheckAddress accepts
 * only four dotted decimal numbers, and IsAddress turns its refusal into false. CheckHostText
 * refuses a host text that carries a port, and sends any host that reads as a number through
 * CheckAddress. CheckFits bounds a byte count.
 */
#include "args.h"

#include <cctype>

#include <fmt/format.h>

#include "velkor_protocol.h"

namespace velkor::cli {

using protocol::HexDigit;

// Tokens from every argument go into one list, so {"01 02", "0x0304"} gives 01 02 03 04. Each
// token is checked in this order: a character that is not hex, then no digits at all (a bare
// "0x"), then an odd number of digits.
Bytes ParseHex(const std::vector<std::string> &args, const std::string &what) {
    Bytes out;
    for (const auto &arg : args) {
        std::size_t i = 0;
        while (i < arg.size()) {
            if (std::isspace(static_cast<unsigned char>(arg[i]))) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < arg.size() && !std::isspace(static_cast<unsigned char>(arg[end]))) ++end;
            std::string token = arg.substr(i, end - i);
            i = end;
            std::string digits = token;
            if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                digits = digits.substr(2);
            for (char c : digits)
                if (HexDigit(c) < 0)
                    throw UsageError(fmt::format("{}: \"{}\" is not hexadecimal", what, token));
            if (digits.empty()) throw UsageError(fmt::format("{}: \"{}\" holds no hex digits", what, token));
            // The hint depends on the length: "f" gets "write 0f for one byte", while "abc" gets
            // "each byte takes two".
            if (digits.size() % 2 != 0)
                throw UsageError(fmt::format("{}: \"{}\" has an odd number of hex digits ({})", what, token,
                                             digits.size() == 1 ? "write 0" + digits + " for one byte"
                                                                : std::string("each byte takes two")));
            // The high nibble comes first, so "A5" becomes 10*16+5 = 0xA5.
            for (std::size_t k = 0; k < digits.size(); k += 2)
                out.push_back(static_cast<uint8_t>(HexDigit(digits[k]) * 16 + HexDigit(digits[k + 1])));
        }
    }
    // Empty or all-whitespace arguments end here, after the loop.
    if (out.empty()) throw UsageError(fmt::format("{}: no bytes given", what));
    return out;
}

Bytes ParseText(const std::string &text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out.push_back(static_cast<uint8_t>(c));
            continue;
        }
        // A backslash that is the last character has nothing to escape.
        if (++i == text.size()) throw UsageError("TEXT ends with a lone backslash (write \\\\ for one)");
        switch (text[i]) {
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back(0); break;
        // Exactly two digits are taken, so "\x41B" gives 0x41 and then 'B'. After i += 2, i sits
        // on the second digit, and the loop's ++i steps past it.
        case 'x': {
            const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) throw UsageError("TEXT: \\x needs two hex digits");
            out.push_back(static_cast<uint8_t>(hi * 16 + lo));
            i += 2;
            break;
        }
        default:
            throw UsageError(fmt::format("TEXT: unknown escape \\{} (\\\\ \\n \\r \\t \\0 \\xHH)", text[i]));
        }
    }
    return out;
}

// Each dot-separated part must be 1 to 3 decimal digits worth at most 255. A trailing or doubled
// dot ("1.2.3.", "1..2.3") leaves an empty part and is refused.
void CheckAddress(const std::string &text, const std::string &what) {
    int parts = 0;
    std::size_t i = 0;
    bool ok = !text.empty();
    bool allOnes = true, leadingZero = false;
    while (ok && i <= text.size()) {
        std::size_t end = text.find('.', i);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(i, end - i);
        ok = !part.empty() && part.size() <= 3;
        for (char c : part) ok = ok && c >= '0' && c <= '9';
        if (ok) {
            leadingZero = leadingZero || (part.size() > 1 && part[0] == '0');
            // The part holds at most three digits here, so stoi cannot overflow.
            const int v = std::stoi(part);
            ok = v <= 255;
            allOnes = allOnes && v == 255;
        }
        ++parts;
        i = end + 1;
        if (end == text.size()) break;
    }
    if (ok && parts == 4 && leadingZero)
        throw UsageError(fmt::format("{}: \"{}\" has a number with a leading zero, which the library would read "
                                     "as octal",
                                     what, text));
    if (!ok || parts != 4)
        throw UsageError(fmt::format("{}: \"{}\" is not a dotted IPv4 address such as 192.168.1.10", what, text));
    // This line is reached only with ok and four parts, so allOnes means all four parts were 255.
    if (allOnes) throw UsageError(fmt::format("{}: 255.255.255.255 cannot be sent to a module", what));
}

bool IsAddress(const std::string &text) {
    try {
        CheckAddress(text, "");
        return true;
    } catch (const UsageError &) {
        return false;
    }
}

void CheckHostText(const std::string &host) {
    if (host.empty()) throw UsageError("--host must not be empty");
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && colon + 1 < host.size() &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        // Keeping at most 9 digits means stoul cannot overflow. A port of VKR_BASE_PORT + 3 gets
        // the hint "--port-index 3".
        const unsigned long port = std::stoul(host.substr(colon + 1).substr(0, 9));
        const std::string hint =
            port >= VKR_BASE_PORT && port < VKR_BASE_PORT + VKR_PORT_INDEX_COUNT
                ? fmt::format(" (here --port-index {})", port - VKR_BASE_PORT)
                : fmt::format(" (the module ports are {} to {})", VKR_BASE_PORT, VKR_BASE_PORT + VKR_PORT_INDEX_COUNT - 1);
        throw UsageError(fmt::format("--host \"{}\" holds a port: give the address alone and the port as "
                                     "--port-index N for port {} + N{}",
                                     host, VKR_BASE_PORT, hint));
    }
    // Texts that read as numbers are addresses, and must be plain ones: the
    // library's parser takes 010 as octal and 10.5 as 10.0.0.5.
    const bool numeric = std::isdigit(static_cast<unsigned char>(host[0])) || host[0] == '.' || host[0] == '+' ||
                         host[0] == '-';
    // Only texts whose characters could all belong to some numeric form are checked strictly, so
    // "0x0A.1" is refused. A name with other letters, such as "1host", passes through unchecked.
    if (numeric && host.find_first_not_of("0123456789abcdefABCDEFxX.+- ") == std::string::npos)
        CheckAddress(host, "--host");
}

void CheckFits(std::size_t n, std::size_t max, const std::string &what) {
    // A count equal to max is accepted.
    if (n > max) throw UsageError(fmt::format("{}: {} bytes do not fit one frame (at most {})", what, n, max));
}

}  // namespace velkor::cli
