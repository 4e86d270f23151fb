// velkor_perf: the library set side by side with what an application could
// use instead, on one machine in one run.
//
//   serve    a module process: the library's protocol on <addr>:51936 and a
//            libmodbus TCP server (48 discrete inputs) on <addr>:15020, one
//            thread per connection, optionally pinned to one CPU.
//   loop     n commands of one contender and nothing else; run under strace
//            and callgrind by scripts/bench, twice with different n, so that
//            the difference counts one command and leaves setup out.
//   compare  the timed figures as JSON: latency and CPU time per command
//            (caller and module on one CPU, and unpinned), the curves against
//            the number of handles, 64 handles against velkor-sim,
//            connect+disconnect, and the firmware upload end to end. The
//            contenders take turns in short blocks so that machine drift hits
//            them alike.
//   memory   resident and virtual memory per open handle at 1,000 handles,
//            and what is left after they are all closed.
//   seccomp  commands under a filter that refuses process_vm_readv/writev.
//
// Contenders: the library (VKR_DIO_ReadAll, a 48-input read), a bare blocking
// socket doing the same exchange on the caller's thread, and libmodbus
// reading 48 discrete inputs (modbus_read_input_bits).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "hex_file.h"
#include "velkor.h"

// The library's upload message builder, compiled into this program under a
// namespace of its own (bench/CMakeLists.txt).
namespace velkor_perf_vkr {
uint32_t BuildUploadMessage(std::string_view file, std::string &message);
}

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr unsigned char kReadRequest[] = {4, 'R', 'A', 'D', 'I'};
constexpr unsigned char kReadReply[] = {11, 'R', '_', 'O', 'K', 6, 0x5A, 0xA5, 0x0F, 0xF0, 0x33, 0xCC};
constexpr unsigned char kWriteOk[] = {4, 'W', '_', 'O', 'K'};
constexpr uint16_t kModbusPort = 15020;
constexpr int kModbusInputs = 48;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

void RaiseFileLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Pins the calling thread (and the threads it creates later) to one CPU;
// -1 allows every CPU of the process's original mask.
cpu_set_t g_allCpus;
void PinTo(int cpu) {
    if (cpu < 0) {
        pthread_setaffinity_np(pthread_self(), sizeof g_allCpus, &g_allCpus);
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

bool SendAll(int fd, const void *p, std::size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        c += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

sockaddr_in Address(const std::string &ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr(ip.c_str());
    return sa;
}

int ConnectTcp(const std::string &ip, uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return -1;
    sockaddr_in sa = Address(ip, port);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Runs fn on a detached thread with a small stack: the module process may
// hold a thousand connections.
void Detach(std::function<void()> fn) {
    auto *heap = new std::function<void()>(std::move(fn));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(
            &t, &attr,
            [](void *p) -> void * {
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()> *>(p));
                (*f)();
                return nullptr;
            },
            heap) != 0)
        delete heap;
    pthread_attr_destroy(&attr);
}

// ---- the module process ---------------------------------------------------

// Answers "RADI" with six input bytes and an upload message ("Upld",
// "UDat"..., "UFin") with one "W_OK" once its last frame has arrived; any
// other request gets "W_OK" too. Reads everything it is sent.
void ServeVelkorConnection(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<unsigned char> buf(256 * 1024);
    std::size_t have = 0;
    std::string out;
    for (;;) {
        ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t pos = 0;
        out.clear();
        while (pos < have) {
            const std::size_t len = buf[pos];
            if (have - pos < 1 + len) break;
            const unsigned char *c = &buf[pos + 1];
            if (len >= 4 && std::memcmp(c, "RADI", 4) == 0)
                out.append(reinterpret_cast<const char *>(kReadReply), sizeof kReadReply);
            else if (len >= 4 && (std::memcmp(c, "Upld", 4) == 0 || std::memcmp(c, "UDat", 4) == 0))
                ;  // part of an upload: answered at "UFin"
            else if (len > 0)
                out.append(reinterpret_cast<const char *>(kWriteOk), sizeof kWriteOk);
            pos += 1 + len;
        }
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
        if (!out.empty() && !SendAll(fd, out.data(), out.size())) break;
    }
    close(fd);
}

void ServeModbusConnection(int fd, modbus_mapping_t *map) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", kModbusPort);
    if (!ctx) {
        close(fd);
        return;
    }
    modbus_set_socket(ctx, fd);
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        int rc = modbus_receive(ctx, query);
        if (rc > 0) modbus_reply(ctx, query, rc, map);
        else if (rc < 0) break;
    }
    modbus_free(ctx);
    close(fd);
}

int ListenOn(const std::string &ip, uint16_t port) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = Address(ip, port);
    if (bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 4096) != 0) {
        std::perror(("velkor_perf serve: " + ip).c_str());
        std::exit(2);
    }
    return l;
}

int Serve(const std::string &ip, int cpu) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    PinTo(cpu);
    modbus_mapping_t *map = modbus_mapping_new(0, kModbusInputs, 0, 0);
    for (int i = 0; i < kModbusInputs; ++i) map->tab_input_bits[i] = static_cast<uint8_t>((i * 7) % 3 == 0);
    const int velkor = ListenOn(ip, VKR_BASE_PORT);
    const int modbus = ListenOn(ip, kModbusPort);
    auto acceptLoop = [](int l, std::function<void(int)> serve) {
        for (;;) {
            int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
                return;
            }
            Detach([serve, fd] { serve(fd); });
        }
    };
    Detach([=] { acceptLoop(velkor, ServeVelkorConnection); });
    Detach([=] { acceptLoop(modbus, [map](int fd) { ServeModbusConnection(fd, map); }); });
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    _exit(0);
}

// A module process started by this program: the same binary in serve mode
// (or velkor-sim), stopped with SIGTERM.
class ModuleProcess {
public:
    ModuleProcess(const std::vector<std::string> &argv, int cpu, bool waitReady) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            if (cpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        // Either "ready" from serve or velkor-sim's listening line: the first
        // line means the ports are bound.
        char c;
        std::string line;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        if (line.empty() && waitReady) throw std::runtime_error("module process did not start: " + argv[0]);
    }
    ~ModuleProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

// ---- the contenders -------------------------------------------------------

// kLibHeap: the library with the caller's buffer and count on the heap (as
// Python's and Visual Basic's arrays are), kLib with them on its stack.
enum Kind { kLib, kBare, kModbus, kLibHeap, kFloor };
const char *Name(Kind k) {
    return k == kLib ? "library" : k == kBare ? "bare" : k == kModbus ? "libmodbus" : k == kFloor ? "reader_floor" : "library_heap";
}

// A bare socket with a receiving thread of its own that hands each block to
// the caller through a futex, and nothing else: what any library that
// receives on a thread per connection (as this one does) costs at least.
class ReaderFloor {
public:
    explicit ReaderFloor(int s) : s_(s), t_([this] { Run(); }) {}
    ~ReaderFloor() {
        shutdown(s_, SHUT_RDWR);
        t_.join();
        close(s_);
    }
    bool Command() {
        if (!SendAll(s_, kReadRequest, sizeof kReadRequest)) return false;
        for (;;) {
            {
                std::lock_guard<std::mutex> l(m_);
                if (in_.size() >= sizeof kReadReply) {
                    const bool ok = in_[1] == 'R';
                    in_.erase(0, sizeof kReadReply);
                    return ok;
                }
                if (ended_) return false;
            }
            waiting_.store(1);
            if (ready_.load() == 0) Futex(FUTEX_WAIT_PRIVATE, 0);
            waiting_.store(0);
            ready_.store(0);
        }
    }

private:
    void Run() {
        char block[4096];
        for (;;) {
            const ssize_t n = recv(s_, block, sizeof block, 0);
            {
                std::lock_guard<std::mutex> l(m_);
                if (n > 0) in_.append(block, static_cast<std::size_t>(n));
                else ended_ = true;
            }
            ready_.store(1);
            if (waiting_.load()) Futex(FUTEX_WAKE_PRIVATE, 1);
            if (n <= 0) return;
        }
    }
    void Futex(int op, int value) { syscall(SYS_futex, reinterpret_cast<int *>(&ready_), op, value, nullptr, nullptr, 0); }
    int s_;
    std::mutex m_;
    std::string in_;
    bool ended_ = false;
    std::atomic<int> ready_{0}, waiting_{0};
    std::thread t_;
};

struct Endpoint {
    std::string ip;
    bool modbus = true;  // the module process serves libmodbus too
};

// One connection of each contender to one module process.
struct Client {
    VKR_HANDLE h = nullptr;
    int s = -1;
    modbus_t *mb = nullptr;
    std::unique_ptr<uint8_t[]> heapBuf;
    std::unique_ptr<int32_t> heapCount;
    std::unique_ptr<ReaderFloor> floor;

    bool Open(const Endpoint &e, const std::vector<Kind> &kinds) {
        for (Kind k : kinds) {
            if ((k == kLib || k == kLibHeap) && !h && !(h = VKR_Connect(e.ip.c_str(), 0))) return false;
            if (k == kLibHeap) {
                heapBuf.reset(new uint8_t[6]);
                heapCount.reset(new int32_t(0));
            }
            if (k == kBare && (s = ConnectTcp(e.ip, VKR_BASE_PORT)) < 0) return false;
            if (k == kFloor) {
                const int fs = ConnectTcp(e.ip, VKR_BASE_PORT);
                if (fs < 0) return false;
                floor = std::make_unique<ReaderFloor>(fs);
            }
            if (k == kModbus) {
                mb = modbus_new_tcp(e.ip.c_str(), kModbusPort);
                if (!mb || modbus_connect(mb) != 0) return false;
            }
        }
        return true;
    }
    bool Command(Kind k) {
        switch (k) {
        case kLib: {
            uint8_t buf[6];
            int32_t n = sizeof buf;
            return VKR_DIO_ReadAll(h, &n, buf) == 0 && n == 6;
        }
        case kLibHeap: {
            *heapCount = 6;
            return VKR_DIO_ReadAll(h, heapCount.get(), heapBuf.get()) == 0 && *heapCount == 6;
        }
        case kBare: {
            if (!SendAll(s, kReadRequest, sizeof kReadRequest)) return false;
            char reply[sizeof kReadReply];
            std::size_t got = 0;
            while (got < sizeof reply) {
                ssize_t n = recv(s, reply + got, sizeof reply - got, 0);
                if (n <= 0) return false;
                got += static_cast<std::size_t>(n);
            }
            return reply[1] == 'R';
        }
        case kFloor: return floor->Command();
        case kModbus: {
            uint8_t bits[kModbusInputs];
            return modbus_read_input_bits(mb, 0, kModbusInputs, bits) == kModbusInputs;
        }
        }
        return false;
    }
    void Close() {
        if (h) VKR_Disconnect(h);
        if (s >= 0) close(s);
        if (mb) {
            modbus_close(mb);
            modbus_free(mb);
        }
        floor.reset();
        h = nullptr;
        s = -1;
        mb = nullptr;
    }
};

struct Block {
    uint64_t commands = 0;
    double latency = 0;     // seconds per command, mean over the workers
    double throughput = 0;  // commands per second, all workers
    double cpu = 0;         // process CPU seconds per command (caller, library threads)
    bool ok = true;
};

// n worker threads, each holding one connection of every contender; the
// controller runs timed blocks of one contender on all of them at once.
class Pool {
public:
    Pool(int n, int cpu, const Endpoint &e, std::vector<Kind> kinds) : workers_(static_cast<std::size_t>(n)) {
        for (auto &w : workers_)
            w.t = std::thread([this, &w, cpu, e, kinds] { Work(w, cpu, e, kinds); });
        std::unique_lock<std::mutex> l(m_);
        done_.wait(l, [&] { return ready_ == workers_.size(); });
        for (auto &w : workers_) ok_ = ok_ && w.ok;
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> l(m_);
            quit_ = true;
        }
        go_.notify_all();
        for (auto &w : workers_) w.t.join();
    }
    bool ok() const { return ok_; }

    Block Run(Kind k, double seconds) {
        Block b;
        {
            std::lock_guard<std::mutex> l(m_);
            kind_ = k;
            stop_ = false;
            finished_ = 0;
            ++phase_;
        }
        const double cpu0 = CpuSeconds();
        go_.notify_all();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop_ = true;
        std::unique_lock<std::mutex> l(m_);
        done_.wait(l, [&] { return finished_ == workers_.size(); });
        const double cpu = CpuSeconds() - cpu0;
        double busy = 0;
        for (auto &w : workers_) {
            b.commands += w.count;
            busy += w.secs;
            if (w.secs > 0) b.throughput += static_cast<double>(w.count) / w.secs;
            b.ok = b.ok && w.ok;
        }
        if (b.commands > 0) {
            b.latency = busy / static_cast<double>(b.commands);
            b.cpu = cpu / static_cast<double>(b.commands);
        }
        return b;
    }

private:
    struct Worker {
        std::thread t;
        uint64_t count = 0;
        double secs = 0;
        bool ok = true;
    };

    void Work(Worker &w, int cpu, Endpoint e, std::vector<Kind> kinds) {
        PinTo(cpu);  // before connecting: the library's threads inherit it
        Client c;
        w.ok = c.Open(e, kinds);
        std::unique_lock<std::mutex> l(m_);
        ++ready_;
        done_.notify_all();
        uint64_t seen = 0;
        for (;;) {
            go_.wait(l, [&] { return quit_ || phase_ != seen; });
            if (quit_) break;
            seen = phase_;
            const Kind k = kind_;
            l.unlock();
            uint64_t count = 0;
            const auto t0 = Clock::now();
            while (w.ok && !stop_.load(std::memory_order_relaxed)) {
                if (!c.Command(k)) w.ok = false;
                else ++count;
            }
            const double secs = Seconds(Clock::now() - t0);
            l.lock();
            w.count = count;
            w.secs = secs;
            ++finished_;
            done_.notify_all();
        }
        l.unlock();
        c.Close();
    }

    std::vector<Worker> workers_;
    std::mutex m_;
    std::condition_variable go_, done_;
    std::size_t ready_ = 0, finished_ = 0;
    uint64_t phase_ = 0;
    Kind kind_ = kLib;
    std::atomic<bool> stop_{false};
    bool quit_ = false;
    bool ok_ = true;
};

struct Totals {
    uint64_t commands = 0;
    double busy = 0, cpu = 0, throughput = 0;
    int blocks = 0;
    bool ok = true;
    void Add(const Block &b) {
        commands += b.commands;
        busy += b.latency * static_cast<double>(b.commands);
        cpu += b.cpu * static_cast<double>(b.commands);
        throughput += b.throughput;
        ++blocks;
        ok = ok && b.ok;
    }
    json Json() const {
        const double n = commands ? static_cast<double>(commands) : 1;
        return {{"commands", commands},
                {"latency_us", busy / n * 1e6},
                {"cpu_us", cpu / n * 1e6},
                {"throughput", blocks ? throughput / blocks : 0},
                {"ok", ok}};
    }
};

// Rounds of one block per contender, the order turned by one each round.
json Interleave(Pool &pool, const std::vector<Kind> &kinds, int rounds, double seconds) {
    std::vector<Totals> totals(kinds.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const std::size_t j = (i + static_cast<std::size_t>(r)) % kinds.size();
            totals[j].Add(pool.Run(kinds[j], seconds));
        }
    json out;
    for (std::size_t i = 0; i < kinds.size(); ++i) out[Name(kinds[i])] = totals[i].Json();
    return out;
}

// ---- connect+disconnect, upload ---------------------------------------------

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The first VKR_Connect + VKR_Disconnect of a process, in microseconds: a
// child of fork has no parked workers, so its first connection starts its
// threads as a fresh process would.
double FirstConnectUs(const Endpoint &e) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto t0 = Clock::now();
        VKR_HANDLE h = VKR_Connect(e.ip.c_str(), 0);
        if (h) VKR_Disconnect(h);
        const double us = h ? Seconds(Clock::now() - t0) * 1e6 : -1;
        (void)!write(fds[1], &us, sizeof us);
        _exit(0);
    }
    close(fds[1]);
    double us = -1;
    if (read(fds[0], &us, sizeof us) != static_cast<ssize_t>(sizeof us)) us = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return us;
}

// Connect+disconnect set against socket+connect+close and libmodbus's
// new+connect+close+free, blocks in turn; the calling thread pinned to `cpu`
// (the library's threads inherit it) or not. The library's blocks find a
// parked pair of workers (the first connection of each block leaves one);
// the first connection of a process is timed on its own.
json ConnectDisconnect(const Endpoint &e, int rounds, int perBlock, int cpu) {
    PinTo(cpu);
    std::vector<double> lib, bare, mb, first;
    bool ok = true;
    for (int r = 0; r < rounds; ++r) {
        first.push_back(FirstConnectUs(e));
        ok = ok && first.back() > 0;
        // Each block starts once the module has taken in the last one's
        // connections, so that no block pays for another's.
        auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
        settle();
        auto t0 = Clock::now();
        for (int i = 0; i < perBlock; ++i) {
            VKR_HANDLE h = VKR_Connect(e.ip.c_str(), 0);
            ok = ok && h != nullptr;
            if (h) VKR_Disconnect(h);
        }
        auto t1 = Clock::now();
        settle();
        const auto t1b = Clock::now();
        for (int i = 0; i < perBlock; ++i) {
            int s = ConnectTcp(e.ip, VKR_BASE_PORT);
            ok = ok && s >= 0;
            if (s >= 0) close(s);
        }
        const auto t2 = Clock::now();
        settle();
        const auto t2b = Clock::now();
        for (int i = 0; i < perBlock; ++i) {
            modbus_t *m = modbus_new_tcp(e.ip.c_str(), kModbusPort);
            ok = ok && m && modbus_connect(m) == 0;
            if (m) {
                modbus_close(m);
                modbus_free(m);
            }
        }
        auto t3 = Clock::now();
        lib.push_back(Seconds(t1 - t0) / perBlock);
        bare.push_back(Seconds(t2 - t1b) / perBlock);
        mb.push_back(Seconds(t3 - t2b) / perBlock);
    }
    PinTo(-1);
    auto mean = [](const std::vector<double> &v) {
        double s = 0;
        for (double x : v) s += x;
        return v.empty() ? 0 : s / static_cast<double>(v.size());
    };
    return {{"library_us", mean(lib) * 1e6}, {"bare_us", mean(bare) * 1e6}, {"libmodbus_us", mean(mb) * 1e6},
            {"library_median_us", Median(lib) * 1e6}, {"bare_median_us", Median(bare) * 1e6},
            {"first_us", mean(first)}, {"first_median_us", Median(first)}, {"ok", ok}};
}

// The firmware upload: VKR_UploadFirmwareFile end to end (read the file,
// build the message, send it, wait for the module's one reply), set against
// a bare socket sending the same message, built beforehand, and waiting for
// the same reply. Rounds in turn after a warm-up; the medians.
json Upload(const Endpoint &e, int rounds) {
    const std::string &file = velkor::bench::HexFile();
    const std::string path = "/tmp/velkor-perf-" + std::to_string(getpid()) + ".hex";
    std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
    std::string message;
    if (velkor_perf_vkr::BuildUploadMessage(file, message) != 0) return {{"ok", false}};
    VKR_HANDLE h = VKR_Connect(e.ip.c_str(), 0);
    const int s = ConnectTcp(e.ip, VKR_BASE_PORT);
    bool ok = h != nullptr && s >= 0;
    std::vector<double> lib, bare;
    for (int r = 0; r < rounds && ok; ++r) {
        auto t0 = Clock::now();
        ok = VKR_UploadFirmwareFile(h, path.c_str()) == 0;
        auto t1 = Clock::now();
        ok = ok && SendAll(s, message.data(), message.size());
        char reply[sizeof kWriteOk];
        std::size_t got = 0;
        while (ok && got < sizeof reply) {
            ssize_t n = recv(s, reply + got, sizeof reply - got, 0);
            ok = n > 0;
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        auto t2 = Clock::now();
        if (r == 0) continue;  // warm-up
        lib.push_back(Seconds(t1 - t0));
        bare.push_back(Seconds(t2 - t1));
    }
    if (h) VKR_Disconnect(h);
    if (s >= 0) close(s);
    unlink(path.c_str());
    // Medians: a single upload is a few milliseconds, and one descheduling on
    // a busy machine would dominate a mean.
    if (lib.empty()) return {{"ok", false}};
    const double mb = static_cast<double>(file.size()) / 1e6;
    return {{"file_MB", mb},
            {"message_MB", static_cast<double>(message.size()) / 1e6},
            {"library_ms", Median(lib) * 1e3},
            {"bare_send_ms", Median(bare) * 1e3},
            {"library_MBps", mb / Median(lib)},
            {"ok", ok}};
}

// ---- memory -----------------------------------------------------------------

struct Mem {
    double rssKiB = 0, vszKiB = 0;
};
Mem ReadMem() {
    std::ifstream f("/proc/self/status");
    std::string line;
    Mem m;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::stod(line.substr(6));
        if (line.rfind("VmSize:", 0) == 0) m.vszKiB = std::stod(line.substr(7));
    }
    return m;
}

json Memory(const Endpoint &e, int handles) {
    RaiseFileLimit();
    {
        Client warm;
        bool ok = warm.Open(e, {kLib}) && warm.Command(kLib);
        warm.Close();
        if (!ok) return {{"ok", false}};
    }
    const Mem base = ReadMem();
    std::vector<Client> clients(static_cast<std::size_t>(handles));
    bool ok = true;
    for (auto &c : clients) ok = ok && c.Open(e, {kLib}) && c.Command(kLib);
    const Mem open = ReadMem();
    for (auto &c : clients) c.Close();
    const Mem after = ReadMem();
    // Where what stays resident lives: the C library's heap, or other
    // anonymous mappings (above all the thread stacks glibc caches for reuse).
    double heapKiB = 0, otherAnonKiB = 0;
    {
        std::ifstream f("/proc/self/smaps");
        std::string line, name;
        bool anon = false;
        while (std::getline(f, line)) {
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
                std::istringstream in(line);
                std::string range, perms, offset, dev, inode;
                in >> range >> perms >> offset >> dev >> inode;
                name.clear();
                in >> name;
                anon = inode == "0";
            } else if (line.rfind("Rss:", 0) == 0 && anon) {
                const double kib = std::stod(line.substr(4));
                (name == "[heap]" ? heapKiB : otherAnonKiB) += kib;
            }
        }
    }
    // The same for libmodbus connections, beside it.
    double mbRss = 0, mbVsz = 0;
    if (e.modbus) {
        const Mem mb0 = ReadMem();
        std::vector<Client> mbs(static_cast<std::size_t>(handles));
        for (auto &c : mbs) ok = ok && c.Open(e, {kModbus}) && c.Command(kModbus);
        const Mem mb1 = ReadMem();
        for (auto &c : mbs) c.Close();
        mbRss = (mb1.rssKiB - mb0.rssKiB) / handles;
        mbVsz = (mb1.vszKiB - mb0.vszKiB) / handles;
    }
    return {{"handles", handles},
            {"libmodbus_rss_per_connection_KiB", mbRss},
            {"libmodbus_vsz_per_connection_KiB", mbVsz},
            {"heap_rss_after_close_KiB", heapKiB},
            {"other_anon_rss_after_close_KiB", otherAnonKiB},
            {"rss_per_handle_KiB", (open.rssKiB - base.rssKiB) / handles},
            {"vsz_per_handle_KiB", (open.vszKiB - base.vszKiB) / handles},
            {"rss_left_after_close_KiB", after.rssKiB - base.rssKiB},
            {"vsz_left_after_close_KiB", after.vszKiB - base.vszKiB},
            {"ok", ok}};
}

// ---- seccomp ------------------------------------------------------------------

// Refuses process_vm_readv/writev as a container runtime's default policy
// may, with the given errno.
bool RefuseProcessVm(int err) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return false;
    bool ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), SCMP_SYS(process_vm_readv), 0) == 0 &&
              seccomp_rule_add(ctx, SCMP_ACT_ERRNO(err), SCMP_SYS(process_vm_writev), 0) == 0 &&
              seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

json Seccomp(const Endpoint &e, double seconds) {
    json out;
    for (int err : {0, ENOSYS, EPERM}) {
        // A child process per policy: a filter cannot be lifted again.
        int fds[2];
        if (pipe(fds) != 0) return {};
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            json r;
            r["filter_loaded"] = err == 0 || RefuseProcessVm(err);
            VKR_HANDLE h = VKR_Connect(e.ip.c_str(), 0);
            r["connect_error"] = h ? 0 : VKR_GetLastError();
            if (h) {
                uint64_t n = 0;
                bool ok = true;
                const auto t0 = Clock::now();
                while (ok && Seconds(Clock::now() - t0) < seconds) {
                    uint8_t buf[6];
                    int32_t len = sizeof buf;
                    ok = VKR_DIO_ReadAll(h, &len, buf) == 0;
                    n += ok;
                }
                r["commands_ok"] = ok;
                r["latency_us"] = n ? Seconds(Clock::now() - t0) / static_cast<double>(n) * 1e6 : 0;
                int32_t len = 6;
                r["bad_buffer_result"] = VKR_DIO_ReadAll(h, &len, reinterpret_cast<uint8_t *>(8));
                VKR_Disconnect(h);
            }
            const std::string s = r.dump();
            (void)!write(fds[1], s.data(), s.size());
            _exit(0);
        }
        close(fds[1]);
        std::string s;
        char buf[512];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        const char *name = err == 0 ? "no_filter" : err == ENOSYS ? "ENOSYS" : "EPERM";
        out[name] = s.empty() ? json{{"crashed", true}} : json::parse(s);
    }
    return out;
}

// ---- modes --------------------------------------------------------------------

int Loop(const std::string &kind, const Endpoint &e, long n) {
    if (kind == "write1") {
        VKR_HANDLE h = VKR_Connect(e.ip.c_str(), 0);
        if (!h) return 1;
        for (long i = 0; i < n; ++i)
            if (VKR_DIO_Write1(h, static_cast<int32_t>(i % 48), static_cast<uint32_t>(i & 1)) != 0) return 1;
        VKR_Disconnect(h);
        return 0;
    }
    if (kind == "upload") {
        const std::string &file = velkor::bench::HexFile();
        const std::string path = "/tmp/velkor-perf-loop-" + std::to_string(getpid()) + ".hex";
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
        VKR_HANDLE h = VKR_Connect(e.ip.c_str(), 0);
        bool ok = h != nullptr;
        for (long i = 0; i < n && ok; ++i) ok = VKR_UploadFirmwareFile(h, path.c_str()) == 0;
        if (h) VKR_Disconnect(h);
        unlink(path.c_str());
        return ok ? 0 : 1;
    }
    if (kind == "connect") {
        for (long i = 0; i < n; ++i) {
            VKR_HANDLE h = VKR_Connect(e.ip.c_str(), 0);
            if (!h) return 1;
            VKR_Disconnect(h);
        }
        return 0;
    }
    const Kind k = kind == "library" ? kLib : kind == "library-heap" ? kLibHeap : kind == "bare" ? kBare : kModbus;
    Client c;
    if (!c.Open(e, {k})) return 1;
    for (long i = 0; i < n; ++i)
        if (!c.Command(k)) return 1;
    c.Close();
    return 0;
}

struct CompareOptions {
    int cpu = -1;
    std::string sim;
    std::string net = "127.77";  // the first two parts of every address used
    double scale = 1.0;          // block lengths
    int gatewayHandles = 1024;
    std::string SimIp() const { return net + ".3.1"; }
    std::string SpreadIp() const { return net + ".1.1"; }
    std::string PinnedIp() const { return net + ".1.2"; }
};

// The CPUs every thread of this process may run on, as /proc shows them:
// how the threads were really placed during a phase.
json ThreadPlacement() {
    std::vector<std::string> lists;
    int threads = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
            std::string line;
            while (std::getline(f, line))
                if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                    std::string v = line.substr(18);
                    v.erase(0, v.find_first_not_of(" \t"));
                    ++threads;
                    if (std::find(lists.begin(), lists.end(), v) == lists.end()) lists.push_back(v);
                }
        }
        closedir(d);
    }
    return {{"threads", threads}, {"cpus", lists}};
}

// ---- many modules polled slowly, as a gateway does ----------------------------

// `handles` connections of one contender, read every `period` by `pollers`
// threads, each owning an equal share and reading its share one after the
// other at every tick. CPU time of the whole process per read and per second.
class Gateway {
public:
    Gateway(const Endpoint &e, Kind k, int handles, int pollers) : kind_(k), clients_(static_cast<std::size_t>(handles)) {
        for (auto &c : clients_) ok_ = ok_ && c.Open(e, {k}) && c.Command(k);
        for (int i = 0; i < pollers; ++i) threads_.emplace_back([this, i, pollers] { Poll(i, pollers); });
    }
    ~Gateway() {
        quit_ = true;
        for (auto &t : threads_) t.join();
        for (auto &c : clients_) c.Close();
    }
    bool ok() const { return ok_ && !failed_; }
    void SetActive(bool on) { active_ = on; }
    uint64_t Reads() const { return reads_.load(); }

private:
    void Poll(int index, int pollers) {
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const long periodNs = 100 * 1000000L;
        // Spread the pollers' ticks over the period, as independent timers are.
        next.tv_nsec += periodNs / pollers * index;
        while (!quit_) {
            next.tv_nsec += periodNs;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            if (!active_) continue;
            for (std::size_t j = static_cast<std::size_t>(index); j < clients_.size(); j += static_cast<std::size_t>(pollers)) {
                if (!clients_[j].Command(kind_)) failed_ = true;
                else reads_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    Kind kind_;
    std::vector<Client> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> quit_{false}, active_{false}, failed_{false};
    std::atomic<uint64_t> reads_{0};
    bool ok_ = true;
};

json GatewayRun(const Endpoint &e, int handles, int pollers, int rounds, double seconds) {
    RaiseFileLimit();
    json out;
    const Mem m0 = ReadMem();
    // VELKOR_PERF_GATEWAY=library, bare or reader_floor: that contender only
    // (for perf stat).
    const char *only = std::getenv("VELKOR_PERF_GATEWAY");
    auto with = [only](const char *name) { return !only || std::string(only) == name; };
    Gateway bare(e, kBare, with("bare") ? handles : 0, pollers);
    const Mem m1 = ReadMem();
    Gateway floor(e, kFloor, with("reader_floor") ? handles : 0, pollers);
    const Mem m2 = ReadMem();
    Gateway lib(e, kLib, with("library") ? handles : 0, pollers);
    const Mem m3 = ReadMem();
    if (!bare.ok() || !lib.ok() || !floor.ok()) return {{"ok", false}};
    constexpr int kContenders = 3;
    struct Sum {
        double cpu = 0, secs = 0;
        uint64_t reads = 0;
    } sum[kContenders];
    Gateway *g[kContenders] = {&lib, &bare, &floor};
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < kContenders; ++i) {
            Gateway &x = *g[(i + r) % kContenders];
            Sum &s = sum[(i + r) % kContenders];
            x.SetActive(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every poller has ticked once
            const uint64_t r0 = x.Reads();
            const double c0 = CpuSeconds();
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            s.cpu += CpuSeconds() - c0;
            s.reads += x.Reads() - r0;
            s.secs += Seconds(Clock::now() - t0);
            x.SetActive(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    const char *names[kContenders] = {"library", "bare", "reader_floor"};
    for (int i = 0; i < kContenders; ++i) {
        const double reads = sum[i].reads ? static_cast<double>(sum[i].reads) : 1;
        out[names[i]] = {{"reads", sum[i].reads},
                         {"reads_per_s", static_cast<double>(sum[i].reads) / sum[i].secs},
                         {"cpu_us_per_read", sum[i].cpu / reads * 1e6},
                         {"cores", sum[i].cpu / sum[i].secs}};
    }
    out["library"]["rss_KiB"] = m3.rssKiB - m2.rssKiB;
    out["bare"]["rss_KiB"] = m1.rssKiB - m0.rssKiB;
    out["reader_floor"]["rss_KiB"] = m2.rssKiB - m1.rssKiB;
    out["handles"] = handles;
    out["pollers"] = pollers;
    out["period_ms"] = 100;
    out["ok"] = lib.ok() && bare.ok() && floor.ok();
    out["placement"] = ThreadPlacement();
    return out;
}

// The phases, each run in a process of its own (scripts/bench starts one per
// phase), so that no phase finds threads another one left: the library
// keeps a connection's workers parked for the next, with the CPUs they had.
// A pinned phase pins the whole process, and the module process, to one CPU
// before any thread starts.
const std::vector<std::string> kPhases = {"single-pinned", "single-spread", "curve-pinned", "curve-spread",
                                          "sim64",         "connect-pinned", "connect-spread", "upload",
                                          "seccomp",       "gateway"};

json Compare(const CompareOptions &o, const std::string &self, const std::string &phase) {
    const int cpu = o.cpu >= 0 ? o.cpu : CPU_COUNT(&g_allCpus) - 1;
    const bool pinned = phase.size() > 7 && phase.compare(phase.size() - 7, 7, "-pinned") == 0;
    if (pinned) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        g_allCpus = set;  // "unpinned" within this phase means this CPU too
    }
    // Connecting hands the module work of its own (an accept, a thread per
    // connection) that a caller which never blocks, as a bare connect+close
    // does not, leaves for whoever blocks next: on a shared CPU the
    // library's blocks would pay for the other contenders' modules. The
    // module of the connect phase gets a CPU of its own; the caller and the
    // library's workers share the one CPU.
    const int ncpu = static_cast<int>(std::thread::hardware_concurrency());
    const int moduleCpu = !pinned ? -1 : phase == "connect-pinned" && ncpu > 1 ? (cpu + ncpu - 1) % ncpu : cpu;
    const std::string ip = pinned ? o.PinnedIp() : o.SpreadIp();
    const bool needsModule = phase.rfind("single", 0) == 0 || phase.rfind("curve", 0) == 0 ||
                             phase.rfind("connect", 0) == 0 || phase == "upload" || phase == "seccomp";
    std::unique_ptr<ModuleProcess> module;
    if (needsModule) {
        std::vector<std::string> argv{self, "serve", "--addr", ip};
        if (pinned) argv.insert(argv.end(), {"--cpu", std::to_string(moduleCpu)});
        module = std::make_unique<ModuleProcess>(argv, moduleCpu, true);
    }
    const Endpoint ep{ip};
    const int pin = pinned ? cpu : -1;
    const std::vector<Kind> all{kLib, kLibHeap, kBare, kModbus};
    json out;
    out["cpu_pinned"] = cpu;
    out["cpus"] = CPU_COUNT(&g_allCpus);
    auto say = [&](const char *what) { std::fprintf(stderr, "velkor_perf: %s (%s)\n", what, phase.c_str()); };
    const std::string side = pinned ? "pinned" : "spread";

    if (phase.rfind("single", 0) == 0) {
        say("one handle");
        Pool p(1, pin, ep, all);
        if (!p.ok()) throw std::runtime_error("cannot connect to the module process");
        out["single"][side] = Interleave(p, all, 15, 0.1 * o.scale);
        out["placement"][phase] = ThreadPlacement();
    } else if (phase.rfind("curve", 0) == 0) {
        say("latency and throughput against the number of handles");
        const std::vector<Kind> three{kLib, kBare, kModbus};
        for (int n : {1, 2, 4, 8, 16, 32, 64}) {
            Pool p(n, pin, ep, three);
            if (!p.ok()) throw std::runtime_error("cannot open handles for the curve");
            out["curve"][side][std::to_string(n)] = Interleave(p, three, 3, 0.12 * o.scale);
            if (n == 64) out["placement"][phase] = ThreadPlacement();
        }
    } else if (phase == "sim64") {
        if (o.sim.empty()) throw std::runtime_error("sim64 needs --sim");
        say("64 handles against velkor-sim");
        ModuleProcess sim({o.sim, "--bind", o.SimIp(), "--no-stdin"}, -1, true);
        Pool p(64, -1, Endpoint{o.SimIp(), false}, {kLib, kBare});
        if (!p.ok()) throw std::runtime_error("cannot open 64 handles to velkor-sim");
        out["sim64"] = Interleave(p, {kLib, kBare}, 6, 0.4 * o.scale);
        out["placement"][phase] = ThreadPlacement();
    } else if (phase.rfind("connect", 0) == 0) {
        say("connect+disconnect");
        out["connect"][side] = ConnectDisconnect(ep, 10, static_cast<int>(60 * o.scale), pin);
        out["placement"][phase] = ThreadPlacement();
    } else if (phase == "upload") {
        say("firmware upload");
        out["upload"] = Upload(ep, 22);
    } else if (phase == "seccomp") {
        say("seccomp");
        out["seccomp"] = Seccomp(ep, 0.3 * o.scale);
    } else if (phase == "gateway") {
        if (o.sim.empty()) throw std::runtime_error("gateway needs --sim");
        say("1,024 handles polled every 100 ms");
        ModuleProcess sim({o.sim, "--bind", o.SimIp(), "--no-stdin"}, -1, true);
        out["gateway"] = GatewayRun(Endpoint{o.SimIp(), false}, o.gatewayHandles, 32, 3, 3.0 * o.scale);
    } else {
        throw std::runtime_error("no phase " + phase);
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    sched_getaffinity(0, sizeof g_allCpus, &g_allCpus);
    signal(SIGPIPE, SIG_IGN);
    CLI::App app{"velkor_perf: the library beside a bare socket and libmodbus"};
    app.require_subcommand(1);

    std::string addr = "127.77.1.1", kind = "library", out;
    int cpu = -1, handles = 1000;
    long n = 1000;
    CompareOptions co;

    auto *serve = app.add_subcommand("serve", "run a module process");
    serve->add_option("--addr", addr, "loopback address to listen on");
    serve->add_option("--cpu", cpu, "pin to this CPU");

    auto *loop = app.add_subcommand("loop", "n commands of one contender");
    loop->add_option("--kind", kind, "library, library-heap, bare, libmodbus, write1, upload or connect")
        ->check(CLI::IsMember({"library", "library-heap", "bare", "libmodbus", "write1", "upload", "connect"}));
    loop->add_option("--addr", addr, "module process address");
    loop->add_option("-n", n, "commands");

    auto *compare = app.add_subcommand("compare", "the timed figures as JSON");
    compare->add_option("--cpu", co.cpu, "CPU for the pinned runs (default: the last)");
    compare->add_option("--sim", co.sim, "path of velkor-sim for the 64-handle run");
    compare->add_option("--scale", co.scale, "block length factor");
    compare->add_option("--net", co.net, "first two parts of the loopback addresses (default 127.77)");
    compare->add_option("-o", out, "output file");
    std::string phase;
    compare->add_option("--phase", phase, "the phase to run, in this process")->required()->check(CLI::IsMember(kPhases));
    compare->add_option("--gateway-handles", co.gatewayHandles, "handles of the gateway phase (default 1024)");

    auto *memory = app.add_subcommand("memory", "memory per handle");
    memory->add_option("--addr", addr, "module process address");
    memory->add_option("--handles", handles, "handles to open");
    memory->add_option("-o", out, "output file");

    auto *sec = app.add_subcommand("seccomp", "commands with process_vm_* refused");
    sec->add_option("--addr", addr, "module process address");

    CLI11_PARSE(app, argc, argv);
    auto emit = [&](const json &j) {
        if (out.empty()) std::cout << j.dump(2) << "\n";
        else std::ofstream(out) << j.dump(2) << "\n";
    };
    try {
        if (*serve) return Serve(addr, cpu);
        if (*loop) return Loop(kind, Endpoint{addr}, n);
        if (*compare) {
            emit(Compare(co, "/proc/self/exe", phase));
            return 0;
        }
        if (*memory) {
            emit(Memory(Endpoint{addr}, handles));
            return 0;
        }
        if (*sec) {
            emit(Seccomp(Endpoint{addr}, 0.3));
            return 0;
        }
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "velkor_perf: %s\n", ex.what());
        return 1;
    }
    return 0;
}
