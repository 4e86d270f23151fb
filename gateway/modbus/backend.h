// The Modbus TCP face's view of the gateway: what it reads and writes per
// unit id, and nothing else. The gateway implements it on its module state
// store; the tests implement it on the library directly.
#pragma once

#include <chrono>
#include <cstdint>

namespace velkor::gateway::modbus {

constexpr int kPorts = 6;   // 8-line ports of a module
constexpr int kLines = 48;

// The status block's fields, as the module reports them to a status read.
struct StatusFields {
    bool valid = false;          // false until a status block has been read
    uint8_t layout = 0;
    uint8_t firmware_major = 0;
    uint8_t firmware_minor = 0;
    uint8_t module_index = 0;
    uint8_t ip[4] = {};
    uint8_t subnet[4] = {};
    uint8_t gateway[4] = {};
    uint32_t uptime_s = 0;
    uint32_t requests = 0;
    uint32_t errors = 0;         // error replies sent
    uint32_t uploads = 0;
    uint8_t connections = 0;
    uint8_t directions[kPorts] = {};
    uint8_t latch_enable = 0;
};

// Fills `out` from a status block of `len` bytes; false when it is too short.
bool ParseStatusBlock(const uint8_t *bytes, int len, StatusFields &out);

// One module's state as the gateway last read it.
struct ModuleSnapshot {
    bool online = false;                  // the latest read succeeded
    std::chrono::milliseconds age{0};     // since the latest good read
    std::chrono::milliseconds period{100};   // its poll period: fresh means age <= period
    std::chrono::milliseconds timeout{2000}; // its reply time-out: how long a stale state is waited for
    bool config_writes = false;           // holding registers may be written
    uint8_t levels[kPorts] = {};          // line i is bit i%8 of port i/8
    uint8_t outputs[kPorts] = {};         // the output register
    uint8_t directions[kPorts] = {};      // bit set: the line is an output
    uint8_t latch_enable = 0;             // bit j: port j latches changes
    uint8_t latched[kPorts] = {};         // lines whose level changed, as the latest read saw them
    StatusFields status;
};

// The outcome of a write: a refusal of the gateway's own, or the library's
// result code (0: done) and, for ERROR_BAD_NET_RESP (58), the module's own
// code; what the module held afterwards, read back before the write is
// reported, and published in the state before this returns.
struct WriteResult {
    // The gateway's own refusal, before or after asking the module.
    enum class Refusal {
        kNone,
        kOffline,         // no connection to the module now
        kNotAnOutput,     // a masked line is configured as an input
        kReadBackMismatch,
    };
    Refusal refusal = Refusal::kNone;
    uint32_t code = 0;
    uint32_t module_code = 0;
    uint8_t outputs[kPorts] = {};
    uint8_t directions[kPorts] = {};
    uint8_t latch_enable = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // False when no module has this unit id.
    virtual bool Snapshot(uint8_t unit, ModuleSnapshot &out) = 0;

    // Waits until the unit's state is at most `max_age` old, the module goes
    // offline, or `deadline` passes; `out` is the latest state either way.
    // False when no module has this unit id.
    virtual bool WaitFresh(uint8_t unit, std::chrono::milliseconds max_age,
                           std::chrono::steady_clock::time_point deadline, ModuleSnapshot &out) = 0;

    // output = (output & ~mask) | (data & mask), as one write, then read back.
    // `outputs` of the snapshot are the levels of the output lines; lines
    // configured as inputs read 0 and are refused as write targets.
    virtual WriteResult WriteOutputs(uint8_t unit, const uint8_t mask[kPorts], const uint8_t data[kPorts]) = 0;

    // All six directions and the latch enable bits at once, then read back.
    virtual WriteResult Configure(uint8_t unit, const uint8_t directions[kPorts], uint8_t latch_enable) = 0;
};

}  // namespace velkor::gateway::modbus
