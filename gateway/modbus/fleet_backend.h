// The Modbus face on the gateway's fleet: unit ids to module names, the
// fleet's snapshots in the face's terms, and its writes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "fleet.h"
#include "modbus/backend.h"

namespace velkor::gateway {

class ModbusBackend : public modbus::Backend {
public:
    explicit ModbusBackend(Fleet &fleet) : fleet_(fleet) {}

    // The modules this gateway serves, by unit id (at start and on reload).
    void SetModules(const std::vector<ModuleConfig> &served);

    bool Snapshot(uint8_t unit, modbus::ModuleSnapshot &out) override;
    bool WaitFresh(uint8_t unit, std::chrono::milliseconds max_age, std::chrono::steady_clock::time_point deadline,
                   modbus::ModuleSnapshot &out) override;
    modbus::WriteResult WriteOutputs(uint8_t unit, const uint8_t mask[modbus::kPorts],
                                     const uint8_t data[modbus::kPorts]) override;
    modbus::WriteResult Configure(uint8_t unit, const uint8_t directions[modbus::kPorts],
                                  uint8_t latch_enable) override;

private:
    struct Unit {
        std::string name;
        Millis poll{100}, timeout{2000};
        bool configWrites = false;
    };
    bool Find(uint8_t unit, Unit &out) const;
    bool Take(const Unit &u, modbus::ModuleSnapshot &out) const;

    Fleet &fleet_;
    mutable std::mutex mu_;
    std::map<uint8_t, Unit> units_;
};

}  // namespace velkor::gateway
