/*
 * Builds byte strings for the simulator tests and starts an in-process simulator on a loopback
 * address of its own. Frame, Le32 and ErrCode encode and decode the little-endian, length-prefixed
 * layout, and tests compare results through Hex. RunningSim tries up to 20 addresses and stops the
 * simulator when it is destroyed.
 */
#include "sim_support.h"

#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "support/peer.h"

namespace simtest {

Bytes B(std::initializer_list<int> bytes) {
    Bytes b;
    for (int v : bytes) b.push_back(char(v));
    return b;
}

// The length is content.size() cast to char, so content must stay within 255 bytes.
Bytes Frame(const Bytes &content) { return Bytes(1, char(content.size())) + content; }

std::string Hex(const Bytes &b) {
    std::string s;
    char t[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, "%02X", unsigned(uint8_t(b[i])));
        if (i) s += ' ';
        s += t;
    }
    return s;
}

Bytes Le32(uint32_t v) { return B({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}); }

uint32_t ErrCode(const Bytes &f) {
    // Returns ~0u for anything but "_Err". The frame 08 "_Err" 21 00 00 00 gives 33.
    if (f.size() < 5 || f.compare(1, 4, "_Err") != 0) return ~0u;
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && 5 + i < f.size(); ++i) v |= uint32_t(uint8_t(f[5 + i])) << (8 * i);
    return v;
}

RunningSim::RunningSim(Options opts) {
    if (opts.modules.empty()) opts.modules = {0};
    for (int attempt = 0; attempt < 20; ++attempt) {
        ip_ = vkrtest::NextLoopback();
        opts.bind = ip_;
        auto sim = std::make_unique<Simulator>(opts);
        try {
            sim->Start();
            // sim_ is set only after Start succeeds, so the destructor stops only a started
            // simulator.
            sim_ = std::move(sim);
            return;
        } catch (const std::system_error &) {
            // Another test program holds these ports on this address.
        }
    }
    throw std::runtime_error("no free loopback address for the simulator");
}

RunningSim::~RunningSim() {
    if (sim_) sim_->Stop();
}

Options WithFaults(std::initializer_list<const char *> specs, std::vector<int> modules) {
    Options o;
    o.modules = std::move(modules);
    for (const char *s : specs) o.faults.push_back(velkor::sim::ParseFault(s));
    return o;
}

}  // namespace simtest
