// velkor -v and velkor tap as processes, against a velkor-sim process:
// the frames of a command on stderr, the relay's lines, its summary on
// Ctrl+C with nothing left listening, and refused arguments.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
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
