// The modules a gateway serves, each with one library handle and a thread of
// its own that connects, configures and polls it, so that a module that is
// slow or silent never delays another. What each module last showed is kept
// here; faces (MQTT, Modbus) read it as snapshots and are told of changes
// through listeners, and they change outputs through Write and Configure,
// which run on the module's thread between two polls.
//
// Interfaces for the faces:
//   Fleet::Snapshot(name) / Snapshots()   the module's state, copied under its
//                                         lock (levels, outputs, directions,
//                                         latch enables, status block, latched
//                                         changes, online, time of last good read)
//   Fleet::AddListener(listener)          OnOnline / OnOffline / OnChange, called
//                                         on the module's thread: be quick
//   Fleet::Write(name, mask, data, done)  masked output write, read back; `done`
//                                         gets the library's result code and the
//                                         module's own code (WriteResult)
//   Fleet::WriteWait(...)                 the same, waiting for the result
//   Fleet::Configure(name, dirs, latch, done)  configure: directions and latch enables
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "status_block.h"
#include "velkor.h"

namespace velkor::gateway {

// One bit per line: line i is bit i % 8 of byte i / 8.
using Lines = std::array<uint8_t, VKR_PORT_COUNT>;

inline bool LineOf(const Lines &l, int line) { return (l[line / 8] >> (line % 8)) & 1; }
inline void SetLine(Lines &l, int line, bool on) {
    if (on) l[line / 8] |= uint8_t(1u << (line % 8));
    else l[line / 8] &= uint8_t(~(1u << (line % 8)));
}
// "0a0000000000": port 0 first, as on the wire.
std::string HexOf(const Lines &l);
// The reverse; nothing unless exactly 12 hex digits.
std::optional<Lines> LinesFromHex(const std::string &hex);
int64_t UnixMillis();

// An edge seen at a read: the level changed since the last read, or the
// module latched a change (a pulse shorter than the poll period gives two).
struct Edge {
    int line = 0;
    int level = 0;     // the level after the edge
    uint64_t seq = 0;  // per module, never repeats, +1 per edge: a gap is a lost edge
    int64_t ts = 0;    // unix milliseconds of the read that saw it
};

// Read latency buckets (seconds) of the metrics.
inline constexpr std::array<double, 12> kLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1.0,  2.5,   5.0};

struct ModuleCounters {
    uint64_t reads = 0;                       // good reads
    std::map<uint32_t, uint64_t> errors;      // failed calls by result code
    std::array<uint64_t, kLatencyBuckets.size() + 1> latency{};  // per bucket, last is +Inf
    double latencySum = 0;
    uint64_t events = 0;
    uint64_t commandsOk = 0, commandsFailed = 0;
    uint64_t connects = 0;
};

struct ModuleSnapshot {
    std::string name;
    bool online = false;  // a good read since the last connect
    Lines levels{};       // what the module reports
    Lines outputs{};      // levels of the output lines
    Lines directions{};   // bit set: output
    Lines latched{};      // changes the module latched before the last read
    uint8_t latchEnable = 0;
    std::vector<uint8_t> status;  // the raw status block, as last read
    std::optional<StatusFields> statusFields;
    int64_t lastGoodRead = 0;  // unix milliseconds; 0: never
    uint32_t lastError = 0;    // the result code of the last failure, 0 while fine
    uint32_t lastModuleCode = 0;
    uint64_t nextSeq = 0;
    ModuleCounters counters;
};

struct WriteResult {
    uint32_t code = 0;        // the library's result code (VKR_ERROR_*); 0: written
    uint32_t moduleCode = 0;  // the module's own code, with code 58 (ERROR_BAD_NET_RESP)
    // The gateway's own refusal, when the library was not asked or the read-back
    // disagreed: "OFFLINE", "NOT_AN_OUTPUT", "READBACK_MISMATCH", "STOPPED",
    // "NO_SUCH_MODULE"; empty otherwise.
    std::string refusal;
    std::string message;  // for people
    Lines levels{};       // as read back after the write
    bool ok() const { return code == 0 && refusal.empty(); }
};

class ModuleListener {
public:
    virtual ~ModuleListener() = default;
    // The first good read since the module (re)connected.
    virtual void OnOnline(const ModuleSnapshot &) {}
    // The module stopped answering (or was removed: code 0).
    virtual void OnOffline(const ModuleSnapshot &, uint32_t /*code*/) {}
    // Levels changed or edges were seen; `changed` has a bit per changed line.
    virtual void OnChange(const ModuleSnapshot &, const Lines & /*changed*/, const std::vector<Edge> &) {}
};

class Module;

class Fleet {
public:
    Fleet();
    ~Fleet();
    Fleet(const Fleet &) = delete;
    Fleet &operator=(const Fleet &) = delete;

    void AddListener(ModuleListener *l);

    struct Changes {
        std::vector<std::string> added, removed, changed, kept;
    };
    // Starts the modules that are new, stops those no longer listed, restarts
    // those whose configuration changed; the others are not touched.
    Changes Apply(const std::vector<ModuleConfig> &modules);
    // Stops every module; with `safe`, each first drives its outputs that have
    // a safe value (and no retain) to it. Waits at most `wait` for the threads.
    void StopAll(bool safe, Millis wait);

    // Broker outage: outputs with a safe value (and no retain) go to it, now
    // and whenever a module comes back while it lasts.
    void SetSafeMode(bool on);

    std::vector<std::string> Names() const;
    std::optional<ModuleSnapshot> Snapshot(const std::string &name) const;
    std::vector<ModuleSnapshot> Snapshots() const;
    std::optional<ModuleConfig> ConfigOf(const std::string &name) const;

    using WriteDone = std::function<void(const WriteResult &)>;
    // Lines outside `mask` are not touched; every masked line must be an output.
    void Write(const std::string &name, const Lines &mask, const Lines &data, WriteDone done);
    WriteResult WriteWait(const std::string &name, const Lines &mask, const Lines &data);
    void Configure(const std::string &name, const Lines &directions, uint8_t latchEnable, WriteDone done);

    // Called by the modules.
    void Notify(const std::function<void(ModuleListener &)> &f);
    bool SafeMode() const { return safeMode_.load(); }
    // The module's sequence counter, shared by the old and the new thread of
    // a module that a reload restarts, so that no number is given twice.
    std::shared_ptr<std::atomic<uint64_t>> SeqOf(const std::string &name);
    void Retired();

private:
    std::shared_ptr<Module> Find(const std::string &name) const;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Module>> modules_;
    std::vector<ModuleListener *> listeners_;
    std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>> seqs_;
    std::atomic<bool> safeMode_{false};
    std::mutex runMu_;
    std::condition_variable runCv_;
    int running_ = 0;
    uint64_t seqBase_;
    friend class Module;
};

}  // namespace velkor::gateway
