// velkor-sim's server: one module per TCP port (module k on the first module port + k), served
// by a few Asio event loops, with faults and a line-based control interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "model.h"
#include "text.h"

namespace velkor::sim {

struct ModuleSetup {
    int module = 0;
    std::optional<std::array<uint8_t, kPortCount>> inputs;
    std::optional<PatternMode> pattern;
    uint32_t periodMs = 500;
    std::optional<uint32_t> ip, subnet, gateway;  // network byte order
};

struct Options {
    std::string bind = "127.0.0.1";
    std::vector<int> modules;  // indices 0-15; empty: all sixteen
    int threads = 1;           // event loops
    bool verbose = false;
    uint32_t seed = 1;         // jitter
    std::vector<Fault> faults;
    std::vector<ModuleSetup> setups;
    int controlPort = -1;      // TCP control port; -1: none, 0: any free port
    std::string controlHost;   // the control port's address; empty: the same as bind
    // Where --verbose lines go (one call per line, from any loop thread);
    // standard output when empty.
    std::function<void(const std::string &)> log;
};

// Reads a scenario file (JSON) into opts: bind, ports, threads, verbose,
// seed, faults, modules. Throws std::runtime_error with the reason.
void LoadScenario(const std::string &path, Options &opts);
void ApplyScenario(const std::string &jsonText, Options &opts);

// One open module connection, as the "connections" control command lists it.
struct ConnectionView {
    uint64_t id = 0;  // the number --verbose lines show after '#'
    int module = 0;
    std::string peer;  // the client's address:port
    uint64_t requests = 0;  // non-empty request frames received
    uint64_t bytesIn = 0, bytesOut = 0;
    uint64_t openMs = 0;  // how long it has been open
};

class Simulator {
public:
    explicit Simulator(Options opts);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Binds every module port (and the control port) and starts the loops.
    // Throws std::system_error naming the address when a bind fails.
    void Start();
    // Closes listeners and connections and joins the loops. Idempotent.
    void Stop();

    // Runs one control line ("set input 5 1", "fault delay:ms=50", "show", ...)
    // and returns its answer; thread-safe.
    std::string Control(const std::string &line);
    // Restarts module index's input animation after its pattern changed.
    void PatternChanged(int index);
    // Runs fn on the first loop after ms milliseconds; dropped when the
    // simulator stops first (or has not started).
    void After(uint32_t ms, std::function<void()> fn);
    // Puts one module (or every module served) back to its power-on state
    // (Module::Reset) and the faults with it: those limited to that module
    // (or all) are removed and the ones given at start-up put back.
    void Reset(std::optional<int> module);

    const Options &Opts() const { return opts_; }
    Module &At(int index);        // module by index; throws when not served
    FaultTable &Faults();
    uint16_t ControlPort() const;  // 0 without one
    // Accepts on the module and control listeners that failed (out of
    // descriptors, for example) and were tried again after a pause.
    uint64_t FailedAccepts() const;
    std::string ListeningLine() const;
    uint64_t ConnectionsOpen() const;
    // Every open connection, oldest first; thread-safe.
    std::vector<ConnectionView> Connections() const;
    // Request bytes received but not yet answered plus reply bytes not yet
    // written, over all connections; each connection holds at most 64 KiB
    // of either.
    uint64_t QueuedBytes() const;

    struct Impl;  // the loops, listeners and modules (server.cpp)

private:
    Options opts_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::sim
