/*
 * Adapts the fleet to the Modbus face's Backend. SetModules maps unit ids to module names and
 * timing; each call looks up its unit under the lock, then works on a copy outside it. Take turns
 * a fleet snapshot into the face's snapshot, and WaitFresh repeats it until a read lands.
 * WriteOutputs blocks on the fleet directly, while Configure waits on a promise with a time-out.
 */
#include "modbus/fleet_backend.h"

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

namespace velkor::gateway {

namespace {

// Maps the fleet's refusal text to the face's enum; an empty text means no refusal.
modbus::WriteResult::Refusal RefusalOf(const std::string &refusal) {
    using R = modbus::WriteResult::Refusal;
    if (refusal.empty()) return R::kNone;
    if (refusal == "NOT_AN_OUTPUT") return R::kNotAnOutput;
    if (refusal == "READBACK_MISMATCH") return R::kReadBackMismatch;
    return R::kOffline;  // OFFLINE, STOPPED, NO_SUCH_MODULE: no module to ask now
}

}  // namespace

void ModbusBackend::SetModules(const std::vector<ModuleConfig> &served) {
    // The map is built outside the lock and swapped in whole, so a lookup sees either the old map
    // or the new one. Ids outside 1 to 247 are left out and answer as no such unit. When two
    // modules share an id, the later one in the list wins.
    std::map<uint8_t, Unit> units;
    for (const auto &m : served)
        if (m.modbusUnit >= 1 && m.modbusUnit <= 247)
            units[uint8_t(m.modbusUnit)] = Unit{m.name, m.poll, m.timeout, m.modbusConfigWrites};
    std::lock_guard<std::mutex> lock(mu_);
    units_.swap(units);
}

// Copies the entry so callers can ask the fleet without holding mu_.
bool ModbusBackend::Find(uint8_t unit, Unit &out) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = units_.find(unit);
    if (it == units_.end()) return false;
    out = it->second;
    return true;
}

bool ModbusBackend::Take(const Unit &u, modbus::ModuleSnapshot &out) const {
    out = modbus::ModuleSnapshot{};
    out.period = u.poll;
    out.timeout = u.timeout;
    out.config_writes = u.configWrites;
    const auto s = fleet_.Snapshot(u.name);
    // A configured module with no fleet snapshot is reported offline with the timing fields
    // filled.
    if (!s) return true;  // configured, not (yet) running: offline
    out.online = s->online;
    // A zero lastGoodRead means no good read yet; 2^40 ms is far beyond any max_age, so such a
    // state is never fresh. A negative age from a clock step is clamped to 0.
    const int64_t age = s->lastGoodRead ? UnixMillis() - s->lastGoodRead : int64_t{1} << 40;
    out.age = std::chrono::milliseconds(std::max<int64_t>(0, age));
    std::copy(s->levels.begin(), s->levels.end(), out.levels);
    std::copy(s->outputs.begin(), s->outputs.end(), out.outputs);
    std::copy(s->directions.begin(), s->directions.end(), out.directions);
    std::copy(s->latched.begin(), s->latched.end(), out.latched);
    out.latch_enable = s->latchEnable;
    // A status block shorter than 40 bytes leaves status.valid false.
    modbus::ParseStatusBlock(s->status.data(), int(s->status.size()), out.status);
    return true;
}

bool ModbusBackend::Snapshot(uint8_t unit, modbus::ModuleSnapshot &out) {
    Unit u;
    return Find(unit, u) && Take(u, out);
}

bool ModbusBackend::WaitFresh(uint8_t unit, std::chrono::milliseconds max_age,
                              std::chrono::steady_clock::time_point deadline, modbus::ModuleSnapshot &out) {
    Unit u;
    if (!Find(unit, u)) return false;
    // The fleet tells its listeners of changes, not of every read: look
    // again a few times a period until a read lands.
    const auto step = std::clamp<std::chrono::milliseconds>(u.poll / 10, std::chrono::milliseconds(1),
                                                            std::chrono::milliseconds(10));
    // The step is a tenth of the poll period, held within 1 to 10 ms. Polling every 100 ms looks
    // every 10 ms; polling every 5 ms gives 0 ms, raised to 1.
    for (;;) {
        Take(u, out);
        const auto now = std::chrono::steady_clock::now();
        // Going offline ends the wait, since no read will land. A passed deadline also returns
        // true, and the caller judges out.age.
        if (!out.online || out.age <= max_age || now >= deadline) return true;
        // Never sleeps past the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    }
}

modbus::WriteResult ModbusBackend::WriteOutputs(uint8_t unit, const uint8_t mask[modbus::kPorts],
                                                const uint8_t data[modbus::kPorts]) {
    modbus::WriteResult r;
    Unit u;
    if (!Find(unit, u)) {
        r.refusal = modbus::WriteResult::Refusal::kOffline;
        return r;
    }
    Lines m{}, d{};
    std::copy(mask, mask + modbus::kPorts, m.begin());
    std::copy(data, data + modbus::kPorts, d.begin());
    // WriteWait returns only once the fleet has an outcome; r's directions and latch_enable stay
    // zero.
    const WriteResult w = fleet_.WriteWait(u.name, m, d);
    r.refusal = RefusalOf(w.refusal);
    r.code = w.code;
    r.module_code = w.moduleCode;
    // Every masked line is an output: its level is what the register drives.
    std::copy(w.levels.begin(), w.levels.end(), r.outputs);
    return r;
}

modbus::WriteResult ModbusBackend::Configure(uint8_t unit, const uint8_t directions[modbus::kPorts],
                                             uint8_t latch_enable) {
    modbus::WriteResult r;
    Unit u;
    if (!Find(unit, u)) {
        r.refusal = modbus::WriteResult::Refusal::kOffline;
        return r;
    }
    Lines dirs{};
    std::copy(directions, directions + modbus::kPorts, dirs.begin());
    // The promise is shared with the callback so it stays alive if the module's thread answers
    // after this call has given up.
    auto done = std::make_shared<std::promise<WriteResult>>();
    auto result = done->get_future();
    fleet_.Configure(u.name, dirs, latch_enable, [done](const WriteResult &w) { done->set_value(w); });
    // The module's thread runs it before its next read: a poll, the call's
    // own time-out, and the read in progress.
    if (result.wait_for(u.poll + 3 * u.timeout) != std::future_status::ready) {
        // With poll 100 ms and time-out 2000 ms the wait is 6100 ms. Past that, the result is a
        // library time-out with no refusal.
        r.code = VKR_ERROR_TIMEOUT;
        return r;
    }
    const WriteResult w = result.get();
    r.refusal = RefusalOf(w.refusal);
    r.code = w.code;
    r.module_code = w.moduleCode;
    // Directions and latch bits are read from the fleet's snapshot after the write, and stay zero
    // when there is none.
    if (const auto s = fleet_.Snapshot(u.name)) {
        std::copy(s->directions.begin(), s->directions.end(), r.directions);
        r.latch_enable = s->latchEnable;
    }
    return r;
}

}  // namespace velkor::gateway
