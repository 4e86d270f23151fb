/*
 * Parses and checks the Modbus listener's settings. Dotted IPv4 text becomes a host-order number,
 * and HOST:PORT and A.B.C.D/N strings are split and range-checked, each failure with its own error
 * text. CheckOptions gathers every problem of a whole Options rather than stopping at the first.
 */
#include "options.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace velkor::gateway::modbus {

bool ParseIpv4(const std::string &text, uint32_t &out) {
    // inet_pton takes dotted decimal only: no octal, hex or shortened forms.
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    // Host byte order, so the first octet is the top byte, as IsLoopback and the network masks
    // expect.
    out = ntohl(a.s_addr);
    return true;
}

bool IsLoopback(uint32_t host) { return (host >> 24) == 127; }

namespace {
bool ParseNumber(const std::string &text, long lo, long hi, long &out) {
    // Digits only, with no sign or spaces, and at most six of them so strtol cannot overflow
    // before the range check.
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::strtol(text.c_str(), nullptr, 10);
    return out >= lo && out <= hi;
}
}  // namespace

bool ParseListen(const std::string &text, std::string &host, uint16_t &port, std::string &error) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        error = "listen must be HOST:PORT (an IPv4 address and a port), not '" + text + "'";
        return false;
    }
    const std::string h = text.substr(0, colon);
    uint32_t address = 0;
    if (!ParseIpv4(h, address)) {
        error = "listen address must be a dotted IPv4 address, not '" + h + "'";
        return false;
    }
    long p = 0;
    if (!ParseNumber(text.substr(colon + 1), 1, 65535, p)) {
        error = "listen port must be 1 to 65535, not '" + text.substr(colon + 1) + "'";
        return false;
    }
    host = h;
    port = static_cast<uint16_t>(p);
    return true;
}

bool ParseNetwork(const std::string &text, Network &out, std::string &error) {
    const auto slash = text.find('/');
    // Without a slash the whole text is the address and bits stays 32, a single host.
    const std::string a = text.substr(0, slash);
    uint32_t address = 0;
    long bits = 32;
    if (!ParseIpv4(a, address) ||
        (slash != std::string::npos && !ParseNumber(text.substr(slash + 1), 0, 32, bits))) {
        error = "a client network is A.B.C.D/N (N 0 to 32) or one address, not '" + text + "'";
        return false;
    }
    // /0 is handled apart because shifting a 32-bit value by 32 is undefined; /24 gives
    // 0xFFFFFF00.
    out.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    if ((address & ~out.mask) != 0) {
        error = "client network '" + text + "' has host bits set below its /" + std::to_string(bits);
        return false;
    }
    out.address = address;
    return true;
}

std::vector<std::string> CheckOptions(const Options &options) {
    std::vector<std::string> problems;
    uint32_t address = 0;
    if (!ParseIpv4(options.host, address)) {
        problems.push_back("listen address must be a dotted IPv4 address, not '" + options.host + "'");
    } else if (!IsLoopback(address)) {
        if (!options.allow_remote)
            problems.push_back("listening on " + options.host +
                               " lets other machines switch outputs: set allow_remote: true and list the "
                               "client networks in allowed_clients");
        else if (options.allowed.empty())
            problems.push_back("allow_remote needs allowed_clients: the client networks that may connect");
    }
    if (options.port == 0) problems.push_back("listen port must be 1 to 65535");
    if (options.max_clients < 1 || options.max_clients > 4096)
        problems.push_back("max_clients must be 1 to 4096, not " + std::to_string(options.max_clients));
    if (options.idle_timeout.count() < 1 || options.idle_timeout.count() > 86400)
        problems.push_back("idle_timeout must be 1 s to 24 h");
    return problems;
}

}  // namespace velkor::gateway::modbus
