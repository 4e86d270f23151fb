// velkor_stress: the library under load against a velkor-sim process, as a
// busy application uses it. A few dozen handles on eight modules, each sick
// in its own way (healthy, late, failing, silent, hanging up, stale,
// garbled, cut into pieces), run every command with valid arguments; some
// handles are reconnected over and over; some are disconnected by another
// thread while a call waits on them, some while several calls wait on them;
// the process forks while a handle is in use. Checked throughout: every
// result is one the README's table lists for its function (and the one a
// module's fault dictates), no count passes its capacity, and no call
// outlives its time-out by more than the slack. Checked at the end: the process holds
// no more threads, descriptors or memory than before the soak.
//
//   velkor_stress --sim PATH [--seconds N] [--handles N] [--bind 127.x.y.z]
//
// Prints a summary; exits 0 when every check held, 1 otherwise, 2 when the
// simulator could not be started.
#include <CLI/CLI.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velkor.h"

namespace {

using Clock = std::chrono::steady_clock;
using Codes = std::set<uint32_t>;

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// ---------------------------------------------------------------- the README's table

// Results each function may return (README, "Functions").
const Codes kReadCodes = {0, 6, 2250, 24, 998, 1460, 30, 58, 13};
const Codes kWriteCodes = {0, 6, 2250, 24, 998, 1460, 30, 58, 13};
const Codes kWrite1Codes = {0, 6, 2250, 1413, 1460, 30, 58, 13};
const Codes kMaskedCodes = {0, 6, 2250, 998, 24, 1460, 30, 58, 13};
const Codes kAddressCodes = {0, 6, 2250, 998, 487, 1460, 30, 58, 13};
const Codes kRawCodes = {0, 6, 2250, 24, 998, 1460, 30};
const Codes kUploadCodes = {0, 6, 2250, 2, 5, 8, 13, 1460, 30, 58};
const Codes kTimeoutCodes = {0, 6, 2250, 24};

// ---------------------------------------------------------------- the modules

struct Module {
    const char *fault;  // velkor-sim --fault, empty for none
    const char *name;
    int timeoutMs;      // short where the module makes calls wait, long where it answers
    // What a command that exchanges must give on this module (empty: any
    // code its function may return).
    Codes judged;  // commands that judge the status word
    Codes raw;     // VKR_DEB_StrToStr
};

const Module kModules[] = {
    {"", "healthy", 2000, {0}, {0}},
    {"delay:ms=300,module=1", "late", 150, {}, {}},
    {"error:code=77,module=2", "failing", 2000, {58}, {0}},
    {"silent:module=3", "silent", 150, {1460}, {1460}},
    {"close:after=5,module=4", "hanging up", 150, {}, {}},
    {"stale:module=5", "stale", 150, {}, {}},
    {"garbage:module=6", "garbled", 2000, {13}, {0}},
    {"split:size=1,pause=1,module=7", "cut into pieces", 150, {}, {}},
};
constexpr int kModuleCount = sizeof kModules / sizeof kModules[0];

// ---------------------------------------------------------------- findings

class Findings {
public:
    void Fail(const std::string &what) {
        std::lock_guard<std::mutex> lock(mu_);
        if (++failures_ <= 20) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    }
    void Count(const std::string &fn, uint32_t code) {
        std::lock_guard<std::mutex> lock(mu_);
        ++results_[fn][code];
        ++calls_;
    }
    void Overrun(long ms) {
        long cur = worstOverrun_.load();
        while (ms > cur && !worstOverrun_.compare_exchange_weak(cur, ms)) {
        }
    }
    void DisconnectTime(long ms) {
        long cur = worstDisconnect_.load();
        while (ms > cur && !worstDisconnect_.compare_exchange_weak(cur, ms)) {
        }
    }
    int Failures() const { return failures_; }
    void Print() const {
        std::printf("calls: %ld\n", calls_);
        for (const auto &fn : results_) {
            std::printf("  %-26s", fn.first.c_str());
            for (const auto &c : fn.second) std::printf(" %u:%ld", c.first, c.second);
            std::printf("\n");
        }
        std::printf("worst overrun of a time-out: %ld ms\n", worstOverrun_.load());
        std::printf("worst VKR_Disconnect racing a call: %ld ms\n", worstDisconnect_.load());
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, std::map<uint32_t, long>> results_;
    long calls_ = 0;
    int failures_ = 0;
    std::atomic<long> worstOverrun_{0};
    std::atomic<long> worstDisconnect_{0};
};

Findings g_findings;
const long kSlackMs = 1000;  // a loaded machine's scheduling, not the library's
std::string g_hexFile;

void Check(const char *fn, uint32_t code, const Codes &allowed, const Codes &dictated, const char *module) {
    g_findings.Count(fn, code);
    if (!allowed.count(code)) g_findings.Fail(std::string(fn) + " gave " + std::to_string(code) + ", not in its table");
    else if (!dictated.empty() && !dictated.count(code) && code != 2250 && code != 6)
        g_findings.Fail(std::string(fn) + " on the " + module + " module gave " + std::to_string(code));
}

// ---------------------------------------------------------------- one command

// Runs a random command on h and checks it; returns its result.
uint32_t RandomCommand(VKR_HANDLE h, const Module &m, std::mt19937 &rng) {
    uint8_t buf[64];
    int32_t n = 16;
    int32_t cap = n;  // reads: the capacity; writes: the module's count is one byte
    uint32_t rc = 0;
    int multiplier = 1;
    const char *fn = "";
    Codes allowed, dictated = m.judged;
    const auto t0 = Clock::now();
    switch (rng() % 12) {
    case 0: fn = "VKR_GetStatus"; rc = VKR_GetStatus(h, &n, buf); allowed = kReadCodes; break;
    case 1: fn = "VKR_DIO_ReadAll"; rc = VKR_DIO_ReadAll(h, &n, buf); allowed = kReadCodes; break;
    case 2:
        fn = "VKR_CSA_ReadAllWithLatch";
        rc = VKR_CSA_ReadAllWithLatch(h, &n, buf, rng() & 0xFF);
        allowed = kReadCodes;
        break;
    case 3:
        fn = "VKR_DIO_WriteAll";
        cap = 255;
        n = 6;
        std::memset(buf, 0x55, 6);
        rc = VKR_DIO_WriteAll(h, &n, buf);
        allowed = kWriteCodes;
        break;
    case 4:
        fn = "VKR_DIO_Configure";
        cap = 255;
        n = 6;
        std::memset(buf, 0, 8);
        rc = VKR_DIO_Configure(h, &n, buf, buf);
        allowed = kWriteCodes;
        break;
    case 5: fn = "VKR_DIO_Write1"; rc = VKR_DIO_Write1(h, rng() % 48, rng() & 1); allowed = kWrite1Codes; break;
    case 6: {
        fn = "VKR_DIO_WriteMasked";
        cap = 255;
        int32_t d = 6;
        n = 6;
        std::memset(buf, 0xF0, 12);
        rc = VKR_DIO_WriteMasked(h, &n, buf, &d, buf + 6);
        allowed = kMaskedCodes;
        if (n != d) g_findings.Fail("VKR_DIO_WriteMasked left two different counts");
        break;
    }
    case 7: {
        fn = "VKR_DEB_StrToStr";
        const int32_t in = 4;
        rc = VKR_DEB_StrToStr(h, &in, reinterpret_cast<const uint8_t *>("RSta"), &n, buf);
        allowed = kRawCodes;
        dictated = m.raw;
        break;
    }
    case 8: fn = "VKR_ChangeGateway"; rc = VKR_ChangeGateway(h, "192.168.1.1"); allowed = kAddressCodes; break;
    case 9:
        fn = "VKR_ChangeNetworking";
        rc = VKR_ChangeNetworking(h, "192.168.1.100", "255.255.255.0", "192.168.1.1");
        allowed = kAddressCodes;
        break;
    case 10:
        fn = "VKR_UploadFirmwareFile";
        multiplier = 2;
        rc = VKR_UploadFirmwareFile(h, g_hexFile.c_str());
        allowed = kUploadCodes;
        if (dictated == Codes{0}) dictated = {0, 58};  // the module may refuse the image
        break;
    default: fn = "VKR_SetTimeout"; rc = VKR_SetTimeout(h, m.timeoutMs); allowed = kTimeoutCodes; dictated = {0}; break;
    }
    const long ms = MsSince(t0);
    g_findings.Overrun(ms - m.timeoutMs * multiplier);
    if (ms > m.timeoutMs * multiplier + kSlackMs)
        g_findings.Fail(std::string(fn) + " took " + std::to_string(ms) + " ms");
    if (n < 0 || n > cap) g_findings.Fail(std::string(fn) + " left a count of " + std::to_string(n));
    Check(fn, rc, allowed, dictated, m.name);
    return rc;
}

VKR_HANDLE Open(const std::string &ip, int module) {
    VKR_HANDLE h = VKR_Connect(ip.c_str(), static_cast<uint32_t>(module));
    if (!h) {
        g_findings.Fail("VKR_Connect to module " + std::to_string(module) + " failed with " +
                        std::to_string(VKR_GetLastError()));
        return nullptr;
    }
    if (VKR_SetTimeout(h, kModules[module].timeoutMs) != 0) g_findings.Fail("VKR_SetTimeout refused a fresh handle");
    return h;
}

void Close(VKR_HANDLE h) {
    if (h && VKR_Disconnect(h) != 0) g_findings.Fail("VKR_Disconnect refused a live handle");
}

// ---------------------------------------------------------------- the workers

// A handle of its own on one module; reconnected when the module hung up
// and every so often anyway.
void Worker(const std::string &ip, int module, unsigned seed, Clock::time_point end) {
    std::mt19937 rng(seed);
    VKR_HANDLE h = Open(ip, module);
    long calls = 0;
    while (h && Clock::now() < end) {
        const uint32_t rc = RandomCommand(h, kModules[module], rng);
        if (rc == 2250 || ++calls % 200 == 0) {
            Close(h);
            h = Open(ip, module);
        }
    }
    Close(h);
}

// One thread polls a handle while another disconnects it at a random moment
// and hands over a new one: the stop button of an application.
void StopButton(const std::string &ip, int module, unsigned seed, Clock::time_point end) {
    std::mt19937 rng(seed);
    const Module &m = kModules[module];
    // Before the disconnect the healthy module's polls succeed; a silent
    // module's end with the disconnect, and so does any poll on either.
    const Codes dictated = module == 0 ? Codes{0} : Codes{};
    while (Clock::now() < end) {
        VKR_HANDLE h = Open(ip, module);
        if (!h) return;
        if (VKR_SetTimeout(h, 10000) != 0) g_findings.Fail("VKR_SetTimeout refused a fresh handle");
        std::atomic<bool> stopped{false};
        std::thread poller([&] {
            while (!stopped) {
                int32_t n = 8;
                uint8_t buf[8];
                const uint32_t rc = VKR_DIO_ReadAll(h, &n, buf);
                Check("VKR_DIO_ReadAll (stop button)", rc, kReadCodes, dictated, m.name);
                if (rc != 0 && rc != 58 && rc != 13) return;  // ended by the disconnect
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
        const auto t0 = Clock::now();
        stopped = true;
        if (VKR_Disconnect(h) != 0) g_findings.Fail("VKR_Disconnect refused a live handle under a waiting call");
        const long ms = MsSince(t0);
        g_findings.DisconnectTime(ms);
        if (ms > kSlackMs) g_findings.Fail("VKR_Disconnect under a waiting call took " + std::to_string(ms) + " ms");
        poller.join();
    }
}

// Several threads wait on one handle to the silent module (sharing a
// handle is misuse, but the stop button must stop them all): one disconnect
// ends every call at once.
void StopSeveral(const std::string &ip, unsigned seed, Clock::time_point end) {
    std::mt19937 rng(seed);
    const int silent = 3;
    while (Clock::now() < end) {
        VKR_HANDLE h = Open(ip, silent);
        if (!h) return;
        if (VKR_SetTimeout(h, 10000) != 0) g_findings.Fail("VKR_SetTimeout refused a fresh handle");
        std::vector<std::thread> waiters;
        const int n = 2 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i)
            waiters.emplace_back([h] {
                int32_t size = 8;
                uint8_t buf[8];
                // 6: the call began after the disconnect had.
                Check("VKR_DIO_ReadAll (several waiters)", VKR_DIO_ReadAll(h, &size, buf), {6, 2250}, {}, "silent");
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
        const auto t0 = Clock::now();
        if (VKR_Disconnect(h) != 0) g_findings.Fail("VKR_Disconnect refused a handle with several waiting calls");
        const long ms = MsSince(t0);
        g_findings.DisconnectTime(ms);
        if (ms > kSlackMs)
            g_findings.Fail("VKR_Disconnect under " + std::to_string(n) + " waiting calls took " + std::to_string(ms) +
                            " ms");
        for (std::thread &t : waiters) t.join();
        if (MsSince(t0) > kSlackMs) g_findings.Fail("a waiting call outlived VKR_Disconnect by more than the slack");
    }
}

// The process forks while a thread polls a handle to the healthy module: in
// the child every call on the inherited handle gives 2250 at once and its
// VKR_Disconnect gives 0, a handle of the child's own works, and the
// parent's polls carry on unharmed.
void ForkWhilePolling(const std::string &ip, unsigned seed, Clock::time_point end) {
    std::mt19937 rng(seed);
    const int healthy = 0;
    VKR_HANDLE h = Open(ip, healthy);
    if (!h) return;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            int32_t size = 8;
            uint8_t buf[8];
            const uint32_t rc = VKR_DIO_ReadAll(h, &size, buf);
            Check("VKR_DIO_ReadAll (parent of a fork)", rc, kReadCodes, {0}, "healthy");
            if (rc != 0) return;
        }
    });
    while (Clock::now() < end) {
        // Now and then: a fork copies the whole process, and every thread
        // that maps or unmaps memory meanwhile (a worker ending) waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 500));
        const pid_t pid = fork();
        if (pid < 0) {
            g_findings.Fail("fork failed");
            break;
        }
        if (pid == 0) {
            alarm(30);  // a call that hangs ends the child, and the parent sees it
            int32_t size = 8;
            uint8_t buf[8];
            int failed = 0;
            if (VKR_DIO_ReadAll(h, &size, buf) != 2250) failed |= 1;
            if (VKR_Disconnect(h) != 0) failed |= 2;
            VKR_HANDLE own = VKR_Connect(ip.c_str(), healthy);
            size = 8;
            if (!own || VKR_DIO_ReadAll(own, &size, buf) != 0 || VKR_Disconnect(own) != 0) failed |= 4;
            _exit(failed);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        g_findings.Count("fork child", WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 1000u);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            g_findings.Fail("a forked child's calls failed: status " + std::to_string(status));
    }
    stop = true;
    poller.join();
    Close(h);
}

// ---------------------------------------------------------------- the process

struct Usage {
    long threads = 0, fds = 0, rssKib = 0;
};

long CountEntries(const char *dir) {
    long n = 0;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

Usage Measure() {
    malloc_trim(0);
    Usage u;
    u.threads = CountEntries("/proc/self/task");
    u.fds = CountEntries("/proc/self/fd");
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        long pages = 0, resident = 0;
        if (std::fscanf(f, "%ld %ld", &pages, &resident) == 2) u.rssKib = resident * (sysconf(_SC_PAGESIZE) / 1024);
        std::fclose(f);
    }
    return u;
}

// velkor-sim on ip, every module's fault in force; its pid, or -1.
pid_t StartSim(const std::string &sim, const std::string &ip) {
    std::vector<std::string> args = {sim, "--bind", ip, "--ports", "0-" + std::to_string(kModuleCount - 1),
                                     "--no-stdin"};
    for (const Module &m : kModules)
        if (*m.fault) {
            args.push_back("--fault");
            args.push_back(m.fault);
        }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The simulator goes with this program, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    const auto t0 = Clock::now();
    while (seen.find("listening on") == std::string::npos && MsSince(t0) < 30000) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (seen.find("listening on") == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::fprintf(stderr, "velkor-sim did not start: %s\n", seen.c_str());
        return -1;
    }
    return pid;
}

// One round of everything for `seconds`.
void Round(const std::string &ip, int handles, double seconds, unsigned seed) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::thread> threads;
    for (int i = 0; i < handles; ++i) threads.emplace_back(Worker, ip, i % kModuleCount, seed + i, end);
    // Stop buttons on the silent module (the call waits) and the healthy one
    // (the calls follow each other as fast as the module answers).
    for (int i = 0; i < 4; ++i) threads.emplace_back(StopButton, ip, i % 2 == 0 ? 3 : 0, seed + 1000 + i, end);
    threads.emplace_back(StopSeveral, ip, seed + 2000, end);
    threads.emplace_back(ForkWhilePolling, ip, seed + 3000, end);
    for (std::thread &t : threads) t.join();
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Velkor stress: churn and a mixed-fault soak against velkor-sim"};
    std::string sim, ip;
    double seconds = 20;
    int handles = 32;
    app.add_option("--sim", sim, "path of velkor-sim")->required()->check(CLI::ExistingFile);
    app.add_option("--seconds", seconds, "length of the soak")->check(CLI::Range(1.0, 86400.0));
    app.add_option("--handles", handles, "handles in the soak")->check(CLI::Range(1, 1000));
    app.add_option("--bind", ip, "loopback address for the simulator (default: a random 127.x.y.z)");
    CLI11_PARSE(app, argc, argv);
    if (ip.empty()) {
        std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
        ip = "127." + std::to_string(rng() % 250 + 1) + "." + std::to_string(rng() % 250 + 1) + "." +
             std::to_string(rng() % 250 + 1);
    }

    char hexPath[] = "/tmp/velkor-stress-XXXXXX";
    const int fd = mkstemp(hexPath);
    if (fd < 0) return 2;
    const char hex[] = ":020000040000FA\r\n:0100000055AA\r\n:00000001FF\r\n";
    if (write(fd, hex, sizeof hex - 1) != static_cast<ssize_t>(sizeof hex - 1)) return 2;
    close(fd);
    g_hexFile = hexPath;

    const pid_t simPid = StartSim(sim, ip);
    if (simPid < 0) return 2;
    std::printf("velkor-sim on %s, %d handles on %d modules, %.0f s\n", ip.c_str(), handles, kModuleCount, seconds);

    // A short round first, so that what a thread leaves in the allocator
    // for good is in the baseline.
    Round(ip, handles, seconds / 5 < 2 ? seconds / 5 : 2, 1);
    const Usage before = Measure();
    Round(ip, handles, seconds, 100);
    // A joined thread may stay listed for a moment.
    Usage after = Measure();
    for (int i = 0; i < 100 && (after.threads > before.threads || after.fds > before.fds); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        after = Measure();
    }

    kill(simPid, SIGTERM);
    waitpid(simPid, nullptr, 0);
    unlink(hexPath);

    g_findings.Print();
    std::printf("threads %ld -> %ld, descriptors %ld -> %ld, resident %ld KiB -> %ld KiB\n", before.threads,
                after.threads, before.fds, after.fds, before.rssKib, after.rssKib);
    if (after.threads > before.threads) g_findings.Fail("threads left behind");
    if (after.fds > before.fds) g_findings.Fail("descriptors left behind");
    if (after.rssKib > before.rssKib + 16 * 1024) g_findings.Fail("memory not back to its starting level");
    std::printf("%s\n", g_findings.Failures() == 0 ? "PASS" : "FAIL");
    return g_findings.Failures() == 0 ? 0 : 1;
}
