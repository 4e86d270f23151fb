// velkor -v and velkor tap as processes, against a velkor-sim process:
// the frames of a command on stderr, the relay's lines, its summary on
// Ctrl+C with nothing left listening, and refused arguments.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.h"
#include "full_listener.h"
#include "support/peer.h"

using clitest::Child;
using clitest::Outcome;

namespace {

// velkor-sim on an address of its own: module 0 healthy, module 1 answers "_Err" 77.
class SimProcess {
public:
    SimProcess() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            ip_ = vkrtest::NextLoopback();
            proc_ = std::make_unique<Child>(std::vector<std::string>{VELKOR_SIM_PATH, "--bind", ip_, "--ports", "0-1",
                                                                     "--no-stdin", "--fault", "error:code=77,module=1"});
            if (proc_->WaitLine("listening on ")) return;
            proc_->ExitCode();
            if (proc_->Err().find("cannot listen") == std::string::npos) break;
        }
        throw std::runtime_error("velkor-sim did not start: " + proc_->Err());
    }
    const std::string &Ip() const { return ip_; }

private:
    std::string ip_;
    std::unique_ptr<Child> proc_;
};

std::vector<std::string> FrameLines(const std::string &text) {
    std::vector<std::string> out;
    static const std::regex frame(R"(^\d\d:\d\d:\d\d\.\d{3} #\d+ [<>] .*)");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (std::regex_match(line, frame)) out.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST(Verbose, ShowsTheFramesOfTheCommandOnStderr) {
    SimProcess sim;
    const Outcome r = clitest::Velkor({"--host", sim.Ip(), "-v", "status"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("IP address         192.168.1.100"), std::string::npos) << r.out;
    EXPECT_TRUE(FrameLines(r.out).empty()) << "frames belong on stderr";
    const auto frames = FrameLines(r.err);
    ASSERT_EQ(frames.size(), 2u) << r.err;
    EXPECT_NE(frames[0].find("#1 > RSta    4  read the status"), std::string::npos) << frames[0];
    EXPECT_NE(frames[1].find("#1 < R_OK   45  status: module 0, firmware 1.4, ip 192.168.1.100"), std::string::npos)
        << frames[1];
    EXPECT_NE(frames[1].find("[RSta "), std::string::npos) << frames[1];
    EXPECT_NE(r.err.find("-> " + sim.Ip() + ":51936 (module 0)"), std::string::npos) << r.err;

    // A module error, with --json: stdout stays one JSON object.
    const Outcome e = clitest::Velkor({"--host", sim.Ip(), "--port-index", "1", "--verbose", "--json", "read"});
    EXPECT_EQ(e.exit, 1);
    EXPECT_EQ(e.out.find('\n'), e.out.size() - 1) << e.out;
    const auto ef = FrameLines(e.err);
    ASSERT_EQ(ef.size(), 2u) << e.err;
    EXPECT_NE(ef[1].find("< _Err    8  module error 77 (not a code this version knows)  [RADI"), std::string::npos)
        << ef[1];
    EXPECT_NE(ef[1].find("!! \"_Err\" 77 (not a code this version knows)"), std::string::npos) << ef[1];
}

std::string Replaced(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = 0; !from.empty() && (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// True when every line of `part` is in `whole`, in the same order.
bool LinesWithin(const std::string &part, const std::string &whole) {
    std::istringstream p(part), w(whole);
    std::string want, line;
    while (std::getline(p, want)) {
        bool found = false;
        while (!found && std::getline(w, line)) found = line == want;
        if (!found) return false;
    }
    return true;
}

// -v puts a tap of the process between the command and the module. Whatever
// becomes of the connection, the command ends as it does without -v: the
// same exit status, JSON and message; -v only adds lines on stderr. A module that refused the connection used to come out as
// 2250 "the module closed the connection", a connect time-out as a reply
// time-out.
TEST(Verbose, NeverChangesAResult) {
    struct Module {
        std::string host;
        std::shared_ptr<void> keep;
    };
    struct Row {
        const char *name;
        uint32_t code;  // the result without -v
        std::vector<std::string> args;
        std::function<Module()> make;  // a fresh module for each run
    };
    const Row rows[] = {
        {"refused", 1203, {"status"},
         [] {
             // Its neighbour port is taken, this one is free.
             auto p = std::make_shared<vkrtest::ScriptedPeer>(vkrtest::kModulePort + 1);
             return Module{p->Ip(), p};
         }},
        {"connect time-out", 1460, {"--timeout", "400", "status"},
         [] {
             auto l = std::make_shared<clitest::FullListener>();
             return Module{l->Full() ? l->Ip() : "", l};
         }},
        {"module closes at once", 2250, {"status"},
         [] {
             auto p = std::make_shared<vkrtest::ScriptedPeer>();
             p->Close();
             p->Start();
             return Module{p->Ip(), p};
         }},
        {"module never answers", 1460, {"--timeout", "300", "read"},
         [] {
             auto p = std::make_shared<vkrtest::ScriptedPeer>();
             p->AwaitBytes(std::size_t(-1));
             p->Start();
             return Module{p->Ip(), p};
         }},
        {"host does not resolve", 1203, {"status"}, [] { return Module{"no-such-host.invalid", nullptr}; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Outcome runs[2];
        for (int verbose = 0; verbose < 2; ++verbose) {
            const Module m = row.make();
            ASSERT_FALSE(m.host.empty());
            std::vector<std::string> args{"--host", m.host, "--json"};
            if (verbose) args.push_back("-v");
            args.insert(args.end(), row.args.begin(), row.args.end());
            runs[verbose] = clitest::Velkor(args);
            runs[verbose].out = Replaced(runs[verbose].out, m.host, "{host}");
            runs[verbose].err = Replaced(runs[verbose].err, m.host, "{host}");
        }
        const Outcome &plain = runs[0], &verbose = runs[1];
        ASSERT_EQ(plain.exit, 1) << plain.err;
        const auto j = nlohmann::json::parse(plain.out);
        EXPECT_EQ(j["error"]["code"], row.code) << plain.out;
        EXPECT_EQ(verbose.exit, plain.exit);
        EXPECT_EQ(verbose.out, plain.out);
        EXPECT_TRUE(LinesWithin(plain.err, verbose.err)) << plain.err << "---\n" << verbose.err;
    }
}

// The user and system CPU time a process has used, in ms.
long CpuMs(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// A blocking client of the tap: connects, sends, reads exactly n bytes.
class Client {
public:
    explicit Client(const std::string &ip) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(vkrtest::kModulePort);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool Connected() const { return connected_; }
    bool Send(const std::string &b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
    std::string Read(std::size_t n, int timeoutMs) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[256];
            const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) break;
            got.append(buf, std::size_t(r));
        }
        return got;
    }

private:
    int fd_;
    bool connected_ = false;
};

bool WaitErr(Child &c, const std::string &needle, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (c.Err().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        c.Drain(50);
    }
    return true;
}

std::size_t Count(const std::string &text, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

// Out of file descriptors (RLIMIT_NOFILE lowered on the running tap to leave
// room for two relayed connections), the tap does not spin on its listener:
// it says so once on stderr, tries again after a pause, relays the client
// that waited as soon as a connection ends, and counts the failed accepts in
// its summary.
TEST(TapCommand, BacksOffWhenOutOfFileDescriptors) {
    SimProcess sim;
    std::unique_ptr<Child> tap;
    std::string ip;
    for (int attempt = 0; attempt < 5 && !tap; ++attempt) {
        ip = vkrtest::NextLoopback();
        tap = std::make_unique<Child>(
            std::vector<std::string>{VELKOR_CLI_PATH, "tap", "--listen", ip, "--to", sim.Ip(), "--ports", "0"});
        if (!tap->WaitLine("tap listening on " + ip)) {
            tap->ExitCode();
            ASSERT_NE(tap->Err().find("cannot listen"), std::string::npos) << tap->Err();
            tap.reset();
        }
    }
    ASSERT_TRUE(tap);
    // Its descriptors now; new ones take the lowest numbers free.
    const pid_t pid = tap->Pid();
    int open = 0, highest = 0;
    DIR *dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent *e = ::readdir(dir))
        if (e->d_name[0] != '.') ++open, highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(dir);
    rlimit lim{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim), 0);
    rlim_t soft = std::max<rlim_t>(open + 4, highest + 1);
    if ((soft - open) % 2) ++soft;  // two descriptors a relayed connection
    const int relayed = int(soft - open) / 2;
    lim.rlim_cur = soft;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);

    const std::string rsta = vkrtest::Frame("RSta");
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < relayed; ++i) {
        clients.push_back(std::make_unique<Client>(ip));
        ASSERT_TRUE(clients.back()->Connected());
        ASSERT_TRUE(clients.back()->Send(rsta));
        ASSERT_EQ(clients.back()->Read(46, 10000).size(), 46u) << i << tap->Err();
    }
    // This one waits in the listener's queue: the tap has no descriptor for it.
    Client waiting(ip);
    ASSERT_TRUE(waiting.Connected());
    ASSERT_TRUE(waiting.Send(rsta));
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitErr(*tap, "cannot accept connections on " + ip + ":51936", 10000)) << tap->Err();

    // A second of being stuck costs next to no CPU time (spinning took all of it).
    const long cpu0 = CpuMs(pid);
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1)) tap->Drain(100);
    const long used = CpuMs(pid) - cpu0;
    EXPECT_LT(used, 300) << "ms of CPU time in a second out of file descriptors";

    clients.front().reset();  // a connection ends: the waiting client is relayed
    EXPECT_EQ(waiting.Read(46, 10000).size(), 46u) << tap->Err();
    const auto stuckMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    tap->Signal(SIGINT);
    EXPECT_EQ(tap->ExitCode(), 0);
    EXPECT_EQ(Count(tap->Err(), "cannot accept connections"), 1u) << tap->Err();
    std::smatch m;
    const std::string out = tap->Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\d+) failed accepts?)"))) << out;
    // One try every 50 ms at most while it was stuck.
    EXPECT_LE(std::stol(m[1]), stuckMs / 50 + 2) << out;
}

TEST(TapCommand, RelaysPrintsAndStopsOnCtrlC) {
    SimProcess sim;
    std::unique_ptr<Child> tap;
    std::string ip;
    for (int attempt = 0; attempt < 5 && !tap; ++attempt) {
        ip = vkrtest::NextLoopback();
        tap = std::make_unique<Child>(
            std::vector<std::string>{VELKOR_CLI_PATH, "tap", "--listen", ip, "--to", sim.Ip(), "--ports", "0-1"});
        if (!tap->WaitLine("tap listening on " + ip + " ports 51936-51937, forwarding to " + sim.Ip())) {
            tap->ExitCode();
            ASSERT_NE(tap->Err().find("cannot listen"), std::string::npos) << tap->Err();
            tap.reset();
        }
    }
    ASSERT_TRUE(tap);
    const Outcome r = clitest::Velkor({"--host", ip, "write", "5", "on"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(tap->WaitLine("< W_OK"));
    const Outcome e = clitest::Velkor({"--host", ip, "--port-index", "1", "status"});
    EXPECT_EQ(e.exit, 1);
    EXPECT_TRUE(tap->WaitLine("module error 77"));
    EXPECT_TRUE(tap->WaitLine("#2 closed"));
    tap->Signal(SIGINT);
    EXPECT_EQ(tap->ExitCode(), 0);
    EXPECT_NE(tap->Out().find("#1 > WPDO   17  line 5 on"), std::string::npos) << tap->Out();
    // The write reads the directions first: "RSta", then "WPDO".
    EXPECT_NE(tap->Out().find("summary: 2 connections, 6 frames (3 requests, 3 replies), 1 \"_Err\", 0 malformed"),
              std::string::npos)
        << tap->Out();
    EXPECT_NE(tap->Out().find("slowest reply"), std::string::npos);
    // Nothing is left listening: the port binds again.
    std::string again = ip;
    const auto s = vkrtest::ListenOnLoopback(again, vkrtest::kModulePort);
    EXPECT_NE(s, vkrtest::ScriptedPeer::kNoSocket);
    vkrtest::CloseSock(s);
}

TEST(TapCommand, RefusesBadArguments) {
    struct Row {
        std::vector<std::string> args;
        int exit;
        const char *message;
    };
    const Row rows[] = {
        {{"tap", "--listen", "127.0.0.1"}, 2, "--to is required"},
        {{"tap", "--listen", "127.0.0.1", "--to", "127.0.0.1", "--ports", "16"}, 2,
         "16 is neither a port index 0-15 nor a port 51936-51951"},
        {{"tap", "--listen", "127.0.0.1", "--to", "127.0.0.1", "--ports", "5-2"}, 2, "the range 5-2 runs backwards"},
        {{"tap", "--listen", "127.0.0.1", "--to", "127.0.0.1", "--ports", "x"}, 2, "\"x\" is not a number"},
        {{"tap", "--listen", "localhost", "--to", "127.0.0.1"}, 1, "--listen localhost: not an IP address"},
        {{"tap", "--listen", "127.0.0.1", "--to", "no-such-host.invalid"}, 1, "cannot resolve no-such-host.invalid"},
    };
    for (const Row &r : rows) {
        const Outcome o = clitest::Velkor(r.args);
        EXPECT_EQ(o.exit, r.exit) << r.message << "\n" << o.err;
        EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
    }
    // A port already taken on the listen address.
    vkrtest::ScriptedPeer taken;
    const Outcome o = clitest::Velkor({"tap", "--listen", taken.Ip(), "--to", "127.0.0.1", "--ports", "0"});
    EXPECT_EQ(o.exit, 1);
    EXPECT_NE(o.err.find("cannot listen on " + taken.Ip() + ":51936"), std::string::npos) << o.err;
}

}  // namespace
