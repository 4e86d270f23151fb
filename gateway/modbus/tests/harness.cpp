// velkor-modbus-harness: the Modbus TCP face on a backend of its own that
// polls modules through the library's C API, one thread and one handle per
// module. The tests run it where the gateway is not wanted; it is not
// installed.
//
//   velkor-modbus-harness --listen 127.0.0.1:1502 --module HOST:INDEX[@UNIT]...
//                         [--poll MS] [--config-writes] [--max-clients N]
//                         [--idle-timeout S] [--allow-remote --allow NET...]
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../map.h"
#include "../server.h"
#include "velkor.h"

using namespace velkor::gateway::modbus;
using Clock = std::chrono::steady_clock;

namespace {

// Holds one polled module: a poller thread reads it every period and publishes the result, and
// writes from the server use the same handle. The lock order is io, then mutex, as in Poll, which
// is called with io held.
struct Module {
    std::string host;
    uint32_t index = 0;
    // Set from --poll in main.
    std::chrono::milliseconds period{100};
    bool config_writes = false;

    // Serialises every library call on handle between the poller thread and write requests; a
    // write holds it through its read-back.
    std::mutex io;  // one call at a time on the handle
    VKR_HANDLE handle = nullptr;

    // Guards online, read_at, state and stop; changed is notified after each poll and on stop.
    std::mutex mutex;  // the fields below
    std::condition_variable changed;
    bool online = false;
    // Stays at the clock's epoch until the first good read.
    Clock::time_point read_at{};
    ModuleSnapshot state;
    bool stop = false;
    std::thread poller;

    // io held. Levels and latched changes in one read.
    uint32_t ReadLevels(uint8_t levels[kPorts], uint8_t latched[kPorts]) {
        uint8_t buf[12] = {};
        int32_t size = sizeof buf;
        // Levels come from the first kPorts bytes and latched changes from the next kPorts; a
        // reply under 12 bytes counts as invalid data.
        const uint32_t rc = VKR_CSA_ReadAllWithLatch(handle, &size, buf, 1);
        if (rc != 0) return rc;
        if (size < 12) return VKR_ERROR_INVALID_DATA;
        std::memcpy(levels, buf, kPorts);
        std::memcpy(latched, buf + kPorts, kPorts);
        return 0;
    }
    uint32_t ReadStatus(StatusFields &st) {
        uint8_t buf[64] = {};
        int32_t size = sizeof buf;
        const uint32_t rc = VKR_GetStatus(handle, &size, buf);
        if (rc != 0) return rc;
        // A status block that does not parse becomes VKR_ERROR_INVALID_DATA, so the module goes
        // offline just as on a failed call.
        return ParseStatusBlock(buf, size, st) ? 0 : VKR_ERROR_INVALID_DATA;
    }
    // After Drop, the next Poll reconnects.
    void Drop() {
        if (handle != nullptr) VKR_Disconnect(handle);
        handle = nullptr;
    }
    // io held: a read of everything; publishes it.
    uint32_t Poll() {
        // Connects lazily, so a module that was unreachable or dropped is retried on every poll.
        if (handle == nullptr) {
            handle = VKR_Connect(host.c_str(), index);
            if (handle == nullptr) return VKR_GetLastError();
            // Matches the 1000 ms that Fill reports as timeout, which Fresh adds to its wait.
            VKR_SetTimeout(handle, 1000);
        }
        uint8_t levels[kPorts], latched[kPorts];
        StatusFields st;
        uint32_t rc = ReadLevels(levels, latched);
        // Status is read only if the levels read succeeded; both must succeed before anything is
        // published.
        if (rc == 0) rc = ReadStatus(st);
        std::lock_guard<std::mutex> lock(mutex);
        if (rc != 0) {
            // On failure, only online changes; the old state and read_at are kept.
            online = false;
        } else {
            online = true;
            read_at = Clock::now();
            std::memcpy(state.levels, levels, kPorts);
            std::memcpy(state.latched, latched, kPorts);
            std::memcpy(state.directions, st.directions, kPorts);
            state.latch_enable = st.latch_enable;
            // The output state is derived: a line configured as an output reports its level, and
            // every input line reads as 0.
            for (int i = 0; i < kPorts; ++i) state.outputs[i] = levels[i] & st.directions[i];
            state.status = st;
        }
        // Notified on failure too, so a WaitFresh waiter sees the module offline and returns
        // early.
        changed.notify_all();
        return rc;
    }
    void Run() {
        auto next = Clock::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Sleeps until the next poll time and returns at once when stop is set.
                if (changed.wait_until(lock, next, [this] { return stop; })) return;
            }
            next += period;
            std::lock_guard<std::mutex> io_lock(io);
            // A failed poll drops the handle so that the next one reconnects.
            if (Poll() != 0) Drop();
            // When a poll overruns, the schedule restarts from now instead of running polls back
            // to back: with a 100 ms period and a 250 ms poll, next would lie 150 ms in the past
            // and is reset.
            if (Clock::now() > next) next = Clock::now();
        }
    }
    // The caller holds mutex. age is measured from the last good read, and timeout is the reply
    // time that Fresh adds to its wait.
    void Fill(ModuleSnapshot &out) {
        out = state;
        out.online = online;
        out.age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - read_at);
        out.period = period;
        out.timeout = std::chrono::milliseconds(1000);
        out.config_writes = config_writes;
    }
};

class DirectBackend : public Backend {
public:
    // Keyed by Modbus unit id; main fills it before any thread starts.
    std::map<uint8_t, std::unique_ptr<Module>> units;

    // For an unknown unit it returns false, which the server answers with GATEWAY_PATH.
    bool Snapshot(uint8_t unit, ModuleSnapshot &out) override {
        Module *m = Find(unit);
        if (m == nullptr) return false;
        std::lock_guard<std::mutex> lock(m->mutex);
        m->Fill(out);
        return true;
    }
    bool WaitFresh(uint8_t unit, std::chrono::milliseconds max_age, Clock::time_point deadline,
                   ModuleSnapshot &out) override {
        Module *m = Find(unit);
        if (m == nullptr) return false;
        std::unique_lock<std::mutex> lock(m->mutex);
        // Ends when the module is offline, when a read within max_age has been published, or at
        // the deadline; in each case out gets the current state and the call returns true.
        m->changed.wait_until(lock, deadline, [&] { return !m->online || Clock::now() - m->read_at <= max_age; });
        m->Fill(out);
        return true;
    }
    WriteResult WriteOutputs(uint8_t unit, const uint8_t mask[kPorts], const uint8_t data[kPorts]) override {
        WriteResult r;
        Module *m = Find(unit);
        // Holding io keeps the poller out between the write and the read-back below.
        std::lock_guard<std::mutex> io_lock(m->io);
        if (m->handle == nullptr) {
            r.refusal = WriteResult::Refusal::kOffline;
            return r;
        }
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            // Directions come from the last published state; a mask bit on any line not set as an
            // output refuses the whole write before anything is sent.
            for (int i = 0; i < kPorts; ++i)
                if ((mask[i] & ~m->state.directions[i]) != 0) {
                    r.refusal = WriteResult::Refusal::kNotAnOutput;
                    return r;
                }
        }
        uint8_t bytes[2 * kPorts];
        // The mask and the data lie next to each other in bytes, each with its size in a separate
        // variable.
        std::memcpy(bytes, mask, kPorts);
        std::memcpy(bytes + kPorts, data, kPorts);
        int32_t m_size = kPorts, d_size = kPorts;
        r.code = VKR_DIO_WriteMasked(m->handle, &m_size, bytes, &d_size, bytes + kPorts);
        // module_code keeps the module's own error when the call reports a bad network response.
        if (r.code == VKR_ERROR_BAD_NET_RESP) r.module_code = VKR_GetLastError();
        if (r.code != 0) return r;
        // Poll refreshes state under the same io hold; the read-back's result becomes r.code, so a
        // failed read-back fails the write.
        r.code = m->Poll();  // the read-back, published before the reply
        std::lock_guard<std::mutex> lock(m->mutex);
        std::memcpy(r.outputs, m->state.outputs, kPorts);
        return r;
    }
    WriteResult Configure(uint8_t unit, const uint8_t directions[kPorts], uint8_t latch_enable) override {
        WriteResult r;
        Module *m = Find(unit);
        std::lock_guard<std::mutex> io_lock(m->io);
        // Same offline rule as WriteOutputs: without a handle there is no call.
        if (m->handle == nullptr) {
            r.refusal = WriteResult::Refusal::kOffline;
            return r;
        }
        int32_t n = kPorts;
        r.code = VKR_DIO_Configure(m->handle, &n, directions, &latch_enable);
        if (r.code == VKR_ERROR_BAD_NET_RESP) r.module_code = VKR_GetLastError();
        if (r.code != 0) return r;
        r.code = m->Poll();
        std::lock_guard<std::mutex> lock(m->mutex);
        // These read-back values are what the server compares with what it asked for.
        std::memcpy(r.directions, m->state.directions, kPorts);
        r.latch_enable = m->state.latch_enable;
        return r;
    }

private:
    Module *Find(uint8_t unit) {
        auto it = units.find(unit);
        return it == units.end() ? nullptr : it->second.get();
    }
};

// Set only by the signal handler and read by main's wait loop.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

[[noreturn]] void Usage(const std::string &problem) {
    std::fprintf(stderr, "velkor-modbus-harness: %s\n", problem.c_str());
    std::exit(2);
}

}  // namespace

// Parses the options, builds one Module per --module, polls each once, starts their pollers and
// the server, and waits for SIGINT or SIGTERM; it then stops the server, prints the metrics and
// stops the pollers.
int main(int argc, char **argv) {
    Options options;
    DirectBackend backend;
    int poll_ms = 100;
    bool config_writes = false;
    std::vector<std::pair<std::string, int>> modules;  // HOST:INDEX, unit
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Usage(a + " needs a value");
            return argv[++i];
        };
        std::string error;
        if (a == "--listen") {
            if (!ParseListen(value(), options.host, options.port, error)) Usage(error);
        } else if (a == "--module") {
            std::string spec = value();
            // Without @UNIT, a module takes its 1-based position in the list.
            int unit = static_cast<int>(modules.size()) + 1;
            const auto at = spec.find('@');
            if (at != std::string::npos) {
                // atoi gives 0 for text that is not a number, which the range check below refuses.
                unit = std::atoi(spec.c_str() + at + 1);
                spec.resize(at);
            }
            modules.emplace_back(spec, unit);
        } else if (a == "--poll") {
            poll_ms = std::atoi(value().c_str());
        } else if (a == "--config-writes") {
            config_writes = true;
        } else if (a == "--max-clients") {
            options.max_clients = std::atoi(value().c_str());
        } else if (a == "--idle-timeout") {
            options.idle_timeout = std::chrono::seconds(std::atoi(value().c_str()));
        } else if (a == "--allow-remote") {
            options.allow_remote = true;
        } else if (a == "--allow") {
            Network n;
            if (!ParseNetwork(value(), n, error)) Usage(error);
            options.allowed.push_back(n);
        } else {
            Usage("unknown option '" + a + "'");
        }
    }
    if (modules.empty()) Usage("no --module");
    for (const auto &[spec, unit] : modules) {
        const auto colon = spec.rfind(':');
        // rfind splits at the last colon; unit ids outside 1-247 are refused.
        if (colon == std::string::npos || unit < 1 || unit > 247) Usage("bad --module '" + spec + "'");
        auto m = std::make_unique<Module>();
        m->host = spec.substr(0, colon);
        // atoi yields 0 for an index that is not a number.
        m->index = static_cast<uint32_t>(std::atoi(spec.c_str() + colon + 1));
        m->period = std::chrono::milliseconds(poll_ms);
        m->config_writes = config_writes;
        // A later --module with the same unit replaces the earlier one.
        backend.units[static_cast<uint8_t>(unit)] = std::move(m);
    }

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGPIPE is ignored, so writing to a client that has gone returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    for (auto &[unit, m] : backend.units) {
        Module *p = m.get();
        {
            std::lock_guard<std::mutex> io_lock(p->io);
            // A first poll runs before the server starts, so the first requests find either a
            // published state or a module marked offline.
            if (p->Poll() != 0) p->Drop();
        }
        p->poller = std::thread([p] { p->Run(); });
    }
    Server server(options, backend);
    std::string error;
    const bool started = server.Start(error);
    if (!started) {
        std::fprintf(stderr, "velkor-modbus-harness: %s\n", error.c_str());
    } else {
        std::printf("modbus listening on %s\n", server.Address().c_str());
        std::fflush(stdout);
        sigset_t none;
        sigemptyset(&none);
        while (!g_stop) sigsuspend(&none);
        // The server stops before the pollers, so no request is still writing through a module's
        // handle when it is dropped.
        server.Stop();
        std::string metrics;
        // Printed after Stop, when the counters no longer change.
        server.AppendMetrics(metrics);
        std::fputs(metrics.c_str(), stdout);
    }
    for (auto &[unit, m] : backend.units) {
        {
            // stop is set under mutex, so Run's wait cannot miss it.
            std::lock_guard<std::mutex> lock(m->mutex);
            m->stop = true;
            m->changed.notify_all();
        }
        m->poller.join();
        // The handle is dropped after the join, when no thread uses it.
        m->Drop();
    }
    // The exit status is 1 when the server could not start.
    return started ? 0 : 1;
}
