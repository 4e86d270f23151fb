// Test support for the simulator: an in-process simulator on a loopback
// address of its own, and byte helpers. Portable: the Windows test program
// runs the library against the simulator with it (sim_client.h has the
// POSIX socket clients).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"

namespace simtest {

using Bytes = std::string;
using velkor::sim::Fault;
using velkor::sim::Options;
using velkor::sim::Simulator;

// Bytes from numbers: B({0x04, 'R', 'S', 't', 'a'}).
Bytes B(std::initializer_list<int> bytes);
Bytes Frame(const Bytes &content);  // length byte + content (at most 255)
std::string Hex(const Bytes &b);
Bytes Le32(uint32_t v);            // four bytes, least significant first
uint32_t ErrCode(const Bytes &replyFrame);  // the code of an "_Err" reply frame

// A running simulator on a fresh 127.x.y.z address (drawn again if the
// ports are taken there). Options' bind is filled in; modules default to 0.
class RunningSim {
public:
    explicit RunningSim(Options opts = {});
    ~RunningSim();
    Simulator &operator*() { return *sim_; }
    Simulator *operator->() { return sim_.get(); }
    const std::string &Ip() const { return ip_; }

private:
    std::string ip_;
    std::unique_ptr<Simulator> sim_;
};

// Options with the given faults (specs as on the command line).
Options WithFaults(std::initializer_list<const char *> specs, std::vector<int> modules = {0});

}  // namespace simtest
