// The simulated module: 48 digital lines in six 8-line ports, network
// settings, counters, and the firmware bootloader's upload check. Pure state
// and byte handling, no sockets: the server feeds it request frames and
// sends what it returns.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velkor_protocol.h"

namespace velkor::sim {

using Bytes = std::string;

namespace protocol = velkor::protocol;
using protocol::kBasePort;
using protocol::kLineCount;
using protocol::kModuleCount;
using protocol::kPortCount;  // 8-line I/O ports of one module
using protocol::ModuleCode;

Bytes MakeFrame(std::string_view content);
Bytes IntToBytes(uint32_t v);
Bytes ErrReply(uint32_t code);
inline Bytes ErrReply(ModuleCode code) { return ErrReply(static_cast<uint32_t>(code)); }

// An upload in progress on one connection: its begin frame opens it, every
// record is checked as it arrives (only running totals are kept), its end
// frame ends it.
struct UploadState {
    bool active = false;
    uint32_t announcedCount = 0;
    uint16_t announcedChecksum = 0;
    uint32_t records = 0;
    uint16_t sum = 0;
    uint32_t firstBadRecord = 0;  // 1-based; 0 = none
};


enum class PatternMode { Static, Walk, Count, Toggle };
const char *PatternName(PatternMode m);
std::optional<PatternMode> ParsePattern(std::string_view s);

struct Snapshot {
    std::array<uint8_t, kPortCount> direction{};  // bit set: line is an output
    std::array<uint8_t, kPortCount> outputs{};    // output register
    std::array<uint8_t, kPortCount> pattern{};    // levels applied to input lines
    std::array<uint8_t, kPortCount> levels{};     // what a read of the inputs reports
    std::array<uint8_t, kPortCount> latched{};    // changes since the last clearing read
    uint8_t latchEnable = 0;                      // bit p: port p latches changes
    uint32_t ip = 0, subnet = 0, gateway = 0;     // network byte order
    uint32_t requests = 0, errors = 0, uploads = 0;
    uint32_t connections = 0;
    PatternMode mode = PatternMode::Static;
    uint32_t periodMs = 0;
};

class Module {
public:
    explicit Module(int index);

    int Index() const { return index_; }

    // Handles one request frame's content (length byte removed, never
    // empty). Returns the reply frame, or nothing when the request gets no
    // reply of its own (the first frames of an upload).
    std::optional<Bytes> Handle(std::string_view content, UploadState &upload);

    // The error reply with this code, counted like the module's own error replies.
    Bytes CountedError(uint32_t code);

    // The input pattern the module powers on with (scenario file): levels
    // follow it without anything being latched.
    void SetPowerOnInputs(const std::array<uint8_t, kPortCount> &pattern);
    // Changes from the control interface and the scenario file.
    void SetInputLine(int line, bool level);
    void SetInputPort(int port, uint8_t value);
    void SetPattern(PatternMode mode, uint32_t periodMs);
    void SetNetwork(uint32_t ip, uint32_t subnet, uint32_t gateway);
    // Keeps the present input pattern, animation and network settings as
    // the ones the module powers on with (after a scenario's set-up).
    void KeepAsPowerOn();
    // Back to power-on: directions, outputs, latches, latch enable, counters
    // and uptime, and the kept input pattern, animation and network
    // settings. Open connections stay open and keep counting.
    void Reset();
    // Advances an animated pattern by one step; false when it is static.
    bool StepPattern();

    void ConnectionOpened();
    void ConnectionClosed();

    Snapshot Snap() const;

    static bool ValidHostAddress(uint32_t netOrder);
    static bool ValidSubnet(uint32_t netOrder);
    static bool ValidGateway(uint32_t netOrder);

private:
    // One request on its way through a command.
    struct Request {
        std::string_view params;  // after the command code
        UploadState &upload;
        bool reply = true;  // false: the command answers nothing
    };
    struct Command {
        const protocol::Command *command;
        Bytes (Module::*run)(Request &);
    };
    static const Command kCommands[];

    Bytes Execute(std::string_view code, Request &r);
    Bytes ReadStatus(Request &r);
    Bytes ReadLevels(Request &r);
    Bytes ReadLatched(Request &r);
    Bytes Configure(Request &r);
    Bytes WriteAll(Request &r);
    Bytes WriteMasked(Request &r);
    Bytes ChangeIp(Request &r);
    Bytes ChangeSubnet(Request &r);
    Bytes ChangeGateway(Request &r);
    Bytes ChangeAddress(Request &r, uint32_t &field, bool (*valid)(uint32_t));
    Bytes ChangeNetwork(Request &r);
    Bytes UploadBegin(Request &r);
    Bytes UploadData(Request &r);
    Bytes UploadFinish(Request &r);
    Bytes Status() const;
    void Relevel(bool latch = true);  // recomputes levels, latching changed lines

    const int index_;
    std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
    mutable std::mutex mu_;
    std::array<uint8_t, kPortCount> dir_{}, out_{}, pattern_{}, levels_{}, latched_{};
    uint8_t latchEnable_ = 0x3F;
    uint32_t ip_, subnet_, gateway_;
    uint32_t requests_ = 0, errors_ = 0, uploads_ = 0, connections_ = 0;
    PatternMode mode_ = PatternMode::Static;
    uint32_t periodMs_ = 0;
    uint64_t step_ = 0;
    struct PowerOn {
        std::array<uint8_t, kPortCount> pattern{};
        PatternMode mode = PatternMode::Static;
        uint32_t periodMs = 0;
        uint32_t ip = 0, subnet = 0, gateway = 0;
    } powerOn_;
};

}  // namespace velkor::sim
