/*
 * Lays a module's state out as Modbus tables. ParseStatusBlock decodes the raw status block, and
 * FillInputRegisters packs those fields and the latched lines into input registers.
 * FillHoldingRegisters gives each port's direction and the latch bits one register apiece, and
 * FillBits spreads port bytes to one byte per line.
 */
#include "map.h"

namespace velkor::gateway::modbus {

namespace {
// The block's 32-bit counters are stored least significant byte first.
uint32_t Le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// High word first: 0x00012345 becomes 0x0001 then 0x2345.
void Put32(uint16_t *out, uint32_t v) {
    out[0] = static_cast<uint16_t>(v >> 16);
    out[1] = static_cast<uint16_t>(v & 0xFFFF);
}
void PutAddress(uint16_t *out, const uint8_t a[4]) {
    out[0] = static_cast<uint16_t>(a[0] << 8 | a[1]);
    out[1] = static_cast<uint16_t>(a[2] << 8 | a[3]);
}
}  // namespace

bool ParseStatusBlock(const uint8_t *b, int len, StatusFields &out) {
    // The last field sits at offset 39, so 40 bytes is the shortest block; a shorter one leaves
    // out untouched.
    if (len < 40) return false;
    out.layout = b[0];
    out.firmware_major = b[1];
    out.firmware_minor = b[2];
    out.module_index = b[3];
    for (int i = 0; i < 4; ++i) {
        out.ip[i] = b[4 + i];
        out.subnet[i] = b[8 + i];
        out.gateway[i] = b[12 + i];
    }
    out.uptime_s = Le32(b + 16);
    out.requests = Le32(b + 20);
    out.errors = Le32(b + 24);
    out.uploads = Le32(b + 28);
    out.connections = b[32];
    for (int i = 0; i < kPorts; ++i) out.directions[i] = b[33 + i];
    out.latch_enable = b[39];
    out.valid = true;
    return true;
}

void FillInputRegisters(const ModuleSnapshot &s, uint16_t out[kInputRegisters]) {
    const StatusFields &st = s.status;
    out[kIrLayout] = st.layout;
    out[kIrFirmwareMajor] = st.firmware_major;
    out[kIrFirmwareMinor] = st.firmware_minor;
    out[kIrModuleIndex] = st.module_index;
    PutAddress(out + kIrIp, st.ip);
    PutAddress(out + kIrSubnet, st.subnet);
    PutAddress(out + kIrGateway, st.gateway);
    Put32(out + kIrUptime, st.uptime_s);
    Put32(out + kIrRequests, st.requests);
    Put32(out + kIrErrors, st.errors);
    Put32(out + kIrUploads, st.uploads);
    out[kIrConnections] = st.connections;
    out[kIrLatchEnable] = s.latch_enable;
    // Ports 2k and 2k+1 share register 20+k, the even port in the low byte.
    for (int k = 0; k < 3; ++k)
        out[kIrLatched + k] = static_cast<uint16_t>(s.latched[2 * k] | s.latched[2 * k + 1] << 8);
}

void FillHoldingRegisters(const uint8_t directions[kPorts], uint8_t latch_enable, uint16_t out[kHoldingRegisters]) {
    for (int i = 0; i < kPorts; ++i) out[kHrDirections + i] = directions[i];
    out[kHrLatchEnable] = latch_enable;
}

void FillBits(const uint8_t ports[kPorts], uint8_t out[kLines]) {
    for (int i = 0; i < kLines; ++i) out[i] = (ports[i / 8] >> (i % 8)) & 1;
}

}  // namespace velkor::gateway::modbus
