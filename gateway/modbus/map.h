// The register map: where each piece of a module's state sits for a Modbus
// client. docs/gateway.md ("Modbus TCP") lists the same table.
#pragma once

#include <cstdint>

#include "backend.h"

namespace velkor::gateway::modbus {

// Discrete inputs 0-47: line levels. Coils 0-47: the output register.
constexpr int kDiscreteInputs = kLines;
constexpr int kCoils = kLines;

// Input registers (function 4). 32-bit values take two registers, high word
// first; an address a.b.c.d is a*256+b, c*256+d.
enum InputRegister : int {
    kIrLayout = 0,
    kIrFirmwareMajor = 1,
    kIrFirmwareMinor = 2,
    kIrModuleIndex = 3,
    kIrIp = 4,          // 4-5
    kIrSubnet = 6,      // 6-7
    kIrGateway = 8,     // 8-9
    kIrUptime = 10,     // 10-11, seconds
    kIrRequests = 12,   // 12-13
    kIrErrors = 14,     // 14-15
    kIrUploads = 16,    // 16-17
    kIrConnections = 18,
    kIrLatchEnable = 19,
    kIrLatched = 20,    // 20-22: lines 0-15, 16-31, 32-47, bit n = line 16k+n
    kInputRegisters = 23,
};

// Holding registers (functions 3, 6, 16): directions of ports 0-5 (0-255,
// bit set: output) and the latch enable bits (0-63).
enum HoldingRegister : int {
    kHrDirections = 0,  // 0-5
    kHrLatchEnable = 6,
    kHoldingRegisters = 7,
};

void FillInputRegisters(const ModuleSnapshot &s, uint16_t out[kInputRegisters]);
void FillHoldingRegisters(const uint8_t directions[kPorts], uint8_t latch_enable, uint16_t out[kHoldingRegisters]);
// One bit per byte, as libmodbus keeps bit tables.
void FillBits(const uint8_t ports[kPorts], uint8_t out[kLines]);

}  // namespace velkor::gateway::modbus
