// Settings of the Modbus TCP face and the checks they get before anything
// listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velkor::gateway::modbus {

// An IPv4 network, host byte order.
struct Network {
    uint32_t address = 0;
    uint32_t mask = 0;
    bool Contains(uint32_t host) const { return (host & mask) == address; }
};

struct Options {
    std::string host = "127.0.0.1";  // dotted IPv4
    uint16_t port = 1502;
    bool allow_remote = false;        // needed for any address that is not loopback
    std::vector<Network> allowed;     // client networks; empty: any (loopback listeners only)
    int max_clients = 128;
    std::chrono::seconds idle_timeout{60};  // a client that sends nothing for this long is closed
};

// "HOST:PORT" with a dotted IPv4 host and a port 1-65535.
bool ParseListen(const std::string &text, std::string &host, uint16_t &port, std::string &error);
// "A.B.C.D/N" or a single address "A.B.C.D" (/32).
bool ParseNetwork(const std::string &text, Network &out, std::string &error);
// Dotted IPv4 text to a host-order address.
bool ParseIpv4(const std::string &text, uint32_t &out);
bool IsLoopback(uint32_t host);

// Every problem with a set of options, one message each; empty when usable.
std::vector<std::string> CheckOptions(const Options &options);

}  // namespace velkor::gateway::modbus
