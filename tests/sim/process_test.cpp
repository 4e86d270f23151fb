// velkor-sim as a process: its command line, standard input and output,
// control port, signals and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_client.h"
#include "support/child.h"
#include "support/peer.h"
#include "support/temp_file.h"

using namespace simtest;
using vkrtest::TempFile;

namespace {

// velkor-sim with these arguments.
class SimProcess : public vkrtest::Child {
public:
    // WithProgram builds the argument vector because the Child base has to be constructed from it
    // in the initializer list, before this object holds anything of its own.
    explicit SimProcess(const std::vector<std::string> &args) : Child(WithProgram(args)) {}

private:
    // Static because it runs before the object exists. The program path comes first and the
    // caller's arguments follow in their order, so {"--ports", "0"} becomes {VELKOR_SIM_PATH,
    // "--ports", "0"}.
    static std::vector<std::string> WithProgram(const std::vector<std::string> &args) {
        std::vector<std::string> all{VELKOR_SIM_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
};

// Starts velkor-sim on a fresh loopback address and waits for its
// "listening on" line; draws another address when the ports there are
// taken by some other program.
struct Started {
    std::unique_ptr<SimProcess> proc;
    std::string ip, listening;
};

// Each attempt puts "--bind <fresh loopback>" ahead of the caller's arguments and returns as soon
// as the ready line shows. On failure it returns an empty Started whose proc is null, so every
// caller checks ASSERT_TRUE(s.proc) before using it.
Started StartListening(std::vector<std::string> args) {
    // At most five addresses are tried. Only a clash on the ports leads to another draw.
    for (int attempt = 0; attempt < 5; ++attempt) {
        Started s;
        s.ip = vkrtest::NextLoopback();
        std::vector<std::string> all{"--bind", s.ip};
        all.insert(all.end(), args.begin(), args.end());
        s.proc = std::make_unique<SimProcess>(all);
        // On success the whole ready line is kept, so tests can compare it exactly or parse the
        // control port out of it.
        if (auto line = s.proc->WaitLine("listening on ")) {
            s.listening = *line;
            return s;
        }
        // A retry needs both exit code 1 and "cannot listen" on stderr. A process that is still
        // running without a ready line, a different code, or a different message counts as a real
        // failure, with both outputs reported.
        const auto code = s.proc->ExitCode();
        if (code != 1 || s.proc->Err().find("cannot listen") == std::string::npos) {
            ADD_FAILURE() << "velkor-sim did not start: exit " << (code ? std::to_string(*code) : "none")
                          << ", stderr: " << s.proc->Err() << ", stdout: " << s.proc->Out();
            return {};
        }
    }
    // Reached only when all five addresses had their ports taken.
    ADD_FAILURE() << "no free loopback address for velkor-sim";
    return {};
}

// Stops with the signal and expects "stopped" and exit status 0.
void ExpectCleanStop(SimProcess &p, int sig) {
    // The signal is sent first and the "stopped" line is awaited before reaping, so that output
    // printed during shutdown is seen.
    p.Signal(sig);
    EXPECT_TRUE(p.WaitLine("stopped")) << "stdout: " << p.Out() << "\nstderr: " << p.Err();
    const auto st = p.Wait();
    // An empty result means the process did not end, and the status checks below would have
    // nothing to read.
    ASSERT_TRUE(st) << "did not end after signal " << sig;
    // A process killed by the signal, rather than handling it and returning, fails here, because
    // WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(*st)) << "status " << *st;
    // WEXITSTATUS means something only for a normal exit, hence the guard.
    if (WIFEXITED(*st)) {
        EXPECT_EQ(WEXITSTATUS(*st), 0) << "stderr: " << p.Err();
    }
}

// Builds the expected 12-byte RADI reply: the length byte 0x0B (5 + 6 data bytes), "R_OK", the
// count 6, then the given levels zero-padded to six. For example, Radi({0x20}) gives 0B 'R' '_'
// 'O' 'K' 06 20 00 00 00 00 00.
Bytes Radi(std::initializer_list<int> levels) {
    Bytes r = B({0x0B, 'R', '_', 'O', 'K', 6});
    for (int v : levels) r.push_back(char(v));
    r.resize(12, '\0');
    return r;
}

}  // namespace

TEST(SimProcess, ServesItsPortsAndStopsOnSigterm) {
    // Ports are the base plus the module index, so modules 0-2 and 5 appear in the ready line as
    // 51936-51938 and 51941.
    auto s = StartListening({"--ports", "0-2,5"});
    ASSERT_TRUE(s.proc);
    EXPECT_EQ(s.listening, "listening on " + s.ip + " ports 51936-51938,51941");
    for (int m : {0, 2, 5}) {
        Client c(s.ip, m);
        const auto r = c.Exchange("RSta");
        ASSERT_TRUE(r) << "module " << m;
        // 46 bytes: the 6-byte frame head plus the 40-byte status block, whose byte 3 is the
        // module index checked next.
        ASSERT_EQ(r->size(), 46u);
        EXPECT_EQ(int((*r)[6 + 3]), m) << "module index in the status block";
    }
    // The Client constructor has to fail outright, since nothing listens on module 3's port.
    EXPECT_THROW(Client(s.ip, 3), std::system_error) << "module 3 is not served";
    ExpectCleanStop(*s.proc, SIGTERM);
}

TEST(SimProcess, StopsOnSigint) {
    auto s = StartListening({"--ports", "0"});
    ASSERT_TRUE(s.proc);
    Client c(s.ip, 0);
    ASSERT_TRUE(c.Exchange("RADI"));
    // An open connection does not keep it from stopping.
    ExpectCleanStop(*s.proc, SIGINT);
    // Stopping also closes the connection that was left open, and the client sees its end.
    EXPECT_TRUE(c.WaitClosed());
}

// A signal sent the moment the ready line is out, while the simulator is
// still starting its stdin reader, stops it all the same.
TEST(SimProcess, StopsOnASignalSentAsSoonAsItIsReady) {
    // Two signals times three rounds gives six fresh starts, each on its own address, so a timing
    // race in startup has several chances to show.
    for (int sig : {SIGINT, SIGTERM}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("signal " + std::to_string(sig) + ", round " + std::to_string(round));
            auto s = StartListening({"--ports", "0"});
            ASSERT_TRUE(s.proc);
            ExpectCleanStop(*s.proc, sig);
        }
    }
}

TEST(SimProcess, ControlLinesFromStdin) {
    auto s = StartListening({"--ports", "0,1"});
    ASSERT_TRUE(s.proc);
    // Input 5 shows as bit 0x20 in the first level byte in both modules' RADI replies below, so a
    // line without "module" reaches module 1 as well as module 0.
    s.proc->Write("set input 5 1\n");
    EXPECT_TRUE(s.proc->WaitLine("ok input 5 = 1"));
    // Two lines in one write: the valid one is answered first, and the unknown one gets an "error:
    // " answer without ending the reader.
    s.proc->Write("set port 2 0x81 module 1\nbogus words\n");
    EXPECT_TRUE(s.proc->WaitLine("ok port 2 = 0x81"));
    EXPECT_TRUE(s.proc->WaitLine("error: "));
    s.proc->Write("fault error:code=6,command=WADO,module=1\n");
    // The answer gives the fault's number and its fields in the simulator's own key order, not in
    // the order they were typed.
    EXPECT_TRUE(s.proc->WaitLine("ok fault #1 error:code=6,module=1,command=WADO"));
    // The end of standard input leaves the simulator running.
    s.proc->CloseStdin();

    Client m0(s.ip, 0), m1(s.ip, 1);
    auto r = m0.Exchange("RADI");
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(Radi({0x20})));
    r = m1.Exchange("RADI");
    ASSERT_TRUE(r);
    // Byte 2 is 0x81 only here: "module 1" limited the port setting to that module, while module
    // 0's byte 2 stays zero.
    EXPECT_EQ(Hex(*r), Hex(Radi({0x20, 0, 0x81})));
    r = m1.Exchange("WADO" + B({1, 0xFF}));
    ASSERT_TRUE(r);
    EXPECT_EQ(ErrCode(*r), 6u);
    // The same WADO on module 0 is answered normally, which shows the fault applies only to the
    // module it names.
    r = m0.Exchange("WADO" + B({1, 0xFF}));
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(B({5, 'W', '_', 'O', 'K', 1})));
    ExpectCleanStop(*s.proc, SIGTERM);
}

TEST(SimProcess, ControlPort) {
    // Control port 0 lets the simulator choose a port and report it on the ready line, where this
    // test reads it back. --no-stdin leaves the port as the only control path.
    auto s = StartListening({"--ports", "3", "--control-port", "0", "--no-stdin"});
    ASSERT_TRUE(s.proc);
    const std::string control = " control " + s.ip + ":";
    const auto at = s.listening.find(control);
    ASSERT_NE(at, std::string::npos) << s.listening;
    // atoi stops at the first non-digit, so whatever follows the port number on the ready line
    // does not matter.
    const int number = std::atoi(s.listening.c_str() + at + control.size());
    ASSERT_GT(number, 0);
    const auto port = uint16_t(number);

    LineClient ctl(s.ip, port);
    // Three lines in one send, the first ending in CRLF: answers come back one per line and in
    // order, and the out-of-range input only gets an error.
    ctl.Send("set port 1 0x81\r\nfaults\nset input 99 1\n");
    EXPECT_EQ(ctl.Line(), "ok port 1 = 0x81");
    EXPECT_EQ(ctl.Line(), "ok 0 fault(s)");
    const auto bad = ctl.Line();
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->rfind("error: ", 0), 0u) << *bad;

    Client c(s.ip, 3);
    const auto r = c.Exchange("RADI");
    ASSERT_TRUE(r);
    // The port setting made over the control connection shows in module 3's byte 1.
    EXPECT_EQ(Hex(*r), Hex(Radi({0, 0x81})));

    // A second session at the same time, and "quit" ends one.
    LineClient ctl2(s.ip, port);
    ctl2.Send("show\n");
    const auto shown = ctl2.Line();
    ASSERT_TRUE(shown);
    // Module 3 sits on port 51939, the base plus 3.
    EXPECT_EQ(shown->rfind("module 3 port 51939:", 0), 0u) << *shown;
    ctl2.Send("quit\n");
    // After "quit" the session has to close, so waiting for another line gets nothing.
    EXPECT_FALSE(ctl2.Line(5000)) << "the session stayed open after quit";
    ctl.Send("help\n");
    // The first session still answers after the second one quit.
    EXPECT_TRUE(ctl.Line());
    ExpectCleanStop(*s.proc, SIGTERM);
}

// The control port's address: the modules' by default, --control's when
// given; --no-control has none even when the scenario asks for one.
TEST(SimProcess, ControlAddressOptions) {
    // A second loopback address, distinct from the bind address, so the ready line proves the
    // control port really moved there.
    const std::string other = vkrtest::NextLoopback();
    auto s = StartListening({"--ports", "0", "--control", other + ":0", "--no-stdin"});
    ASSERT_TRUE(s.proc);
    const std::string control = " control " + other + ":";
    const auto at = s.listening.find(control);
    ASSERT_NE(at, std::string::npos) << s.listening;
    LineClient ctl(other, uint16_t(std::atoi(s.listening.c_str() + at + control.size())));
    ctl.Send("set input 3 high\n");
    // "high" is accepted as a value and echoed as 1.
    EXPECT_EQ(ctl.Line(), "ok input 3 = 1");
    ExpectCleanStop(*s.proc, SIGTERM);

    TempFile scenario(R"({"control_port": 0})");
    // Assigning s replaces the first process object after it has already stopped. The scenario
    // asks for a control port, but --no-control must win.
    s = StartListening({"--ports", "0", "--scenario", scenario.Path(), "--no-control", "--no-stdin"});
    ASSERT_TRUE(s.proc);
    EXPECT_EQ(s.listening.find("control"), std::string::npos) << s.listening;
    ExpectCleanStop(*s.proc, SIGTERM);
}

// Out of descriptors, the control listener pauses between accepts as the
// module listeners do, instead of spinning on a connection it cannot take.
TEST(SimProcess, ControlListenerBacksOffWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes need descriptors of their own for their checks
    // (UBSan's vptr check opens a pipe) and report false errors without them.
    GTEST_SKIP() << "out of descriptors, the sanitizer runtimes misreport";
#endif
    // A hard limit, which velkor-sim cannot raise.
    const std::string sh = "ulimit -n 40 && exec \"$0\" \"$@\"";
    // "ulimit -n 40" sets the hard limit too, and exec replaces the shell with velkor-sim. $0 and
    // "$@" take the program path and the arguments that follow the script.
    std::string ip = vkrtest::NextLoopback();
    vkrtest::Child proc({"/bin/sh", "-c", sh, VELKOR_SIM_PATH, "--bind", ip, "--ports", "0", "--threads", "1",
                         "--control-port", "0", "--no-stdin", "-v"});
    const auto ready = proc.WaitLine("listening on ");
    ASSERT_TRUE(ready) << proc.Err();
    const std::string control = " control " + ip + ":";
    const auto at = ready->find(control);
    ASSERT_NE(at, std::string::npos) << *ready;
    const auto port = uint16_t(std::atoi(ready->c_str() + at + control.size()));
    std::vector<std::unique_ptr<LineClient>> clients;
    // Sixty connections against a limit of forty descriptors, some of which stdio and the
    // listeners already use, so accepting runs out.
    for (int i = 0; i < 60; ++i) clients.push_back(std::make_unique<LineClient>(ip, port));
    ASSERT_TRUE(proc.WaitLine("control accept failed")) << "descriptors did not run out";
    const auto first = std::chrono::steady_clock::now();
    // The clock starts at the first failure, so that startup does not count toward the interval
    // measured below.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(proc.WaitLine("control accept failed"));
    // Ten more failures take ten pauses of 50 ms; spinning, they took
    // microseconds. Only a lower bound, which load cannot break.
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(400));
    // Sessions that were taken still work, and those waiting get in once
    // descriptors are free again.
    clients.front()->Send("faults\n");
    EXPECT_EQ(clients.front()->Line(), "ok 0 fault(s)");
    // Erasing the first fifty clients is what frees the simulator's descriptors here. The
    // remaining last client was among those waiting, and it must now be accepted and answered.
    clients.erase(clients.begin(), clients.begin() + 50);
    clients.back()->Send("faults\n");
    EXPECT_EQ(clients.back()->Line(), "ok 0 fault(s)");
}

// Started with "&" from an interactive shell, velkor-sim is not stopped by
// its terminal: it keeps serving, and "kill %1" ends it.
TEST(SimProcess, BackgroundJobInAnInteractiveShellKeepsRunning) {
    int master = -1;
    // forkpty gives the child the terminal as its controlling one, so bash runs as an interactive
    // shell with job control.
    const pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        // No rc files, a "$ " prompt and a dumb terminal keep the echoed text plain enough to
        // search.
        setenv("PS1", "$ ", 1);
        setenv("TERM", "dumb", 1);
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char *>(nullptr));
        // If exec fails, the child leaves with _exit, so none of the test process's exit handlers
        // run in the fork.
        _exit(127);
    }
    // Zero means the simulator's pid has not been read yet. Cleanup holds a reference, so it sees
    // the pid once it is known.
    pid_t sim = 0;
    // Whatever fails, neither the shell nor the simulator outlives the test.
    struct Cleanup {
        const pid_t &shell, &sim;
        int master;
        // Declared before any assertion can return, so the destructor runs on every way out of the
        // test. The simulator is killed only once its pid is known, and the shell is always killed
        // and reaped.
        ~Cleanup() {
            if (sim > 0) ::kill(sim, SIGKILL);
            ::kill(shell, SIGKILL);
            ::waitpid(shell, nullptr, 0);
            ::close(master);
        }
    } cleanup{shell, sim, master};
    std::string seen;
    // Reads the terminal until `needle` shows up after `from`; its offset.
    auto waitFor = [&](const std::string &needle, std::size_t from = 0, int ms = 15000) -> std::optional<std::size_t> {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto at = seen.find(needle, from);
            if (at != std::string::npos) return at;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{master, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above ends
            // the loop.
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            // The end or an error on the terminal counts as not found.
            if (n <= 0) return std::nullopt;
            seen.append(buf, std::size_t(n));
        }
    };
    auto type = [&](const std::string &line) { ASSERT_EQ(::write(master, line.data(), line.size()), ssize_t(line.size())); };
    const std::string ip = vkrtest::NextLoopback();
    type(std::string(VELKOR_SIM_PATH) + " --bind " + ip + " --ports 0 &\n");
    type("echo \"PID:\"$!\n");
    // The line typed comes back as typed ("PID:" in quotes); the output has
    // the number right after it.
    for (std::size_t from = 0; sim == 0;) {
        const auto at = waitFor("PID:", from);
        ASSERT_TRUE(at) << seen;
        ASSERT_TRUE(waitFor("\n", *at)) << seen;
        sim = pid_t(std::atoi(seen.c_str() + *at + 4));
        from = *at + 1;
    }
    // The simulator's stdout is the terminal, so its ready line shows up in seen.
    ASSERT_TRUE(waitFor("listening on")) << seen;
    // Its read of the terminal has failed rather than stopped it.
    EXPECT_TRUE(waitFor("in the background")) << seen;
    {
        Client c(ip, 0);
        const auto r = c.Exchange("RSta");
        ASSERT_TRUE(r) << "a background velkor-sim does not answer: " << seen;
        EXPECT_EQ(r->substr(1, 4), "R_OK");
    }
    // Later searches start here, so "Running" has to come from the answer to jobs.
    const auto jobs = seen.size();
    type("jobs\n");
    EXPECT_TRUE(waitFor("Running", jobs)) << seen;
    type("kill %1\n");
    // Gone, or a zombie the shell has yet to reap.
    auto ended = [&] {
        // With no stat file the process is gone. Otherwise the pid and name fields are skipped and
        // the state letter is read.
        FILE *f = std::fopen(("/proc/" + std::to_string(sim) + "/stat").c_str(), "r");
        if (!f) return true;
        char state = '?';
        const int got = std::fscanf(f, "%*d %*s %c", &state);
        std::fclose(f);
        // A zombie counts as ended, because reaping it is up to the shell.
        return got == 1 && state == 'Z';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!ended() && std::chrono::steady_clock::now() < deadline)
        waitFor("\x01", seen.size(), 20);  // reads the terminal meanwhile
    EXPECT_TRUE(ended()) << "kill %1 did not end it: " << seen;
}

TEST(SimProcess, VerboseLogsOneHexLinePerRequestAndReply) {
    auto s = StartListening({"--ports", "0", "-v", "--no-stdin"});
    ASSERT_TRUE(s.proc);
    {
        Client c(s.ip, 0);
        ASSERT_TRUE(c.Exchange("RADI"));
        ASSERT_TRUE(c.Exchange("Zzzz"));
    }
    // The request line shows the whole frame, length byte 4 followed by the four command bytes.
    EXPECT_TRUE(s.proc->WaitLine("<- 04 52 41 44 49")) << s.proc->Out();
    EXPECT_TRUE(s.proc->WaitLine("-> 0B 52 5F 4F 4B 06 00 00 00 00 00 00"));
    EXPECT_TRUE(s.proc->WaitLine("<- 04 5A 7A 7A 7A"));
    // An unknown command still gets a reply, a nine-byte error frame starting with length byte 8.
    EXPECT_TRUE(s.proc->WaitLine("-> 08 5F 45 72 72 01 00 00 00"));
    // Leaving the client's scope closed the connection, and the simulator logs that.
    EXPECT_TRUE(s.proc->WaitLine("closed"));
    ExpectCleanStop(*s.proc, SIGTERM);
    // Exactly one line per request and per reply.
    std::size_t in = 0, out = 0;
    // Counting every "<- " and "-> " in the whole output: exactly two of each, so no request or
    // reply is logged twice.
    for (std::size_t at = 0; (at = s.proc->Out().find("<- ", at)) != std::string::npos; ++at) ++in;
    for (std::size_t at = 0; (at = s.proc->Out().find("-> ", at)) != std::string::npos; ++at) ++out;
    EXPECT_EQ(in, 2u) << s.proc->Out();
    EXPECT_EQ(out, 2u) << s.proc->Out();
}

// Log lines from the serving threads and control answers from the stdin
// reader share standard output: each must stay a line of its own.
TEST(SimProcess, VerboseLinesAndControlAnswersDoNotInterleave) {
    // Large counts on two serving threads make it likely that log lines and control answers are
    // written at the same moment.
    constexpr int kRequests = 5000, kLines = 5000;
    auto s = StartListening({"--ports", "0", "-v", "--threads", "2"});
    ASSERT_TRUE(s.proc);
    std::atomic<int> done{0};
    std::string trafficError;
    std::thread traffic([&] {
        try {
            Client c(s.ip, 0);
            Bytes all;
            for (int i = 0; i < kRequests; ++i) all += Frame("RADI");
            // All 5000 frames go in one send, and the 12-byte replies are read together
            // afterwards.
            c.Send(all);
            const Bytes replies = c.Read(12u * kRequests, 30000);
            if (replies.size() != 12u * kRequests) trafficError = "replies missing: " + std::to_string(replies.size());
        } catch (const std::exception &e) {
            trafficError = e.what();
        }
        ++done;
    });
    std::thread control([&] {
        std::string lines;
        for (int i = 0; i < kLines; ++i) lines += "set input 1 1\n";
        try {
            // A failed write is swallowed, so done is still counted. The answer counts below would
            // then fall short.
            s.proc->Write(lines);
        } catch (const std::exception &) {
        }
        ++done;
    });
    // The child blocks when its output is not read.
    while (done < 2) s.proc->Drain(20);
    traffic.join();
    control.join();
    EXPECT_EQ(trafficError, "");
    // Both are answered before the stop: the replies were all read, and the
    // last control line's answer is waited for.
    std::size_t answers = 0;
    while (answers < std::size_t(kLines) && s.proc->WaitLine("ok input 1 = 1", 15000)) ++answers;
    ExpectCleanStop(*s.proc, SIGTERM);

    std::size_t requests = 0, controls = 0, bad = 0;
    std::string firstBad;
    std::istringstream out(s.proc->Out());
    for (std::string line; std::getline(out, line);) {
        // A log line from module 0 that contains "ok" is not counted as a clean log line. A
        // control answer written into a log line therefore lands in bad.
        const bool log = line.rfind("m0 #", 0) == 0 && line.find("ok") == std::string::npos;
        if (log && line.find(" <- ") != std::string::npos) ++requests;
        if (line == "ok input 1 = 1") ++controls;
        // Anything outside the four expected kinds of line counts as bad, and the first one is
        // kept for the message.
        if (!log && line != "ok input 1 = 1" && line.rfind("listening on ", 0) != 0 && line != "stopped") {
            if (!bad++) firstBad = line;
        }
    }
    EXPECT_EQ(bad, 0u) << "first: '" << firstBad << "'";
    EXPECT_EQ(requests, std::size_t(kRequests));
    EXPECT_EQ(controls, std::size_t(kLines));
}

TEST(SimProcess, NotVerboseLogsNoTraffic) {
    auto s = StartListening({"--ports", "0", "--no-stdin"});
    ASSERT_TRUE(s.proc);
    {
        Client c(s.ip, 0);
        ASSERT_TRUE(c.Exchange("RADI"));
    }
    ExpectCleanStop(*s.proc, SIGTERM);
    // Without -v the whole output is exactly the ready line and "stopped".
    EXPECT_EQ(s.proc->Out(), s.listening + "\nstopped\n");
}

TEST(SimProcess, ScenarioFile) {
    TempFile scenario(R"({
        "ports": "2,3",
        "modules": [{"module": 2, "inputs": [1, 2, 3, 4, 5, 6]},
                    {"module": 3, "ip": "10.1.2.3"}],
        "faults": [{"kind": "error", "code": 9, "command": "WADO", "module": 3},
                   "garbage:word=ABCD,module=2,command=RSta"]
    })");
    // With no --ports option the scenario's "2,3" applies, shown in the ready line as the range
    // 51938-51939.
    auto s = StartListening({"--scenario", scenario.Path(), "--no-stdin"});
    ASSERT_TRUE(s.proc);
    EXPECT_EQ(s.listening, "listening on " + s.ip + " ports 51938-51939");

    Client m2(s.ip, 2), m3(s.ip, 3);
    auto r = m2.Exchange("RADI");
    ASSERT_TRUE(r);
    EXPECT_EQ(Hex(*r), Hex(Radi({1, 2, 3, 4, 5, 6})));
    r = m2.Exchange("RSta");
    ASSERT_TRUE(r);
    // The garbage fault replaces the reply's four-letter word. It hits module 2's RSta only, as
    // the normal WADO reply next shows.
    EXPECT_EQ(r->substr(1, 4), "ABCD");
    r = m2.Exchange("WADO" + B({1, 0xFF}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->substr(1, 4), "W_OK");

    r = m3.Exchange("WADO" + B({1, 0xFF}));
    ASSERT_TRUE(r);
    EXPECT_EQ(ErrCode(*r), 9u);
    r = m3.Exchange("RSta");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 46u);
    // The scenario's ip for module 3 appears at bytes 4-7 of the status block, 6 bytes into the
    // reply.
    EXPECT_EQ(Hex(r->substr(6 + 4, 4)), Hex(B({10, 1, 2, 3})));
    ExpectCleanStop(*s.proc, SIGTERM);
}

TEST(SimProcess, CommandLineOverridesTheScenario) {
    TempFile scenario(R"({"ports": "0-3", "bind": "127.0.0.1", "faults": ["error:code=4"]})");
    auto s = StartListening({"--scenario", scenario.Path(), "--ports", "1", "--fault", "garbage:word=WXYZ",
                             "--no-stdin"});
    ASSERT_TRUE(s.proc);
    // The command line's --ports and the --bind that StartListening adds replace the scenario's
    // ports and bind address.
    EXPECT_EQ(s.listening, "listening on " + s.ip + " ports 51937");
    Client c(s.ip, 1);
    const auto r = c.Exchange("RADI");
    ASSERT_TRUE(r);
    // The scenario's faults and the command line's both hold.
    EXPECT_EQ(Hex(*r), Hex(B({8, 'W', 'X', 'Y', 'Z', 4, 0, 0, 0})));
    ExpectCleanStop(*s.proc, SIGTERM);
}

// name identifies the case in test names and in PrintTo output, so each name must be unique and
// valid as a test name.
struct BadRun {
    const char *name;
    std::vector<std::string> args;
    const char *scenario;  // written to a file passed with --scenario, when set
};

void PrintTo(const BadRun &r, std::ostream *os) { *os << r.name; }

class SimProcessBadOptions : public ::testing::TestWithParam<BadRun> {};

TEST_P(SimProcessBadOptions, ExitStatusTwoWithAMessage) {
    const BadRun &p = GetParam();
    std::vector<std::string> args{"--bind", vkrtest::NextLoopback(), "--no-stdin"};
    args.insert(args.end(), p.args.begin(), p.args.end());
    // The optional keeps the scenario file in existence until the test ends.
    std::optional<TempFile> file;
    if (p.scenario) {
        file.emplace(p.scenario);
        args.insert(args.end(), {"--scenario", file->Path()});
    }
    SimProcess proc(args);
    // A missing code means the process is still running.
    const auto code = proc.ExitCode();
    ASSERT_TRUE(code) << "still running; stdout: " << proc.Out();
    EXPECT_EQ(*code, 2) << "stderr: " << proc.Err();
    EXPECT_FALSE(proc.Err().empty());
    // The ready line must never appear, so each bad option is rejected before anything listens.
    EXPECT_EQ(proc.Out().find("listening"), std::string::npos) << proc.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimProcessBadOptions,
    ::testing::Values(BadRun{"PortOutOfRange", {"--ports", "99"}, nullptr},
                      BadRun{"PortRangeBackwards", {"--ports", "5-2"}, nullptr},
                      BadRun{"UnknownFaultKind", {"--fault", "bogus"}, nullptr},
                      BadRun{"FaultValueNotANumber", {"--fault", "delay:ms=abc"}, nullptr},
                      BadRun{"FaultUnknownKey", {"--fault", "delay:colour=red"}, nullptr},
                      BadRun{"ZeroThreads", {"--threads", "0"}, nullptr},
                      BadRun{"UnknownOption", {"--no-such-option"}, nullptr},
                      BadRun{"BindNotAnAddress", {"--bind", "not-an-address"}, nullptr},
                      BadRun{"ControlPortTooHigh", {"--control-port", "70000"}, nullptr},
                      BadRun{"ControlWithoutPort", {"--control", "127.0.0.1"}, nullptr},
                      BadRun{"ControlPortNotANumber", {"--control", "127.0.0.1:x"}, nullptr},
                      BadRun{"ControlHostNotAnAddress", {"--control", "localhost:0"}, nullptr},
                      BadRun{"ControlTwice", {"--control", "127.0.0.1:0", "--control-port", "0"}, nullptr},
                      BadRun{"ControlAndNoControl", {"--control", "127.0.0.1:0", "--no-control"}, nullptr},
                      BadRun{"MissingScenarioFile", {"--scenario", "/nonexistent/velkor-scenario.json"}, nullptr},
                      BadRun{"ScenarioNotJson", {}, "{ \"ports\": "},
                      BadRun{"ScenarioUnknownKey", {}, R"({"colour": "red"})"},
                      BadRun{"ScenarioBadFault", {}, R"({"faults": [{"kind": "delay", "ms": -5}]})"},
                      BadRun{"ScenarioBadInputs", {}, R"({"modules": [{"module": 0, "inputs": [1, 2]}]})"},
                      BadRun{"ScenarioModuleNotServed", {"--ports", "0"}, R"({"modules": [{"module": 4}]})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SimProcess, PortAlreadyTakenExitsWithOne) {
    std::string ip;
    // Holds the base port plus 1 (51937) on some loopback address, returned in ip, so that
    // address's module 1 port is taken.
    const auto taken = vkrtest::ListenOnLoopback(ip, velkor::sim::kBasePort + 1);
    ASSERT_NE(taken, vkrtest::ScriptedPeer::kNoSocket);
    SimProcess proc({"--bind", ip, "--ports", "0-2", "--no-stdin"});
    const auto code = proc.ExitCode();
    // The port is freed only after the exit code was obtained, so it stays taken for the whole
    // attempt.
    vkrtest::CloseSock(taken);
    ASSERT_TRUE(code) << "still running; stdout: " << proc.Out();
    EXPECT_EQ(*code, 1) << "stderr: " << proc.Err();
    EXPECT_NE(proc.Err().find(ip + ":51937"), std::string::npos) << proc.Err();
    EXPECT_EQ(proc.Out().find("listening"), std::string::npos) << proc.Out();
}

// The same in-process: Start throws naming the address, and the half-started
// simulator is torn down cleanly (the sanitizer builds check the latter).
TEST(SimStart, PortAlreadyTakenThrowsNamingTheAddress) {
    std::string ip;
    // Here the base port plus 2 (51938) is taken, module 2 of the four requested.
    const auto taken = vkrtest::ListenOnLoopback(ip, velkor::sim::kBasePort + 2);
    ASSERT_NE(taken, vkrtest::ScriptedPeer::kNoSocket);
    Options o;
    o.bind = ip;
    o.modules = {0, 1, 2, 3};
    {
        // The Simulator's scope ends before the port is freed, so its teardown after the failed
        // Start runs while the clash still stands.
        Simulator sim(o);
        try {
            sim.Start();
            ADD_FAILURE() << "Start succeeded on a taken port";
        } catch (const std::system_error &e) {
            EXPECT_NE(std::string(e.what()).find(ip + ":51938"), std::string::npos) << e.what();
        }
    }
    vkrtest::CloseSock(taken);
}
