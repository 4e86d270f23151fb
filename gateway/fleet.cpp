/*
 * Runs one polling thread per module and keeps the shared picture of each module's lines. Fleet
 * holds the served modules by name; Apply compares a new module list with it, stopping removed or
 * changed modules and starting added or changed ones. Each module thread connects with jittered
 * back-off, runs queued write and configure jobs before every read, reads inputs once per period
 * and the status block once a minute, and turns level changes and latched pulses into
 * sequence-numbered edges for the listeners. Fleet's safe-mode flag makes each connected module
 * write its configured safe values, and StopAll waits on a count of threads still running.
 */
#include "fleet.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include "log.h"
#include "replies.h"
#include "velkor_protocol.h"

namespace velkor::gateway {

using Clock = std::chrono::steady_clock;

// Two lowercase hex digits per byte, high nibble first: a byte 0xA5 gives "a5".
std::string HexOf(const Lines &l) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : l) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The inverse of HexOf, accepting either case; any other length or any non-hex character gives
// nullopt rather than a partial value.
std::optional<Lines> LinesFromHex(const std::string &hex) {
    if (hex.size() != 2 * VKR_PORT_COUNT) return std::nullopt;
    Lines l{};
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        // Even positions fill the high nibble and odd positions the low one, so "a5" rebuilds
        // 0xA5.
        l[i / 2] = uint8_t(l[i / 2] | (i % 2 ? v : v << 4));
    }
    return l;
}

// Wall-clock time, used for edge timestamps and lastGoodRead, unlike the steady clock used for
// scheduling.
int64_t UnixMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// The module's own code is added only for VKR_ERROR_BAD_NET_RESP, where the module answered but
// refused the request.
std::string CodeText(uint32_t code, uint32_t moduleCode) {
    std::string s = std::string(vkr_result_name(code)) + " (" + std::to_string(code) + ")";
    if (code == VKR_ERROR_BAD_NET_RESP)
        s += ", module code " + std::to_string(moduleCode) + " (" + protocol::ModuleCodeMeaning(moduleCode) + ")";
    return s;
}

// Jittered capped exponential back-off: 0.5 s doubling to 30 s, each wait
// drawn from the upper half of its step so that modules that failed together
// do not come back together.
Millis Backoff(int attempt, std::mt19937 &rng) {
    // The attempt count is clamped at 6 before shifting, so the shift never overflows: attempt 0
    // gives 500 ms and attempt 2 gives 2000 ms, while attempt 6 and above give 32000 ms, capped to
    // 30000.
    const double base = std::min(30000.0, 500.0 * double(1u << std::min(attempt, 6)));
    std::uniform_real_distribution<double> u(0.5, 1.0);
    // The draw is in [0.5, 1.0), so attempt 2 waits between 1000 and 2000 ms.
    return Millis(static_cast<long long>(base * u(rng)));
}

}  // namespace

// ------------------------------------------------------------------ Module

class Module : public std::enable_shared_from_this<Module> {
public:
    // The sequence counter comes from the fleet by name, so a module rebuilt after a reload
    // continues the numbering of the one it replaces.
    Module(Fleet &fleet, ModuleConfig cfg) : fleet_(fleet), cfg_(std::move(cfg)) {
        snap_.name = cfg_.name;
        seq_ = fleet_.SeqOf(cfg_.name);
        snap_.nextSeq = seq_->load();
        std::random_device rd;
        // The module name's hash is mixed into the seed, so modules started together still draw
        // different jitter.
        rng_.seed(rd() ^ NameHash(cfg_.name));
    }

    const ModuleConfig &Config() const { return cfg_; }

    // The running count is raised before the thread exists, so a StopAll racing with Start still
    // waits for it; the thread's shared_ptr keeps the module alive after the fleet forgets it.
    void Start() {
        {
            std::lock_guard<std::mutex> lock(fleet_.runMu_);
            ++fleet_.running_;
        }
        std::thread([self = shared_from_this()] { self->Run(); }).detach();
    }

    // The loop is only asked to end: the thread notices at its next check, and nothing here waits
    // for it.
    void Stop(bool applySafe) {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        safeAtStop_ = applySafe;
        cv_.notify_all();
    }

    ModuleSnapshot Snapshot() const {
        std::lock_guard<std::mutex> lock(mu_);
        return snap_;
    }

    struct Job {
        enum Kind { Write, Configure, Safe } kind;
        Lines a{}, b{};
        uint8_t latch = 0;
        Fleet::WriteDone done;
    };

    // A job offered to a stopping module is answered at once with STOPPED. The callback runs
    // outside the lock, because it may call back into this module.
    void Submit(Job job) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!stop_) {
                jobs_.push_back(std::move(job));
                cv_.notify_all();
                return;
            }
        }
        WriteResult r;
        r.refusal = "STOPPED";
        r.message = "the module is being stopped";
        if (job.done) job.done(r);
    }

    // Wakes the loop early so it re-checks the fleet's safe mode without waiting for the next
    // poll.
    void Wake() {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }

private:
    void Run();
    bool Connect();
    // `why`, when given, replaces the code's own meaning in the log line.
    void Drop(uint32_t code, uint32_t moduleCode, const char *what, const std::string &why = "");
    bool Poll(bool notify);
    bool ReadStatus();
    WriteResult DoWrite(const Lines &mask, const Lines &data);
    WriteResult DoConfigure(const Lines &dirs, uint8_t latch);
    void ApplySafe(const char *why);
    // Errors are counted per code; lastError is cleared again by the next good read.
    void CountError(uint32_t code, uint32_t moduleCode) {
        std::lock_guard<std::mutex> lock(mu_);
        ++snap_.counters.errors[code];
        snap_.lastError = code;
        snap_.lastModuleCode = moduleCode;
    }
    void Fail(WriteResult &r, uint32_t code, const char *what) {
        r.code = code;
        // The module code is read from the library only for a module refusal; for every other code
        // it is 0.
        r.moduleCode = code == VKR_ERROR_BAD_NET_RESP ? VKR_GetLastError() : 0;
        r.message = std::string(what) + ": " + CodeText(code, r.moduleCode) + ", " + vkr_result_text(code);
        CountError(code, r.moduleCode);
    }
    // Waits until `until`, a job or a stop; false on stop.
    bool WaitUntil(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_until(lock, until, [&] { return stop_ || !jobs_.empty(); });
        return !stop_;
    }

    Fleet &fleet_;
    const ModuleConfig cfg_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false, safeAtStop_ = false;
    std::deque<Job> jobs_;
    // Readers such as Snapshot copy it under mu_, so they never see a half-written update.
    ModuleSnapshot snap_;  // guarded by mu_; written only by the module's thread

    // The module's thread only:
    VKR_HANDLE h_ = nullptr;
    // Shared with the fleet, which hands the same counter to every module of this name.
    std::shared_ptr<std::atomic<uint64_t>> seq_;
    std::mt19937 rng_;
    // False only until the module's first good read: that read sets the baseline, and because the
    // flag is kept across reconnects, the first read after a reconnect reports any lines that
    // changed while it was away.
    bool havePrev_ = false;
    bool safeApplied_ = false;
    // Reset to UINT32_MAX when the module comes online, so the next failure is logged even if it
    // has the same code.
    uint32_t lastLogged_ = UINT32_MAX;  // the failure last logged, so a long outage logs once
};

// The local shared_ptr keeps this object alive until Run returns, even after the fleet has dropped
// it.
void Module::Run() {
    auto self = shared_from_this();
    pthread_setname_np(pthread_self(), "vkgw-poll");
    int attempt = 0;
    // A first poll somewhere in the first period: a fleet's reads spread over it.
    std::uniform_int_distribution<long long> spread(0, std::max<long long>(0, cfg_.poll.count() - 1));
    Clock::time_point next = Clock::now() + Millis(spread(rng_));
    Clock::time_point nextStatus{};
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_) break;
        }
        if (!h_) {
            if (!Connect()) {
                const Millis wait = Backoff(attempt++, rng_);
                // Jobs wait for nothing while the module is away: refuse them.
                if (!WaitUntil(Clock::now() + wait)) break;
                std::deque<Job> jobs;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    jobs.swap(jobs_);
                }
                for (auto &j : jobs) {
                    if (!j.done) continue;
                    WriteResult r;
                    r.code = VKR_ERROR_NOT_CONNECTED;
                    r.refusal = "OFFLINE";
                    r.message = cfg_.name + " is offline";
                    j.done(r);
                }
                continue;
            }
            // Connect has already read the status and the inputs, so these reset the back-off and
            // plan the next reads from now.
            attempt = 0;
            next = Clock::now();
            nextStatus = Clock::now() + std::chrono::seconds(60);
        }
        // Jobs first: a command waits at most for the read in progress.
        std::deque<Job> jobs;
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs.swap(jobs_);
        }
        for (auto &j : jobs) {
            WriteResult r;
            // An earlier job in this batch may have dropped the connection; the jobs after it are
            // refused as OFFLINE.
            if (!h_) {
                r.code = VKR_ERROR_NOT_CONNECTED;
                r.refusal = "OFFLINE";
                r.message = cfg_.name + " is offline";
            } else if (j.kind == Job::Write) {
                r = DoWrite(j.a, j.b);
            } else if (j.kind == Job::Configure) {
                r = DoConfigure(j.a, j.latch);
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Only writes are counted; configure jobs are not.
                if (j.kind == Job::Write) ++(r.ok() ? snap_.counters.commandsOk : snap_.counters.commandsFailed);
            }
            if (j.done) j.done(r);
        }
        if (!h_) continue;
        // Safe values are written once per outage, and the flag is cleared when safe mode ends so
        // that the next outage writes them again.
        if (fleet_.SafeMode() && !safeApplied_) ApplySafe("the broker has been unreachable");
        if (!fleet_.SafeMode()) safeApplied_ = false;
        // ApplySafe's write may have dropped the connection.
        if (!h_) continue;
        const auto now = Clock::now();
        if (now >= next) {
            // The period holds from start to start; a late read starts the
            // next period from now instead of bursting to catch up.
            next += cfg_.poll;
            // With a 100 ms period and next at 1000: a read at 1050 sets next to 1100, while a
            // read at 1250 gives 1100, which is in the past, so next becomes 1350.
            if (next < now) next = now + cfg_.poll;
            if (now >= nextStatus) {
                nextStatus = now + std::chrono::seconds(60);
                // A failed status read has already dropped the connection, so the loop goes back
                // to reconnecting instead of polling.
                if (!ReadStatus()) continue;
            }
            Poll(true);
            continue;
        }
        // The return value is ignored here; a stop is seen at the top of the loop.
        WaitUntil(next);
    }
    // Leaving: outputs to their safe values on a clean stop, then offline.
    if (h_ && safeAtStop_) ApplySafe("the gateway is stopping");
    if (h_) {
        VKR_Disconnect(h_);
        h_ = nullptr;
    }
    ModuleSnapshot s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        snap_.online = false;
        s = snap_;
    }
    // Must come last: StopAll stops waiting once every module has been retired.
    fleet_.Retired();
}

// Returns true only when the module is connected, configured if requested, and has produced a good
// first read; every failure path after VKR_Connect leaves h_ null.
bool Module::Connect() {
    // The library's two threads of the connection take their name from this
    // thread: named apart, their cost shows apart (top -H, the benchmark).
    pthread_setname_np(pthread_self(), "velkor-conn");
    VKR_HANDLE h = VKR_Connect(cfg_.host.c_str(), uint32_t(cfg_.portIndex));
    pthread_setname_np(pthread_self(), "vkgw-poll");
    if (!h) {
        const uint32_t code = VKR_GetLastError();
        CountError(code, 0);
        // While the same connect error repeats it is logged once, though every failure is still
        // counted.
        if (lastLogged_ != code) {
            lastLogged_ = code;
            Log(Level::Warning,
                "cannot connect to " + cfg_.host + " port " + std::to_string(VKR_BASE_PORT + cfg_.portIndex) + ": " +
                    CodeText(code, 0) + ", " + vkr_result_text(code) + "; retrying with back-off",
                {{"module", cfg_.name}, {"code", std::to_string(code)}});
        }
        return false;
    }
    h_ = h;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++snap_.counters.connects;
    }
    // A non-zero return is an error code; 0 means success.
    if (uint32_t rc = VKR_SetTimeout(h_, int32_t(cfg_.timeout.count()))) {
        Drop(rc, 0, "setting the time-out");
        return false;
    }
    if (cfg_.configure) {
        // Latching is enabled on every port, one bit per port, at the same time as the directions
        // are set from the configured outputs.
        const WriteResult r = DoConfigure(cfg_.OutputMask(), uint8_t((1u << VKR_PORT_COUNT) - 1));
        if (!r.ok()) return false;  // DoConfigure dropped the connection
    }
    if (!ReadStatus()) return false;
    // A new connection may follow a write that was lost with the old one, so safe values are
    // written again if safe mode is still on.
    safeApplied_ = false;
    return Poll(true);
}

// Always leaves h_ null, so callers check h_ after any step that may call it.
void Module::Drop(uint32_t code, uint32_t moduleCode, const char *what, const std::string &why) {
    CountError(code, moduleCode);
    if (h_) {
        VKR_Disconnect(h_);
        h_ = nullptr;
    }
    bool wasOnline;
    ModuleSnapshot s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        wasOnline = snap_.online;
        snap_.online = false;
        s = snap_;
    }
    // A drop is logged when the module was online, or when the failure differs from the one last
    // logged.
    if (wasOnline || lastLogged_ != code) {
        lastLogged_ = code;
        Log(Level::Warning, std::string(what) + " failed: " +
                                (why.empty() ? CodeText(code, moduleCode) + ", " + vkr_result_text(code) : why) +
                                (wasOnline ? "; offline, reconnecting" : "; reconnecting"),
            {{"module", cfg_.name}, {"code", std::to_string(code)}});
    }
    // Listeners hear only the online-to-offline change; failed reconnects while already offline
    // send nothing.
    if (wasOnline) fleet_.Notify([&](ModuleListener &l) { l.OnOffline(s, code); });
}

bool Module::ReadStatus() {
    std::vector<uint8_t> buf(VKR_MAX_DATA_BYTES);
    int32_t size = int32_t(buf.size());
    const uint32_t rc = VKR_GetStatus(h_, &size, buf.data());
    if (rc) {
        Drop(rc, rc == VKR_ERROR_BAD_NET_RESP ? VKR_GetLastError() : 0, "reading the status block");
        return false;
    }
    // The reported size is clamped to the buffer's range before resizing, so a bad size from the
    // library cannot grow or underflow the buffer.
    buf.resize(std::size_t(std::max<int32_t>(0, std::min<int32_t>(size, int32_t(buf.size())))));
    // A reply of another size answers another request: the connection is
    // out of step, and only a new one puts it right.
    if (const std::string why = tools::CheckReplySize(tools::Read::Status, buf.size()); !why.empty()) {
        Drop(VKR_ERROR_INVALID_DATA, 0, "reading the status block", why);
        return false;
    }
    auto f = DecodeStatus(buf);
    std::lock_guard<std::mutex> lock(mu_);
    // The raw block is kept even when DecodeStatus fails; directions and latch enables change only
    // when it decodes.
    snap_.status = buf;
    snap_.statusFields = f;
    if (f) {
        snap_.directions = f->directions;
        snap_.latchEnable = f->latchEnable;
    }
    return true;
}

bool Module::Poll(bool notify) {
    uint8_t buf[VKR_MAX_DATA_BYTES];
    int32_t size = int32_t(sizeof buf);
    const auto t0 = Clock::now();
    const uint32_t rc = VKR_CSA_ReadAllWithLatch(h_, &size, buf, 1);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc) {
        Drop(rc, rc == VKR_ERROR_BAD_NET_RESP ? VKR_GetLastError() : 0, "reading the inputs");
        return false;
    }
    if (const std::string why = tools::CheckReplySize(tools::Read::Latched, std::size_t(size)); !why.empty()) {
        // Another request's reply: no reading (never publish a wrong state),
        // and the connection is out of step.
        Drop(VKR_ERROR_INVALID_DATA, 0, "reading the inputs", why);
        return false;
    }
    Lines levels, latched;
    // The reply holds the levels in its first VKR_PORT_COUNT bytes and the latched bits in the
    // next VKR_PORT_COUNT.
    std::copy(buf, buf + VKR_PORT_COUNT, levels.begin());
    std::copy(buf + VKR_PORT_COUNT, buf + 2 * VKR_PORT_COUNT, latched.begin());
    const int64_t ts = UnixMillis();

    std::vector<Edge> edges;
    Lines changed{};
    bool cameOnline;
    ModuleSnapshot s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto &c = snap_.counters;
        ++c.reads;
        c.latencySum += took;
        std::size_t b = 0;
        while (b < kLatencyBuckets.size() && took > kLatencyBuckets[b]) ++b;
        ++c.latency[b];
        const Lines prev = snap_.levels;
        for (int line = 0; line < VKR_LINE_COUNT; ++line) {
            const bool now = LineOf(levels, line), was = LineOf(prev, line);
            // No edges come from the first read after the module is created; that read only
            // records the baseline.
            if (!havePrev_) continue;
            if (now != was) {
                SetLine(changed, line, true);
                // Each edge takes the next number from the shared counter, so numbers rise across
                // this module's edges without repeats.
                edges.push_back({line, int(now), seq_->fetch_add(1), ts});
            } else if (LineOf(latched, line) && snap_.online) {
                // Changed and back between two reads: a pulse, two edges.
                edges.push_back({line, int(!now), seq_->fetch_add(1), ts});
                edges.push_back({line, int(now), seq_->fetch_add(1), ts});
            }
        }
        snap_.nextSeq = seq_->load();
        c.events += edges.size();
        havePrev_ = true;
        snap_.levels = levels;
        snap_.latched = latched;
        // The output state is the levels of the lines whose direction bit marks them as outputs.
        for (int p = 0; p < VKR_PORT_COUNT; ++p) snap_.outputs[p] = uint8_t(levels[p] & snap_.directions[p]);
        snap_.lastGoodRead = ts;
        snap_.lastError = 0;
        cameOnline = !snap_.online;
        snap_.online = true;
        // A copy for the listeners only when there is something to tell.
        if (cameOnline || !edges.empty() || changed != Lines{}) s = snap_;
    }
    if (cameOnline) {
        lastLogged_ = UINT32_MAX;
        Log(Level::Info, "online (" + cfg_.host + " port " + std::to_string(VKR_BASE_PORT + cfg_.portIndex) + ")",
            {{"module", cfg_.name}});
        fleet_.Notify([&](ModuleListener &l) { l.OnOnline(s); });
    }
    // On coming online, listeners get OnOnline and then OnChange only if edges exist; otherwise
    // OnChange is sent only when notify is set and something changed.
    if (notify && !cameOnline && (!edges.empty() || changed != Lines{}))
        fleet_.Notify([&](ModuleListener &l) { l.OnChange(s, changed, edges); });
    else if (cameOnline && !edges.empty())
        fleet_.Notify([&](ModuleListener &l) { l.OnChange(s, changed, edges); });
    return true;
}

// Returns with code 0 and no refusal only when the write was accepted and every masked line read
// back as written.
WriteResult Module::DoWrite(const Lines &mask, const Lines &data) {
    WriteResult r;
    Lines dirs;
    {
        std::lock_guard<std::mutex> lock(mu_);
        dirs = snap_.directions;
        r.levels = snap_.levels;
        if (!snap_.online) {
            r.code = VKR_ERROR_NOT_CONNECTED;
            r.refusal = "OFFLINE";
            r.message = cfg_.name + " is offline";
            return r;
        }
    }
    for (int line = 0; line < VKR_LINE_COUNT; ++line) {
        // Checked against the directions last known, before anything is sent: if any masked line
        // is an input, the whole write is refused and no line is written.
        if (LineOf(mask, line) && !LineOf(dirs, line)) {
            r.refusal = "NOT_AN_OUTPUT";
            r.message = "line " + std::to_string(line) + " of " + cfg_.name + " is not an output";
            return r;
        }
    }
    Lines m = mask, d = data;
    int32_t ms = VKR_PORT_COUNT, ds = VKR_PORT_COUNT;
    const uint32_t rc = VKR_DIO_WriteMasked(h_, &ms, m.data(), &ds, d.data());
    if (rc) {
        Fail(r, rc, "writing the outputs");
        // A refusal from the module keeps the connection; any other failure drops it.
        if (rc != VKR_ERROR_BAD_NET_RESP) Drop(rc, 0, "writing the outputs");
        return r;
    }
    // Read back before anyone is told: the result is what the module shows.
    if (!Poll(true)) {
        std::lock_guard<std::mutex> lock(mu_);
        // Poll failed through Drop, which recorded the error; VKR_ERROR_NOT_CONNECTED is used only
        // if none is recorded.
        r.code = snap_.lastError ? snap_.lastError : VKR_ERROR_NOT_CONNECTED;
        r.moduleCode = snap_.lastModuleCode;
        r.message = "written, but the read-back failed: " + CodeText(r.code, r.moduleCode);
        return r;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        r.levels = snap_.levels;
    }
    for (int line = 0; line < VKR_LINE_COUNT; ++line) {
        // Reports only the first masked line that reads back differently.
        if (LineOf(mask, line) && LineOf(r.levels, line) != LineOf(data, line)) {
            r.refusal = "READBACK_MISMATCH";
            r.message = "line " + std::to_string(line) + " reads " + std::to_string(LineOf(r.levels, line)) +
                        " after writing " + std::to_string(LineOf(data, line));
            return r;
        }
    }
    return r;
}

WriteResult Module::DoConfigure(const Lines &dirs, uint8_t latch) {
    WriteResult r;
    Lines d = dirs;
    uint8_t portBits = latch;
    int32_t n = VKR_PORT_COUNT;
    const uint32_t rc = VKR_DIO_Configure(h_, &n, d.data(), &portBits);
    if (rc) {
        Fail(r, rc, "configuring the lines");
        // Unlike DoWrite, every failure here drops the connection, including a module refusal.
        Drop(rc, r.moduleCode, "configuring the lines");
        return r;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The requested values are recorded as sent; the next ReadStatus replaces them with what the
    // module reports.
    snap_.directions = dirs;
    snap_.latchEnable = latch;
    return r;
}

void Module::ApplySafe(const char *why) {
    Lines mask{}, data{};
    std::string list;
    for (const auto &[line, oc] : cfg_.outputs) {
        if (!oc.safe || oc.retain) continue;
        SetLine(mask, line, true);
        SetLine(data, line, *oc.safe != 0);
        list += (list.empty() ? "" : ", ") + std::to_string(line) + "=" + std::to_string(*oc.safe);
    }
    // Marked done before writing, so a module with no safe lines counts as handled; a failed write
    // clears the mark so the loop tries again.
    safeApplied_ = true;
    if (list.empty()) return;
    const WriteResult r = DoWrite(mask, data);
    if (r.ok())
        Log(Level::Notice, std::string(why) + ": outputs to their safe values (" + list + ")", {{"module", cfg_.name}});
    else
        Log(Level::Error, std::string(why) + ": outputs NOT at their safe values (" + list + "): " + r.message,
            {{"module", cfg_.name}});
    if (!r.ok()) safeApplied_ = false;
}

// ------------------------------------------------------------------ Fleet

Fleet::Fleet() {
    // Sequence numbers start at the start time in microseconds: a restarted
    // gateway never hands out a number again (it jumps instead, a gap).
    seqBase_ = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Stops without writing safe values and waits at most 5 s for the threads.
Fleet::~Fleet() { StopAll(false, Millis(5000)); }

// The pointer is stored, not owned, and there is no way to remove it here.
void Fleet::AddListener(ModuleListener *l) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.push_back(l);
}

// Listeners are called on the calling module's thread, outside mu_, so they may call Find,
// Snapshot and the other locked methods without deadlock.
void Fleet::Notify(const std::function<void(ModuleListener &)> &f) {
    std::vector<ModuleListener *> ls;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ls = listeners_;
    }
    for (auto *l : ls) f(*l);
}

// A counter created here lives as long as the fleet, so a module removed and later re-added
// continues its numbering instead of restarting.
std::shared_ptr<std::atomic<uint64_t>> Fleet::SeqOf(const std::string &name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto &s = seqs_[name];
    if (!s) s = std::make_shared<std::atomic<uint64_t>>(seqBase_);
    return s;
}

// Called by each module thread as its last step; wakes StopAll.
void Fleet::Retired() {
    std::lock_guard<std::mutex> lock(runMu_);
    --running_;
    runCv_.notify_all();
}

// Modules are matched by name: absent from the list means removed, SameAs false means changed
// (stopped and rebuilt), and the rest are kept running untouched.
Fleet::Changes Fleet::Apply(const std::vector<ModuleConfig> &modules) {
    Changes ch;
    std::vector<std::shared_ptr<Module>> start, stop;
    std::vector<ModuleSnapshot> gone;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::map<std::string, const ModuleConfig *> wanted;
        for (const auto &m : modules) wanted[m.name] = &m;
        for (auto it = modules_.begin(); it != modules_.end();) {
            auto w = wanted.find(it->first);
            if (w == wanted.end()) {
                ch.removed.push_back(it->first);
                stop.push_back(it->second);
                it = modules_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &m : modules) {
            auto it = modules_.find(m.name);
            if (it == modules_.end()) {
                ch.added.push_back(m.name);
            } else if (!it->second->Config().SameAs(m)) {
                ch.changed.push_back(m.name);
                stop.push_back(it->second);
                modules_.erase(it);
            } else {
                ch.kept.push_back(m.name);
                continue;
            }
        }
    }
    // Stop does not wait, so the snapshot may be taken while the thread is still running.
    for (auto &m : stop) {
        m->Stop(false);
        gone.push_back(m->Snapshot());
    }
    // OnOffline with code 0 goes to listeners only for removed modules; a changed one is replaced
    // under the same name.
    for (const auto &s : gone)
        if (std::find(ch.removed.begin(), ch.removed.end(), s.name) != ch.removed.end())
            Notify([&](ModuleListener &l) { l.OnOffline(s, 0); });
    // A changed module's old thread may still be closing its handle; the
    // new one connects meanwhile, which the module allows.
    for (const auto &m : modules) {
        // Only added and changed names get a new module; kept ones keep their thread and state.
        if (std::find(ch.added.begin(), ch.added.end(), m.name) == ch.added.end() &&
            std::find(ch.changed.begin(), ch.changed.end(), m.name) == ch.changed.end())
            continue;
        auto mod = std::make_shared<Module>(*this, m);
        {
            std::lock_guard<std::mutex> lock(mu_);
            modules_[m.name] = mod;
        }
        start.push_back(mod);
    }
    // Threads start after the map is updated and outside the lock, so a new thread can already
    // find itself through Find.
    for (auto &m : start) m->Start();
    return ch;
}

// Emptying the map first makes later Find calls fail, so new commands are refused as
// NO_SUCH_MODULE while the threads wind down.
void Fleet::StopAll(bool safe, Millis wait) {
    std::map<std::string, std::shared_ptr<Module>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        all.swap(modules_);
    }
    for (auto &[name, m] : all) m->Stop(safe);
    std::unique_lock<std::mutex> lock(runMu_);
    // running_ also counts threads that Apply stopped earlier and that have not finished yet.
    if (!runCv_.wait_for(lock, wait, [&] { return running_ == 0; }))
        Log(Level::Warning, std::to_string(running_) + " module(s) still busy (connecting?) at exit");
}

void Fleet::SetSafeMode(bool on) {
    // Only a real change wakes the modules; setting the same value again does nothing.
    if (safeMode_.exchange(on) == on) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &[name, m] : modules_) m->Wake();
}

std::shared_ptr<Module> Fleet::Find(const std::string &name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = modules_.find(name);
    return it == modules_.end() ? nullptr : it->second;
}

std::vector<std::string> Fleet::Names() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> n;
    for (const auto &[name, m] : modules_) n.push_back(name);
    return n;
}

std::optional<ModuleSnapshot> Fleet::Snapshot(const std::string &name) const {
    auto m = Find(name);
    if (!m) return std::nullopt;
    return m->Snapshot();
}

// The module list is copied under the fleet lock and each snapshot taken outside it, so mu_ and a
// module's lock are never held together.
std::vector<ModuleSnapshot> Fleet::Snapshots() const {
    std::vector<std::shared_ptr<Module>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto &[name, m] : modules_) all.push_back(m);
    }
    std::vector<ModuleSnapshot> out;
    out.reserve(all.size());
    for (auto &m : all) out.push_back(m->Snapshot());
    return out;
}

std::optional<ModuleConfig> Fleet::ConfigOf(const std::string &name) const {
    auto m = Find(name);
    if (!m) return std::nullopt;
    return m->Config();
}

namespace {

// A command for a name this gateway does not serve (another shard's, or a
// module removed by a reload).
void RefuseUnknown(const std::string &name, const Fleet::WriteDone &done) {
    // The refusal has code 0 and only the refusal text set.
    WriteResult r;
    r.refusal = "NO_SUCH_MODULE";
    r.message = "no module named '" + name + "' here";
    if (done) done(r);
}

}  // namespace

void Fleet::Write(const std::string &name, const Lines &mask, const Lines &data, WriteDone done) {
    auto m = Find(name);
    if (!m) return RefuseUnknown(name, done);
    // The module may still go offline before the job runs; the thread then answers with OFFLINE
    // itself.
    if (!m->Snapshot().online) {
        // Answered now rather than after the module's next connect attempt.
        WriteResult r;
        r.code = VKR_ERROR_NOT_CONNECTED;
        r.refusal = "OFFLINE";
        r.message = name + " is offline";
        if (done) done(r);
        return;
    }
    Module::Job j{Module::Job::Write, mask, data, 0, std::move(done)};
    m->Submit(std::move(j));
}

WriteResult Fleet::WriteWait(const std::string &name, const Lines &mask, const Lines &data) {
    // Blocks the caller until the module thread, or a refusal path, calls the callback with the
    // result.
    auto p = std::make_shared<std::promise<WriteResult>>();
    auto f = p->get_future();
    Write(name, mask, data, [p](const WriteResult &r) { p->set_value(r); });
    return f.get();
}

// No offline check here: an offline module refuses the job from its own thread.
void Fleet::Configure(const std::string &name, const Lines &directions, uint8_t latchEnable, WriteDone done) {
    auto m = Find(name);
    if (!m) return RefuseUnknown(name, done);
    Module::Job j{Module::Job::Configure, directions, {}, latchEnable, std::move(done)};
    m->Submit(std::move(j));
}

}  // namespace velkor::gateway
