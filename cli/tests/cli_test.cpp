// velkor, the command-line client, as a process: each command against a
// velkor-sim process on a loopback address of its own, --json parsed back,
// failures and their messages, and refused arguments that send nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child.h"
#include "full_listener.h"
#include "support/peer.h"
#include "support/raw_peer.h"
#include "support/temp_file.h"

using clitest::Child;
using clitest::Outcome;
using vkrtest::TempFile;
using nlohmann::json;

namespace {

// velkor-sim serving modules 0-3: module 1 swallows every request, module 2
// answers every request with "_Err" 77, module 3 garbles the status word of
// its input reads. Control lines go to its stdin.
class Sim {
public:
    // Each attempt takes a fresh loopback address. Only a start whose stderr says "cannot listen"
    // (the address is taken) leads to another attempt, up to five in all; any other failed start
    // leaves the loop at once and throws with the simulator's stderr.
    Sim() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            ip_ = vkrtest::NextLoopback();
            proc_ = std::make_unique<Child>(std::vector<std::string>{
                VELKOR_SIM_PATH, "--bind", ip_, "--ports", "0-3", "--fault", "silent:module=1", "--fault",
                "error:code=77,module=2", "--fault", "garbage:word=R_XX,module=3,command=RADI"});
            // A listening simulator ends the constructor here; proc_ and ip_ then stay with this
            // attempt for the whole test.
            if (proc_->WaitLine("listening on ")) return;
            // Waits for the failed simulator to end, so that the stderr searched on the next line
            // is what it wrote before exiting.
            proc_->ExitCode();
            if (proc_->Err().find("cannot listen") == std::string::npos) break;  // not a taken address
        }
        // Reached after five taken addresses or after any other failure; proc_ still holds the
        // last attempt, whose stderr goes into the message.
        throw std::runtime_error("velkor-sim did not start: " + proc_->Err());
    }
    const std::string &Ip() const { return ip_; }
    // A control line; true when the simulator took it.
    bool Control(const std::string &line) {
        // The simulator answers each control line with one line; the newline ends the request.
        proc_->Write(line + "\n");
        // An empty pattern takes the next line, whatever it holds. If no line comes, the result is
        // empty and Control returns false.
        const auto answer = proc_->WaitLine("");
        // rfind with position 0 is a prefix test: "ok" or "ok ..." counts as taken, any other
        // answer does not.
        return answer && answer->rfind("ok", 0) == 0;
    }
    // What the simulator shows of one module ("show" in JSON): its counters,
    // directions and outputs.
    json Show(int module) {
        // The "json" prefix asks for the answer as one JSON line, so the wait below can pick it
        // out by its "modules" key.
        proc_->Write("json show module " + std::to_string(module) + "\n");
        const auto answer = proc_->WaitLine("\"modules\"");
        if (!answer) throw std::runtime_error("velkor-sim did not answer \"show\"");
        // Only one module was asked for, so element 0 of "modules" is that module; a parse failure
        // throws and ends the test.
        return json::parse(*answer)["modules"][0];
    }

private:
    std::string ip_;
    std::unique_ptr<Child> proc_;
};

// The worked example of an upload: one data record between two others.
const char kFirmware[] = ":020000040000FA\r\n:0100000055AA\r\n:00000001FF\r\n";

// A stdout that is not exactly one JSON document records a non-fatal failure with both streams and
// returns an empty object, so later checks fail on missing keys instead of throwing.
json Parse(const Outcome &r) {
    try {
        return json::parse(r.out);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not one JSON object: " << e.what() << "\nstdout: " << r.out << "\nstderr: " << r.err;
        return json::object();
    }
}

class Cli : public ::testing::Test {
protected:
    // Every run in a fixture test is aimed at this fixture's own simulator; the arguments are
    // taken by value, so the caller's vector is left unchanged.
    Outcome V(std::vector<std::string> args) {
        args.insert(args.begin(), {"--host", sim.Ip()});
        return clitest::Velkor(args);
    }
    // --json, success expected.
    json J(std::vector<std::string> args) {
        // --json goes first; V then puts --host in front of it, so both global options come before
        // the command.
        args.insert(args.begin(), "--json");
        const Outcome r = V(args);
        EXPECT_EQ(r.exit, 0) << "stdout: " << r.out << "\nstderr: " << r.err;
        return Parse(r);
    }
    // --port-index picks the module (0 to 3 on the simulator); only the decoded "fields" object is
    // returned.
    json Status(int module = 0) { return J({"--port-index", std::to_string(module), "status"})["fields"]; }

    // Built anew for each test, so each test starts with a fresh simulator whose counters and
    // lines are at their power-on state.
    Sim sim;
};

// The JSON status of module 0: port 51936 is port index 0, and the 40-byte block becomes 80 hex
// digits, two per byte.
TEST_F(Cli, StatusDecodesTheBlockFieldByField) {
    const json j = J({"status"});
    EXPECT_EQ(j["command"], "status");
    EXPECT_EQ(j["host"], sim.Ip());
    EXPECT_EQ(j["port"], 51936);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["size"], 40);
    ASSERT_EQ(j["hex"].get<std::string>().size(), 80u);
    EXPECT_EQ(j["hex"].get<std::string>().substr(0, 16), "01010400C0A80164");
    const json &f = j["fields"];
    EXPECT_EQ(f["layout"], 1);
    EXPECT_EQ(f["firmware"], "1.4");
    EXPECT_EQ(f["module_index"], 0);
    EXPECT_EQ(f["ip"], "192.168.1.100");
    EXPECT_EQ(f["subnet"], "255.255.255.0");
    EXPECT_EQ(f["gateway"], "192.168.1.1");
    // Counted per module: this status is the first request module 0 has received in this test.
    EXPECT_EQ(f["requests"], 1) << "the status request itself";
    EXPECT_EQ(f["error_replies"], 0);
    EXPECT_EQ(f["uploads"], 0);
    EXPECT_EQ(f["connections"], 1);
    EXPECT_EQ(f["directions"], json::array({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f["latch_enable"], 0x3F);

    // --quiet prints nothing on success but still runs the request, which is why the text status
    // further down reports 3 requests.
    const Outcome quiet = V({"--quiet", "status"});
    EXPECT_EQ(quiet.exit, 0);
    EXPECT_EQ(quiet.out, "");

    // Modules are told apart by port index: index 3 reports module index 3 and its own address
    // ending in .103.
    EXPECT_EQ(Status(3)["module_index"], 3);
    EXPECT_EQ(Status(3)["ip"], "192.168.1.103");

    // "requests received  3" traced: the JSON status, the --quiet status and this one; the two
    // Status(3) calls went to module 3.
    const Outcome text = V({"status"});
    EXPECT_EQ(text.exit, 0) << text.err;
    for (const char *expected : {"  0000  01 01 04 00 C0 A8 01 64 FF FF FF 00 C0 A8 01 01  .......d........\n",
                                 "  IP address         192.168.1.100\n", "  requests received  3\n",
                                 "  latch enable       3F  (ports 0 1 2 3 4 5)\n"})
        EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\nin:\n" << text.out;
}

// One direction byte configures one port; the module's own count (1) is echoed back in the text.
TEST_F(Cli, WritesAndConfigurationReadBackAsLines) {
    EXPECT_EQ(V({"configure", "00", "3F"}).out, "configured 1 port: directions 00, port bits 3F (module reports 1)\n");
    // The JSON "count" is the number of configuration bytes sent: six for "00FF00000000".
    EXPECT_EQ(J({"configure", "00FF00000000", "3F"})["count"], 6);  // port 1 drives its lines
    EXPECT_EQ(Status()["directions"], json::array({0, 255, 0, 0, 0, 0}));

    struct Step {
        std::vector<std::string> args;
        std::vector<int> high;  // lines high afterwards
    };
    const Step steps[] = {
        {{"write", "10", "on"}, {10}},
        {{"write-all", "00", "81"}, {8, 15}},
        {{"write-masked", "00FF", "0001"}, {8}},
        {{"write", "8", "off"}, {}},
        {{"write", "15", "1"}, {15}},
    };
    // After each write a full read must show exactly that step's lines high; SCOPED_TRACE names
    // the step in any failure.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1]);
        EXPECT_EQ(J(s.args)["ok"], true);
        const json r = J({"read"});
        // A read without --latch has a null "latch" and a 6-byte reply, one level byte per port.
        EXPECT_EQ(r["latch"], nullptr);
        EXPECT_EQ(r["size"], 6);
        EXPECT_EQ(r["high"], json(s.high));
        ASSERT_EQ(r["lines"].size(), 48u);
        // "lines" holds all 48 levels; each must be 1 exactly when that line is in the step's high
        // list.
        for (int line = 0; line < 48; ++line)
            EXPECT_EQ(r["lines"][line], std::count(s.high.begin(), s.high.end(), line) ? 1 : 0) << line;
    }
    // The 0x prefix is accepted and dropped: "sent" shows the hex without it, and two bytes were
    // written.
    const json w = J({"write-all", "0x0080"});
    EXPECT_EQ(w["sent"], "0080");
    EXPECT_EQ(w["count"], 2);

    // Input lines follow the simulator's input pattern.
    ASSERT_TRUE(sim.Control("set input 3 1"));
    EXPECT_EQ(J({"read"})["high"], json::array({3, 15}));
    const Outcome grid = V({"read"});
    EXPECT_EQ(grid.exit, 0) << grid.err;
    EXPECT_NE(grid.out.find("(6 bytes): 08 80 00 00 00 00\n"), std::string::npos) << grid.out;
    EXPECT_NE(grid.out.find("  lines    +0 +1 +2 +3 +4 +5 +6 +7   hex\n"
                            "  0-7       .  .  .  1  .  .  .  .    08\n"
                            "  8-15      .  .  .  .  .  .  .  1    80\n"
                            "  16-23     .  .  .  .  .  .  .  .    00\n"),
              std::string::npos)
        << grid.out;
    EXPECT_NE(grid.out.find("  40-47     .  .  .  .  .  .  .  .    00\n"), std::string::npos) << grid.out;
}

TEST_F(Cli, LatchedReadShowsTheLatchedChangesAndANonzeroLatchClearsThem) {
    ASSERT_TRUE(sim.Control("set input 3 1"));
    ASSERT_TRUE(sim.Control("set input 3 0"));
    ASSERT_TRUE(sim.Control("set input 44 1"));
    // Both rounds see the same changes because latch byte 0 clears nothing, so the second read,
    // with latch 1, still finds them.
    for (int latch : {0, 1}) {  // 0 keeps them, 1 clears them after the read
        const json j = J({"read", "--latch", std::to_string(latch)});
        EXPECT_EQ(j["latch"], latch);
        // A latched read returns 12 bytes: six levels, then six latched bytes.
        EXPECT_EQ(j["size"], 12);
        EXPECT_EQ(j["high"], json::array({44}));
        EXPECT_EQ(j["latched_lines"], json::array({3, 44}));
        EXPECT_EQ(j["latched"], json::array({0x08, 0, 0, 0, 0, 0x10}));
    }
    // The latch 1 read of the loop cleared the latched changes, so this read finds none.
    EXPECT_EQ(J({"read", "--latch", "0"})["latched_lines"], json::array());
    const Outcome text = V({"read", "--latch", "0"});
    EXPECT_NE(text.out.find("with latch byte 00 (12 bytes)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("latched changes"), std::string::npos) << text.out;
}

// Setting only --ip leaves the other two unsent: subnet is null and "combined" is false.
TEST_F(Cli, NetworkSettingsOneAtATimeOrAllThree) {
    const json one = J({"--port-index", "3", "net", "--ip", "10.0.0.7"});
    EXPECT_EQ(one["ip"], "10.0.0.7");
    EXPECT_EQ(one["subnet"], nullptr);
    EXPECT_EQ(one["combined"], false);
    EXPECT_EQ(Status(3)["ip"], "10.0.0.7");
    J({"--port-index", "3", "net", "--subnet", "255.255.0.0"});
    J({"--port-index", "3", "net", "--gateway", "0.0.0.0"});
    json f = Status(3);
    EXPECT_EQ(f["subnet"], "255.255.0.0");
    EXPECT_EQ(f["gateway"], "0.0.0.0");

    // All three options together are sent as one combined request, which "combined" reports as
    // true.
    const json all = J({"--port-index", "3", "net", "--ip", "10.1.2.3", "--subnet", "255.0.0.0", "--gateway",
                        "10.1.2.1"});
    EXPECT_EQ(all["combined"], true);
    f = Status(3);
    EXPECT_EQ(f["ip"], "10.1.2.3");
    EXPECT_EQ(f["subnet"], "255.0.0.0");
    EXPECT_EQ(f["gateway"], "10.1.2.1");
    // The changes went to module 3 only; module 0 keeps its address.
    EXPECT_EQ(Status(0)["ip"], "192.168.1.100") << "another module is left alone";
}

// kFirmware holds an address record, one data record and the end record; the dry run counts one
// record, 36 bytes and the checksum FD59.
TEST_F(Cli, UploadChecksTheFileFirstAndDryRunSendsNothing) {
    TempFile hex(kFirmware);
    // Taken before the dry run, so the next status can show that the dry run added no request of
    // its own.
    const uint32_t before = Status()["requests"];
    const json dry = J({"upload", hex.Path(), "--dry-run"});
    EXPECT_EQ(dry["file"], hex.Path());
    EXPECT_EQ(dry["records"], 1);
    EXPECT_EQ(dry["bytes"], 36);
    EXPECT_EQ(dry["checksum"], "FD59");
    EXPECT_EQ(dry["dry_run"], true);
    EXPECT_EQ(dry["accepted"], nullptr);
    json f = Status();
    // The +1 is the request of Status() itself: the dry run sent nothing to the module.
    EXPECT_EQ(f["requests"], before + 1) << "only the status request";
    EXPECT_EQ(f["uploads"], 0);

    // The real upload of the same file, accepted by the module and counted in "uploads".
    const json sent = J({"upload", hex.Path()});
    EXPECT_EQ(sent["accepted"], true);
    EXPECT_EQ(sent["dry_run"], false);
    EXPECT_TRUE(sent["elapsed_ms"].is_number());
    EXPECT_EQ(Status()["uploads"], 1);

    // Not a terminal: the summary and the result, no indicator.
    const Outcome text = V({"upload", hex.Path()});
    EXPECT_EQ(text.exit, 0) << text.err;
    // rfind at position 0 requires the summary to be the very first line of stdout.
    EXPECT_EQ(text.out.rfind(hex.Path() + ": 1 data record of 3 lines, 36 bytes to send, checksum FD59\n", 0), 0u)
        << text.out;
    EXPECT_NE(text.out.find("upload accepted by the module"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("waiting"), std::string::npos) << text.out;
    // Each accepted upload adds one to the module's counter: two after the JSON and text uploads.
    EXPECT_EQ(Status()["uploads"], 2);
}

// Runs the client on a terminal, with the module's answer to "UFin" delayed 700 ms so that the
// indicator gets drawn.
TEST_F(Cli, UploadShowsTheWaitOnATerminal) {
    TempFile hex(kFirmware);
    // The module answers the upload late, so the indicator gets drawn.
    ASSERT_TRUE(sim.Control("fault delay:ms=700,command=UFin,module=0"));
    Child c({VELKOR_CLI_PATH, "--host", sim.Ip(), "upload", hex.Path()}, /*terminal=*/true);
    EXPECT_EQ(c.ExitCode(), 0) << c.Err();
    // The indicator starts with a carriage return so that each update overwrites the last.
    EXPECT_NE(c.Out().find("\rwaiting for the module:"), std::string::npos) << c.Out();
    // "4.0 s" is twice the default time-out of 2000 ms, the wait an upload gets.
    EXPECT_NE(c.Out().find(" s of 4.0 s"), std::string::npos) << c.Out();
    EXPECT_NE(c.Out().find("upload accepted by the module"), std::string::npos) << c.Out();
}

// The answer to "UFin" is delayed 600000 ms, so the upload is still waiting when the test sends
// SIGINT.
TEST_F(Cli, CtrlCEndsTheUploadWaitAndErasesTheIndicator) {
    TempFile hex(kFirmware);
    ASSERT_TRUE(sim.Control("fault delay:ms=600000,command=UFin,module=0"));
    Child c({VELKOR_CLI_PATH, "--host", sim.Ip(), "upload", hex.Path()}, /*terminal=*/true);
    // Waits for the summary line, so the signal arrives after the file has been checked and the
    // upload started.
    ASSERT_TRUE(c.WaitLine("bytes to send")) << c.Err();
    c.Signal(SIGINT);
    // A stopped upload is a failure: exit status 1, with Ctrl+C named on stderr.
    EXPECT_EQ(c.ExitCode(), 1) << c.Out() << c.Err();
    EXPECT_NE(c.Err().find("Ctrl+C"), std::string::npos) << c.Err();
    // The signal can arrive before the indicator is drawn; only a drawn indicator has to be
    // erased.
    if (c.Out().find("waiting for the module") != std::string::npos) {
        // The erasure: carriage return, 60 spaces, carriage return, and it must be the last thing
        // on stdout.
        const std::string erase = "\r" + std::string(60, ' ') + "\r";
        ASSERT_GE(c.Out().size(), erase.size());
        EXPECT_EQ(c.Out().substr(c.Out().size() - erase.size()), erase) << "the indicator is left standing";
    }
}

// "sent" is the hex of the four command characters; the reply is 45 bytes, so 90 hex digits.
TEST_F(Cli, RawShowsTheReplyUnjudged) {
    const json st = J({"raw", "RSta"});
    EXPECT_EQ(st["sent"], "52537461");
    EXPECT_EQ(st["status_word"], "R_OK");
    EXPECT_EQ(st["reply"].get<std::string>().substr(0, 12), "525F4F4B2801");
    EXPECT_EQ(st["reply"].get<std::string>().size(), 2u * 45);
    EXPECT_EQ(st["reply_text"].get<std::string>().substr(0, 5), "R_OK(");
    EXPECT_EQ(st["module_code"], nullptr);

    // "_Err" is a reply like any other here: exit status 0, the code shown.
    const json err = J({"raw", "--hex", "57 41 44 4F", "01"});
    EXPECT_EQ(err["sent"], "5741444F01");
    EXPECT_EQ(err["status_word"], "_Err");
    EXPECT_EQ(err["reply"], "5F45727202000000");
    EXPECT_EQ(err["module_code"], 2);

    // The text escapes \x01 and \xff become bytes 01 and FF of the request.
    const json esc = J({"raw", "WADO\\x01\\xff"});
    EXPECT_EQ(esc["sent"], "5741444F01FF");
    EXPECT_EQ(esc["reply"], "575F4F4B01");
    // The simulator's port 0 is still an input here, so the raw write leaves its level at 0.
    EXPECT_EQ(J({"read"})["levels"][0], 0) << "an input port keeps its level";

    // The text form shows the request as a hex dump row and quotes the reply's status word.
    const Outcome text = V({"raw", "RSta"});
    EXPECT_EQ(text.exit, 0);
    EXPECT_NE(text.out.find("  0000  52 53 74 61"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("status word \"R_OK\"\n"), std::string::npos) << text.out;
}

// A JSON watch polling every 20 ms prints a "start" line with the lines high at the outset, then
// one "change" line per line that flips.
TEST_F(Cli, WatchPrintsEachChangeUntilCtrlC) {
    Child w({VELKOR_CLI_PATH, "--host", sim.Ip(), "--json", "watch", "--every", "20"});
    const auto start = w.WaitLine("\"start\"");
    ASSERT_TRUE(start) << w.Err();
    EXPECT_EQ(json::parse(*start)["high"], json::array());

    std::vector<json> changes;
    // Waits for the next "change" line and keeps it; false when none comes in time.
    auto next = [&] {
        const auto line = w.WaitLine("\"change\"");
        if (!line) return false;
        changes.push_back(json::parse(*line));
        return true;
    };
    ASSERT_TRUE(sim.Control("set input 5 1"));
    ASSERT_TRUE(next()) << w.Err();
    ASSERT_TRUE(sim.Control("set port 2 0x03"));
    ASSERT_TRUE(next() && next()) << w.Err();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0]["line"], 5);
    EXPECT_EQ(changes[0]["value"], 1);
    EXPECT_EQ(changes[1]["line"], 16);
    EXPECT_EQ(changes[2]["line"], 17);
    // Every change carries a time string and a non-negative elapsed time in milliseconds.
    for (const json &c : changes) {
        EXPECT_TRUE(c["time"].is_string());
        EXPECT_GE(c["elapsed_ms"].get<long>(), 0);
    }

    // SIGINT ends the watch with a "stop" line that counts the changes, and exit status 0.
    w.Signal(SIGINT);
    const auto stop = w.WaitLine("\"stop\"");
    ASSERT_TRUE(stop) << w.Out();
    EXPECT_EQ(json::parse(*stop)["changes"], 3);
    EXPECT_EQ(w.ExitCode(), 0);

    const Outcome text = V({"watch", "--every", "20", "--duration", "200"});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_NE(text.out.find("inputs 20 00 03 00 00 00, high lines: 5 16 17\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  stopped after "), std::string::npos) << text.out;
    // Lines named after the command show only those lines, each as LINE=VALUE.
    const Outcome some = V({"watch", "--every", "20", "--duration", "200", "5", "8"});
    EXPECT_EQ(some.exit, 0) << some.err;
    EXPECT_NE(some.out.find("  lines 5=1 8=0\n"), std::string::npos) << some.out;
}

// With a 300 ms time-out, modules 0, 2 and 3 answer; module 1 swallows the request and times out.
// The connect time-out defaults to the time-out.
TEST_F(Cli, ScanListsTheModulesThatAnswerOnAHostOrARange) {
    const json j = J({"--timeout", "300", "scan"});
    EXPECT_EQ(j["answering"], 3) << "module 2 answers \"_Err\": it is there";
    EXPECT_EQ(j["hosts"], 1);
    EXPECT_EQ(j["timeout_ms"], 300);
    EXPECT_EQ(j["connect_timeout_ms"], 300);
    // One entry per port that took the connection; nothing listens on 4-15.
    const json &ports = j["ports"];
    // Four entries, for port indices 0 to 3; ports of indices 4 to 15 refused the connection and
    // are left out.
    ASSERT_EQ(ports.size(), 4u) << j.dump();
    EXPECT_EQ(ports[0]["answers"], true);
    EXPECT_EQ(ports[0]["host"], sim.Ip());
    EXPECT_EQ(ports[0]["status"]["module_index"], 0);
    EXPECT_EQ(ports[3]["status"]["ip"], "192.168.1.103");
    // The silent module 1 took the connection but did not answer: "answers" is false, with
    // ERROR_TIMEOUT.
    EXPECT_EQ(ports[1]["answers"], false);
    EXPECT_EQ(ports[1]["error"]["name"], "ERROR_TIMEOUT");
    // An "_Err" reply counts as an answer: module 2 is there, its code 77 is shown.
    EXPECT_EQ(ports[2]["error"]["module_code"], 77);
    EXPECT_EQ(ports[2]["answers"], true);
    // -p 2 scans that port index alone, so the summary counts 1 of 1.
    const Outcome refused = V({"-p", "2", "scan"});
    EXPECT_EQ(refused.exit, 0) << refused.err;
    EXPECT_NE(refused.out.find("yes, \"_Err\" to the status request: module code 77\n"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("1 of 1 port answer\n"), std::string::npos) << refused.out;

    // A range: the simulator's address and its neighbour, port index 3 only.
    const json range = J({"-p", "3", "scan", sim.Ip() + "/31", "--parallel", "1"});
    EXPECT_EQ(range["hosts"], 2);
    EXPECT_EQ(range["port_indices"], json::array({3}));
    ASSERT_EQ(range["ports"].size(), 1u) << range.dump();
    EXPECT_EQ(range["ports"][0]["host"], sim.Ip());
    EXPECT_EQ(range["ports"][0]["port"], 51939);
    // Options may follow the range: "-p 0" after it, and two hosts give "1 of 2 ports answer".
    const Outcome text = V({"scan", sim.Ip() + "/31", "-p", "0"});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_NE(text.out.find(sim.Ip() + "  "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("module 0, firmware 1.4, ip 192.168.1.100\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("1 of 2 ports answer\n"), std::string::npos) << text.out;

    // Nothing listens at a fresh address: exit status 1.
    const Outcome none = clitest::Velkor({"--host", vkrtest::NextLoopback(), "scan"});
    EXPECT_EQ(none.exit, 1);
    EXPECT_NE(none.out.find("0 of 16 ports answer"), std::string::npos) << none.out;
}

// ------------------------------------------------------------------ failures

struct FailureCase {
    // The name is both the test's name, through the lambda at the end of the instantiation, and
    // what gtest prints for the case.
    const char *name;
    friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
    std::vector<std::string> args;  // {ip} and {file} are replaced
    std::string message;            // the stderr line
    const char *errorName;
    int moduleCode;  // -1: null
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

// Each case runs twice against a fresh simulator and firmware file: as text and with --json. Both
// must exit 1 with the same stderr line; the JSON adds the error name, code and module meaning.
TEST_P(Failures, ExitOneWithTheCodeItsNameAndASentence) {
    const FailureCase &c = GetParam();
    Sim sim;
    TempFile hex(kFirmware);
    // Replaces the first occurrence of each placeholder, "{ip}" by the simulator's address and
    // "{file}" by the firmware path.
    auto fill = [&](std::string s) {
        for (const auto &[key, value] : {std::pair<std::string, std::string>{"{ip}", sim.Ip()}, {"{file}", hex.Path()}})
            if (auto at = s.find(key); at != std::string::npos) s.replace(at, key.size(), value);
        return s;
    };
    std::vector<std::string> args{"--host", sim.Ip()};
    for (const auto &a : c.args) args.push_back(fill(a));
    const std::string message = fill(c.message);

    const Outcome text = clitest::Velkor(args);
    EXPECT_EQ(text.exit, 1);
    EXPECT_EQ(text.err, message + "\n");
    // The failure goes to stderr only; stdout in the text form must not name an error.
    EXPECT_EQ(text.out.find("ERROR_"), std::string::npos) << "failures go to stderr: " << text.out;

    // --json is appended after the command's arguments; stderr must stay the same as without it.
    args.push_back("--json");
    const Outcome js = clitest::Velkor(args);
    EXPECT_EQ(js.exit, 1);
    EXPECT_EQ(js.err, message + "\n");
    const json j = Parse(js);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"]["name"], c.errorName);
    EXPECT_EQ(j["error"]["message"], message);
    // Beyond the message, the JSON error always carries a non-empty "text".
    EXPECT_FALSE(j["error"]["text"].get<std::string>().empty());
    if (c.moduleCode < 0)
        EXPECT_EQ(j["error"]["module_code"], nullptr);
    else
        EXPECT_EQ(j["error"]["module_code"], c.moduleCode);
    // The module's code in words; 77 is none of the module's own.
    if (c.moduleCode < 0)
        EXPECT_EQ(j["error"]["module_meaning"], nullptr);
    else
        EXPECT_EQ(j["error"]["module_meaning"], c.moduleCode == 3 ? "value out of range" : "not a code this version knows");
}

// The message of every case against module 2, whose fault answers each request with "_Err" and
// code 77.
const char kErr77[] =
    "ERROR_BAD_NET_RESP (58): the module refused the request with \"_Err\", module code 77 (not a code this version "
    "knows)";

// Port numbers follow 51936 + index: 51937 for index 1, 51939 for 3, 51941 for 5. "1s" reads as
// 1000 ms, and an upload waits twice its time-out: 200 ms gives 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failures,
    ::testing::Values(
        FailureCase{"TimeOut", {"--port-index", "1", "--timeout", "300", "status"},
                    "ERROR_TIMEOUT (1460): no reply from {ip} port 51937 within 300 ms", "ERROR_TIMEOUT", -1},
        FailureCase{"TimeOutInSeconds", {"-p", "1", "-t", "1s", "status"},
                    "ERROR_TIMEOUT (1460): no reply from {ip} port 51937 within 1000 ms", "ERROR_TIMEOUT", -1},
        FailureCase{"UploadWaitsTwiceTheTimeOut", {"--port-index", "1", "--timeout", "200", "upload", "{file}"},
                    "ERROR_TIMEOUT (1460): no reply from {ip} port 51937 within 400 ms", "ERROR_TIMEOUT", -1},
        // The module's code comes from the thread that made the call.
        FailureCase{"ErrOnUpload", {"--port-index", "2", "upload", "{file}"}, kErr77, "ERROR_BAD_NET_RESP", 77},
        FailureCase{"ErrOnRead", {"--port-index", "2", "read"}, kErr77, "ERROR_BAD_NET_RESP", 77},
        FailureCase{"ErrOnWrite", {"--port-index", "2", "write", "3", "on"}, kErr77, "ERROR_BAD_NET_RESP", 77},
        FailureCase{"ErrOnNet", {"--port-index", "2", "net", "--gateway", "0.0.0.0"}, kErr77, "ERROR_BAD_NET_RESP",
                    77},
        FailureCase{"ModuleRefusesSevenPorts", {"configure", "00000000000000", "3F"},
                    "ERROR_BAD_NET_RESP (58): the module refused the request with \"_Err\", module code 3 (value out "
                    "of range)",
                    "ERROR_BAD_NET_RESP", 3},
        // The library's sentence for 13 also covers an upload's HEX file;
        // a read says what went wrong with it.
        FailureCase{"GarbledRead", {"--port-index", "3", "read"},
                    "ERROR_INVALID_DATA (13): the reply was garbled: its status word is not the one this request "
                    "expects ({ip} port 51939)",
                    "ERROR_INVALID_DATA", -1},
        FailureCase{"NothingListens", {"--port-index", "5", "status"},
                    "ERROR_NO_NET_OR_BAD_PATH (1203): cannot connect to {ip} port 51941 (port index 5)",
                    "ERROR_NO_NET_OR_BAD_PATH", -1}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ refusals

struct RefusalCase {
    // An empty `file` is the default: the case needs no file and "{file}" becomes a path where
    // none exists.
    RefusalCase(const char *name, std::vector<std::string> args, const char *message, std::string file = {})
        : name(name), args(std::move(args)), message(message), file(std::move(file)) {}
    const char *name;
    friend void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
    std::vector<std::string> args;  // {file} is replaced by a file holding `file`
    const char *message;            // part of the stderr text
    std::string file;               // none: a path where no file is
};

// n copies of s; Repeat("00", 251) is 251 bytes of hex, one past what write-all takes.
std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A module's reply to "RSta": a status block of layout 1 whose six
// direction bytes are `directions`.
vkrtest::Bytes StatusReply(int directions) {
    // The 16 bytes before the counters: layout, firmware and module bytes, then address, subnet
    // and gateway.
    vkrtest::Bytes block = vkrtest::B({1, 1, 4, 0, 192, 168, 1, 100, 255, 255, 255, 0, 192, 168, 1, 1});
    // With 17 counter bytes, 6 direction bytes and 1 latch byte the block is 16 + 17 + 6 + 1 = 40
    // bytes, the size a status reply must have.
    block += vkrtest::Bytes(17, '\0');  // counters
    block += vkrtest::Bytes(6, char(directions));
    block += vkrtest::B({0x3F});
    return vkrtest::Frame("R_OK" + vkrtest::Frame(block));
}

// Parameterised over the RefusalCase list of the instantiation below.
class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal is made against a raw loopback peer that records every byte
// of the first connection it gets: the command sent afterwards must be that
// first connection, and its request all the peer received.
TEST_P(Refusals, ExitTwoAndNothingSent) {
    const RefusalCase &c = GetParam();
    // The peer takes one connection: the first to arrive.
    vkrtest::ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    // 0xFF makes every line an output, so the write at the end goes out without an input note.
    peer.Reply(5, StatusReply(0xFF)).Reply(5 + 18, vkrtest::B({4, 'W', '_', 'O', 'K'}));
    peer.Start();
    std::unique_ptr<TempFile> file;
    // A file is written only for cases that give contents; the others get the path of a file that
    // does not exist.
    if (!c.file.empty()) file = std::make_unique<TempFile>(c.file);

    std::vector<std::string> args{"--host", peer.Ip()};
    for (std::string a : c.args) {
        // The missing-file path lies in gtest's temporary directory and is never created.
        if (a == "{file}") a = file ? file->Path() : ::testing::TempDir() + "velkor-cli-no-such-file.hex";
        args.push_back(a);
    }
    // Each refused command runs twice, then once more with --json appended; both must exit 2, name
    // the problem on stderr and print nothing on stdout.
    for (bool asJson : {false, true}) {
        if (asJson) args.push_back("--json");
        const Outcome r = clitest::Velkor(args);
        EXPECT_EQ(r.exit, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
        EXPECT_EQ(r.out, "");
    }

    // This write must be the peer's only connection: had a refused run connected, it would have
    // been the first and the peer would not have taken this one.
    const Outcome sent = clitest::Velkor({"--host", peer.Ip(), "write", "47", "on"});
    EXPECT_EQ(sent.exit, 0) << sent.err;
    ASSERT_TRUE(peer.WaitScriptDone());
    EXPECT_EQ(peer.Connections(), 1u);
    EXPECT_EQ(vkrtest::Hex(peer.Received()),
              vkrtest::Hex(vkrtest::B({4, 'R', 'S', 't', 'a', 0x11, 'W', 'P', 'D', 'O', 12, 0, 0, 0, 0, 0, 0x80, 0, 0, 0,
                                       0, 0, 0x80})));
}

// Limits traced: a raw frame holds 255 bytes, and a command code (4) plus an inner length byte (1)
// leave 250, so 251 bytes of write-all and 126 + 126 of write-masked are refused. 51938 is port
// index 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(
        RefusalCase{"LineTooHigh", {"write", "48", "on"}, "not in range"},
        RefusalCase{"LineNegative", {"write", "-1", "on"}, "-1"},
        RefusalCase{"LineStateNotOnOff", {"write", "5", "maybe"}, "maybe"},
        RefusalCase{"OddHex", {"write-all", "0"}, "\"0\" has an odd number of hex digits"},
        RefusalCase{"OddHexAmongOthers", {"write-all", "01", "234"}, "\"234\" has an odd number of hex digits"},
        RefusalCase{"NotHex", {"write-all", "0g"}, "\"0g\" is not hexadecimal"},
        RefusalCase{"WriteAllTooLong", {"write-all", Repeat("00", 251)}, "251 bytes do not fit one frame (at most 250)"},
        RefusalCase{"MaskAndDataDiffer", {"write-masked", "0F", "0102"}, "MASK has 1 byte and DATA 2"},
        RefusalCase{"MaskedTooLong", {"write-masked", Repeat("FF", 126), Repeat("00", 126)}, "do not fit one frame"},
        RefusalCase{"MaskOdd", {"write-masked", "F", "01"}, "odd number of hex digits"},
        RefusalCase{"PortBitsMissing", {"configure", "00FF"}, "PORTBITS"},
        RefusalCase{"PortBitsWrongCount", {"configure", "000000000000", "3F00"},
                    "6 configuration bytes take 1 port-bit byte, not 2"},
        RefusalCase{"ConfigTooLong", {"configure", Repeat("00", 222), Repeat("00", 28)}, "222 bytes do not fit"},
        RefusalCase{"RawOddHex", {"raw", "--hex", "5"}, "odd number of hex digits"},
        RefusalCase{"RawTooLong", {"raw", Repeat("A", 256)}, "256 bytes do not fit one frame (at most 255)"},
        RefusalCase{"RawEmpty", {"raw", ""}, "nothing to send"},
        RefusalCase{"RawBadEscape", {"raw", "RSta\\q"}, "unknown escape"},
        RefusalCase{"RawShortEscape", {"raw", "RSta\\x4"}, "\\x needs two hex digits"},
        RefusalCase{"NetNothing", {"net"}, "give one of --ip, --subnet and --gateway, or all three"},
        RefusalCase{"NetTwo", {"net", "--ip", "10.0.0.1", "--subnet", "255.0.0.0"}, "or all three"},
        RefusalCase{"NetNotAnAddress", {"net", "--ip", "10.0.0"}, "\"10.0.0\" is not a dotted IPv4 address"},
        RefusalCase{"NetOctetTooLarge", {"net", "--gateway", "10.0.0.256"}, "not a dotted IPv4 address"},
        RefusalCase{"NetLeadingZero", {"net", "--ip", "10.0.0.010"}, "leading zero"},
        RefusalCase{"NetAllOnes", {"net", "--subnet", "255.255.255.255"}, "255.255.255.255 cannot be sent"},
        RefusalCase{"UploadMissingFile", {"upload", "{file}"}, "no such file"},
        RefusalCase{"UploadLowerCase", {"upload", "{file}"}, "line 2: character 12 of the data record is not a hex",
                    ":020000040000FA\n:0100000055aa\n"},
        RefusalCase{"UploadNoColon", {"upload", "--dry-run", "{file}"}, "line 1: a record must begin with ':'",
                    " :0100000055AA\n"},
        RefusalCase{"UploadRecordTooLong", {"upload", "{file}"}, "line 1: a data record of 253 characters",
                    ":79000000" + Repeat("00", 121) + "87\n:00000001FF\n"},
        // The upload check reads every record, not just the data records.
        RefusalCase{"UploadBadChecksum", {"upload", "--dry-run", "{file}"}, "line 1: checksum AB is wrong (the record's bytes need AA)",
                    ":0100000055AB\n:00000001FF\n"},
        RefusalCase{"UploadTruncated", {"upload", "{file}"}, "line 1: the record says 2 data bytes but holds 1",
                    ":0200000055AA\n:00000001FF\n"},
        RefusalCase{"UploadCutShort", {"upload", "{file}"}, "line 2: a record of 7 characters is cut short",
                    ":0100000055AA\n:000000\n"},
        RefusalCase{"UploadBadAddressRecord", {"upload", "{file}"}, "line 1: checksum FB is wrong",
                    ":020000040000FB\n:0100000055AA\n:00000001FF\n"},
        RefusalCase{"UploadEmpty", {"upload", "{file}"}, "holds no data record: there is nothing to upload", "\n"},
        RefusalCase{"UploadText", {"upload", "{file}"}, "line 1: a record must begin with ':'", "hello world\n"},
        RefusalCase{"UploadOnlyEnd", {"upload", "{file}"}, "holds no data record", ":00000001FF\n"},
        RefusalCase{"UploadNoEnd", {"upload", "{file}"}, "has no end-of-file record (:00000001FF)", ":0100000055AA\n"},
        RefusalCase{"UploadAfterEnd", {"upload", "{file}"}, "line 3: nothing may follow the end-of-file record (line 2)",
                    ":0100000055AA\n:00000001FF\n:0100000055AA\n"},
        RefusalCase{"UploadUnknownType", {"upload", "{file}"}, "line 2: record type 06 is not Intel HEX",
                    ":0100000055AA\n:00000006FA\n:00000001FF\n"},
        // What a user types wrong, and what the message says.
        RefusalCase{"NotANumber", {"--port-index", "x", "status"}, "--port-index: \"x\" is not a number"},
        RefusalCase{"NotADuration", {"--timeout", "2x", "status"}, "\"2x\" is not a duration"},
        RefusalCase{"DurationOutOfRange", {"-t", "2h", "status"}, "--timeout: 2h is not in range 1 ms to 1 h"},
        RefusalCase{"ConnectTimeoutZero", {"--connect-timeout", "0ms", "status"}, "0ms is not in range 1 ms to 1 h"},
        RefusalCase{"HostWithPort", {"--host", "127.0.0.1:51940", "status"}, "holds a port: give the address alone"},
        RefusalCase{"HostOctal", {"--host", "010.0.0.1", "status"}, "leading zero"},
        RefusalCase{"MistypedCommand", {"stauts"}, "unknown command \"stauts\": did you mean status?"},
        RefusalCase{"UsageHint", {"write", "5"}, "\nRun 'velkor write --help' for the options.\n"},
        RefusalCase{"WriteBadValue", {"write", "2=1", "3=maybe"}, "\"maybe\" is not a line value: 1/0, on/off, high/low or active/inactive"},
        RefusalCase{"WriteLineTwice", {"write", "2=1", "2=0"}, "line 2 is given twice"},
        RefusalCase{"WriteNoValue", {"write", "2=1", "3"}, "write LINE=VALUE"},
        RefusalCase{"ReadLineTooHigh", {"read", "5", "48"}, "48 is not in range 0 to 47"},
        RefusalCase{"NumericWithoutLines", {"read", "--numeric"}, "--numeric goes with LINE"},
        RefusalCase{"WatchBadEdge", {"watch", "--edges", "up"}, "up"},
        RefusalCase{"WatchBadFormat", {"watch", "--format", "%q"}, "\"%q\" is not a field"},
        RefusalCase{"ScanRangeTooLarge", {"scan", "10.0.0.0/8"}, "scan at most 4096 at a time"},
        RefusalCase{"ScanRangeBackwards", {"scan", "10.0.0.9-3"}, "the range ends before it begins"},
        RefusalCase{"ScanBadPrefix", {"scan", "10.0.0.0/33"}, "prefix length"},
        RefusalCase{"PortIndexTooHigh", {"--port-index", "16", "status"}, "not in range"},
        RefusalCase{"TimeoutZero", {"--timeout", "0", "status"}, "not in range"},
        RefusalCase{"LatchTooHigh", {"read", "--latch", "256"}, "not in range"},
        RefusalCase{"UnknownCommand", {"frobnicate"}, "velkor: unknown command \"frobnicate\"\nRun 'velkor --help'"},
        // What other tools taught the user.
        RefusalCase{"NoCommand", {}, "usage: velkor [-H HOST] [-p INDEX]"},
        RefusalCase{"PortOption", {"--port", "2", "status"},
                    "there is no --port option: did you mean --port-index 2? (TCP port 51938)"},
        RefusalCase{"PortOptionWithAPort", {"status", "--port=51938"}, "port 51938 is --port-index 2 (-p 2)"},
        RefusalCase{"PortIndexGivenAPort", {"-p", "51938", "status"}, "51938 is a TCP port: that is port index 2 (-p 2)"},
        RefusalCase{"GetIsRead", {"get", "5"}, "unknown command \"get\": did you mean read?"},
        RefusalCase{"HelpOfNoCommand", {"help", "stauts"}, "unknown command \"stauts\": did you mean status?"},
        RefusalCase{"WriteHighLowNamed", {"write", "5", "maybe"}, "1/0, on/off, high/low or active/inactive"},
        RefusalCase{"PulseBadTime", {"write", "3", "pulse", "forever"}, "pulse: \"forever\" is not a duration"},
        RefusalCase{"ToggleTakesNothing", {"write", "3", "toggle", "on"}, "write LINE toggle takes nothing more"},
        RefusalCase{"WatchJsonAndFormat", {"--json", "watch", "--format", "%o"},
                    "--json and --format each choose the output: give one"},
        RefusalCase{"WatchCsvAndFormat", {"watch", "--csv", "--format", "%o"}, "each choose the output: give one"},
        RefusalCase{"ReadCountNegative", {"read", "--count", "-1"}, "not in range"},
        RefusalCase{"RetryTooMany", {"--retry", "x", "status"}, "--retry: \"x\" is not a number"},
        RefusalCase{"PanelListenBadAddress", {"panel", "--listen", "localhost"}, "'localhost' is not an IP address"}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ answers that were wrong

TEST(WrongAnswers, JsonIsPrintedWhateverBytesTheHostOrFileNameHold) {
    // A host that is not UTF-8: a failure in JSON, not an abort.
    const Outcome host = clitest::Velkor({"--json", "--host", "caf\xe9", "status"});
    // "caf\xe9" is not UTF-8 and does not resolve: exit 1, yet a JSON failure is still printed,
    // with the host's bad byte shown as U+FFFD.
    EXPECT_EQ(host.exit, 1) << host.err;
    const json h = Parse(host);
    EXPECT_EQ(h["ok"], false);
    // EF BF BD is U+FFFD in UTF-8, standing where the byte E9 was.
    EXPECT_EQ(h["host"], "caf\xef\xbf\xbd");
    EXPECT_EQ(h["error"]["name"], "ERROR_NO_NET_OR_BAD_PATH");
    EXPECT_NE(host.err.find("cannot resolve"), std::string::npos) << host.err;

    // A file name that is not UTF-8: the module takes the upload, and the
    // exit status and the JSON say so.
    Sim sim;
    TempFile hex(kFirmware);
    // Two bytes that are not UTF-8 are added to the file name; the module still takes the upload.
    const std::string odd = hex.Path() + "-\xff\xfe.hex";
    ASSERT_EQ(std::rename(hex.Path().c_str(), odd.c_str()), 0);
    const Outcome up = clitest::Velkor({"--json", "--host", sim.Ip(), "upload", odd});
    // Renamed back whatever the upload did, so that TempFile removes the file it made.
    std::rename(odd.c_str(), hex.Path().c_str());
    EXPECT_EQ(up.exit, 0) << up.err;
    const json u = Parse(up);
    EXPECT_EQ(u["accepted"], true);
    // Each of the two bytes becomes one U+FFFD in the JSON "file".
    EXPECT_EQ(u["file"], hex.Path() + "-\xef\xbf\xbd\xef\xbf\xbd.hex");
    const Outcome status = clitest::Velkor({"--json", "--host", sim.Ip(), "status"});
    // The upload reached the module: its counter shows 1.
    EXPECT_EQ(Parse(status)["fields"]["uploads"], 1);
}

using clitest::FullListener;

// Against this listener the connection is not made; the client must give up within its connect
// time-out and name the address and port.
TEST(WrongAnswers, ConnectingEndsWithinTheConnectTimeOut) {
    FullListener l;
    ASSERT_TRUE(l.Full());
    // Without --connect-timeout the connect time-out is the 500 ms time-out, and the message says
    // "no connection", not "no reply".
    const Outcome status = clitest::Velkor({"--host", l.Ip(), "--timeout", "500", "status"});
    EXPECT_EQ(status.exit, 1) << status.err;
    EXPECT_EQ(status.err, "ERROR_TIMEOUT (1460): no connection to " + l.Ip() + " port 51936 within 500 ms\n");

    // An explicit --connect-timeout of 300ms is the wait the message names.
    const Outcome own = clitest::Velkor({"--host", l.Ip(), "--connect-timeout", "300ms", "--json", "read"});
    EXPECT_EQ(own.exit, 1) << own.err;
    EXPECT_EQ(Parse(own)["error"]["message"],
              "ERROR_TIMEOUT (1460): no connection to " + l.Ip() + " port 51936 within 300 ms");

    // A scan that reaches nothing through this listener answers 0 of 16 and exits 1.
    const Outcome scan = clitest::Velkor({"--host", l.Ip(), "--connect-timeout", "300", "scan"});
    EXPECT_EQ(scan.exit, 1) << scan.err;
    EXPECT_NE(scan.out.find("0 of 16 ports answer"), std::string::npos) << scan.out;
}

// The peer takes bytes until a million have arrived, so the watch's first read is never answered.
TEST(WrongAnswers, CtrlCStopsAWatchAtOnceAndSaysTheModuleNeverAnswered) {
    vkrtest::ScriptedPeer peer;  // takes the request, never answers
    ASSERT_TRUE(peer.Listening());
    peer.AwaitBytes(1000000);
    peer.Start();
    // A ten-minute time-out: the test only passes if Ctrl+C ends the waiting read, not the
    // time-out.
    Child w({VELKOR_CLI_PATH, "--host", peer.Ip(), "--timeout", "10m", "--json", "watch"});
    // Five bytes is one "RADI" request: the watch is waiting for its first reply.
    ASSERT_TRUE(peer.WaitReceived(5)) << w.Err();
    w.Signal(SIGINT);
    // Well within the ten-minute time-out.
    EXPECT_EQ(w.ExitCode(), 1) << w.Out() << w.Err();
    // A wait of 0 searches the output already collected; the stop line must count 0 reads.
    const auto stop = w.WaitLine("\"stop\"", 0);
    ASSERT_TRUE(stop) << w.Out();
    EXPECT_EQ(json::parse(*stop)["reads"], 0);
}

// Reading frames: "RADI" asks for the six levels.
const vkrtest::Bytes kRadi = vkrtest::B({4, 'R', 'A', 'D', 'I'});
// A 12-byte reply to "RADI" whose first level byte, port 0, is `first`; the other five are zero.
vkrtest::Bytes Levels(int first) { return vkrtest::B({11, 'R', '_', 'O', 'K', 6, first, 0, 0, 0, 0, 0}); }

TEST(WrongAnswers, AWatchReconnectsAfterATimeOutSoALateReplyIsNeverAReading) {
    vkrtest::RawPeer peer;
    ASSERT_TRUE(peer.Listening());
    Child w({VELKOR_CLI_PATH, "--host", peer.Ip(), "--timeout", "300", "--json", "watch", "--every", "20"});
    vkrtest::Bytes got;
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Read(5, got));
    // The first read answered with all lines low, which the "start" line reports.
    ASSERT_TRUE(peer.Send(Levels(0)));
    ASSERT_TRUE(w.WaitLine("\"start\"")) << w.Err();
    ASSERT_TRUE(peer.Read(5, got));  // the second read: left to time out
    const auto error = w.WaitLine("\"error\"");
    ASSERT_TRUE(error) << w.Out() << w.Err();
    EXPECT_EQ(json::parse(*error)["error"]["name"], "ERROR_TIMEOUT");
    // The result is not checked: the client may already have closed this connection.
    peer.Send(Levels(0x01));  // the late reply: line 0 high
    // The watch goes on, on a new connection.
    ASSERT_TRUE(peer.Accept()) << w.Out() << w.Err();
    // Three reads on the new connection, each an exact "RADI" request answered with all lines low,
    // so no change is ever seen.
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(peer.Read(5, got));
        EXPECT_EQ(vkrtest::Hex(got), vkrtest::Hex(kRadi));
        ASSERT_TRUE(peer.Send(Levels(0)));
    }
    // A fourth request is waiting when SIGINT arrives.
    ASSERT_TRUE(peer.Read(5, got));
    w.Signal(SIGINT);
    // One read failed, so the watch exits 1 even though it was stopped.
    EXPECT_EQ(w.ExitCode(), 1) << "a read failed";
    EXPECT_EQ(w.Out().find("\"change\""), std::string::npos) << w.Out();
    const auto stop = w.WaitLine("\"stop\"", 0);
    ASSERT_TRUE(stop) << w.Out();
    EXPECT_EQ(json::parse(*stop)["failed_reads"], 1);
    // At least the first read and the three on the new connection count as reads; the timed-out
    // one counts as failed.
    EXPECT_GE(json::parse(*stop)["reads"].get<int>(), 4);
}

// A read reply of another size than its command always gets answers another
// request (a repeated or a late reply): a failure that says so, never data,
// and nothing more is sent on that connection.
TEST(WrongAnswers, AReadReplyOfTheWrongSizeIsAFailureNotData) {
    // Each case gets a reply of the wrong size to its first request: a status block for a levels
    // read, levels for a status request.
    struct Case {
        std::vector<std::string> args;
        std::size_t request;  // bytes of the read request
        vkrtest::Bytes reply;
        std::string problem;
    } cases[] = {
        {{"read"}, 5, StatusReply(0), "the reply to \"RADI\" holds 40 bytes, not 6"},
        {{"read", "--latch", "1"}, 7, StatusReply(0), "the reply to \"RAWL\" holds 40 bytes, not 12"},
        {{"read", "5"}, 5, vkrtest::Frame("R_OK" + vkrtest::Frame(vkrtest::Bytes(12, '\xFF'))),
         "the reply to \"RADI\" holds 12 bytes, not 6"},
        {{"status"}, 5, Levels(0), "the reply to \"RSta\" holds 6 bytes, not 40"},
        {{"write", "3", "on"}, 5, Levels(0), "the reply to \"RSta\" holds 6 bytes, not 40"},  // the directions
    };
    // A fresh peer for each case, answering only the case's first request.
    for (const Case &c : cases) {
        vkrtest::ScriptedPeer peer;
        ASSERT_TRUE(peer.Listening());
        peer.Reply(c.request, c.reply);
        peer.Start();
        std::vector<std::string> args{"--host", peer.Ip(), "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = clitest::Velkor(args);
        SCOPED_TRACE(c.args[0] + " " + c.problem);
        EXPECT_EQ(r.exit, 1) << r.out << r.err;
        const json j = Parse(r);
        EXPECT_EQ(j["ok"], false);
        // No data key may appear: the reply must not be decoded as levels, fields or values.
        EXPECT_FALSE(j.contains("levels") || j.contains("fields") || j.contains("values")) << r.out;
        EXPECT_EQ(j["error"]["code"], 13);
        // The message names the request, the sizes and that the connection is out of step, then
        // the address.
        EXPECT_EQ(j["error"]["message"], "ERROR_INVALID_DATA (13): " + c.problem +
                                             ": it answers another request (the connection is out of step) (" +
                                             peer.Ip() + " port 51936)");
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
        // The client closes the connection after the failure, and the peer received nothing beyond
        // the request.
        ASSERT_TRUE(peer.WaitClientClosed());
        EXPECT_EQ(peer.Received().size(), c.request) << vkrtest::Hex(peer.Received());
    }
}

TEST(WrongAnswers, AWatchReconnectsAfterAReplyToAnotherRequest) {
    vkrtest::RawPeer peer;
    ASSERT_TRUE(peer.Listening());
    Child w({VELKOR_CLI_PATH, "--host", peer.Ip(), "--json", "watch", "--every", "20"});
    vkrtest::Bytes got;
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Read(5, got));
    ASSERT_TRUE(peer.Send(Levels(0)));
    ASSERT_TRUE(w.WaitLine("\"start\"")) << w.Err();
    ASSERT_TRUE(peer.Read(5, got));
    ASSERT_TRUE(peer.Send(StatusReply(0)));  // a status block, whose first byte would be line 0 high
    const auto error = w.WaitLine("\"error\"");
    ASSERT_TRUE(error) << w.Out() << w.Err();
    EXPECT_EQ(json::parse(*error)["error"]["name"], "ERROR_INVALID_DATA");
    // "reconnect" in the error line tells that the watch goes on over a new connection.
    EXPECT_EQ(json::parse(*error)["reconnect"], true);
    ASSERT_TRUE(peer.Accept()) << w.Out() << w.Err();
    // The first request on the new connection is again an exact "RADI".
    ASSERT_TRUE(peer.Read(5, got));
    EXPECT_EQ(vkrtest::Hex(got), vkrtest::Hex(kRadi));
    ASSERT_TRUE(peer.Send(Levels(0)));
    ASSERT_TRUE(peer.Read(5, got));
    w.Signal(SIGINT);
    // One failed read makes the exit status 1 after SIGINT.
    EXPECT_EQ(w.ExitCode(), 1) << "a read failed";
    EXPECT_EQ(w.Out().find("\"change\""), std::string::npos) << w.Out();
    const auto stop = w.WaitLine("\"stop\"", 0);
    ASSERT_TRUE(stop) << w.Out();
    EXPECT_EQ(json::parse(*stop)["failed_reads"], 1);
}

// The dry run runs without --host and reports the address record of kFirmware, which is not sent,
// in the text and as "address_records".
TEST(WrongAnswers, UploadDryRunCountsTheAddressRecordsTheLibraryLeavesOut) {
    TempFile hex(kFirmware);
    const Outcome text = clitest::Velkor({"upload", "--dry-run", hex.Path()});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_NE(text.out.find(": 1 data record of 3 lines, 36 bytes to send, checksum FD59\n"
                            "note: 1 address record (types 02-05) not sent"),
              std::string::npos)
        << text.out;
    const Outcome js = clitest::Velkor({"--json", "upload", "--dry-run", hex.Path()});
    EXPECT_EQ(Parse(js)["address_records"], 1);
}

// ------------------------------------------------------------------ habits

TEST_F(Cli, ReadPrintsJustTheLinesNamed) {
    ASSERT_TRUE(sim.Control("set input 5 1"));
    ASSERT_TRUE(sim.Control("set input 47 1"));
    EXPECT_EQ(V({"read", "5", "12", "47"}).out, "5=1 12=0 47=1\n");
    // --numeric prints only the values, in the order the lines were given: 12 then 5 gives "0 1".
    EXPECT_EQ(V({"read", "--numeric", "12", "5"}).out, "0 1\n");
    const json j = J({"read", "5", "12"});
    EXPECT_EQ(j["values"], json::parse(R"([{"line":5,"value":1},{"line":12,"value":0}])"));
}

TEST_F(Cli, WriteSetsSeveralLinesInOneRequest) {
    J({"configure", "FFFF00000000", "3F"});
    J({"write-all", "FF"});
    // Taken from a status request, which itself is part of the count.
    const uint32_t before = Status()["requests"];
    const json w = J({"write", "2=0", "3=off", "9=on", "10=active", "0=inactive", "12=1"});
    // The lines come back sorted, each with its value: off, inactive and 0 clear, on, active and 1
    // set.
    EXPECT_EQ(w["lines"], json::array({0, 2, 3, 9, 10, 12}));
    EXPECT_EQ(w["values"], json::array({0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(Status()["requests"], before + 3) << "the directions, one write, then this status request";
    EXPECT_EQ(J({"read"})["levels"], json::array({0xF2, 0x16, 0, 0, 0, 0}));
    // Values are case-blind ("ON"), and the text names each line written.
    EXPECT_EQ(V({"write", "2=1", "3=ON"}).out, "line 2 on, line 3 on\n");
}

// Writing the output register of an input line is allowed; the client says
// what it did and does not fail.
TEST_F(Cli, AWriteToAnInputLineSaysSoOnStderr) {
    // At power-on every line is an input.
    const Outcome one = V({"write", "2", "on"});
    // At power-on every line is an input: the write still succeeds, and a note goes to stderr.
    EXPECT_EQ(one.exit, 0) << one.err;
    EXPECT_EQ(one.out, "line 2 on\n");
    EXPECT_EQ(one.err, "velkor write: line 2 is an input: its output register is set, the line stays as the outside "
                       "world drives it\n");
    EXPECT_EQ(sim.Show(0)["outputs"][0], 0x04);
    // The line itself stays low, since the outside world drives an input.
    EXPECT_EQ(V({"read", "2"}).out, "2=0\n");
    // In JSON the note is the "warning" field; two lines use the plural form.
    EXPECT_EQ(J({"write", "2=1", "9=0"})["warning"],
              "lines 2 and 9 are inputs: their output registers are set, the lines stay as the outside world drives "
              "them");

    J({"configure", "0F0000000000", "00"});  // lines 0-3 outputs
    struct Case {
        std::vector<std::string> args;
        std::string note;  // on stderr after "velkor COMMAND: "
    } cases[] = {
        {{"write", "3", "on"}, ""},
        {{"write", "3=1", "4=1"}, "line 4 is an input: its output register is set, the line stays as the outside "
                                  "world drives it"},
        {{"write-masked", "3001", "3001"}, "lines 4, 5 and 8 are inputs: their output registers are set, the lines "
                                           "stay as the outside world drives them"},
        {{"write-masked", "0F", "00"}, ""},
        {{"write-all", "0F"}, ""},  // zeros asked of the inputs
        {{"write-all", "81"}, "line 7 is an input: its output register is set, the line stays as the outside world "
                              "drives it"},
    };
    for (const Case &c : cases) {
        const Outcome r = V(c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        // Each note on stderr is prefixed with "velkor COMMAND: "; an empty note means stderr
        // stays empty.
        EXPECT_EQ(r.err, c.note.empty() ? "" : "velkor " + c.args[0] + ": " + c.note + "\n") << c.args[1];
        std::vector<std::string> js = c.args;
        js.insert(js.begin(), "--json");
        const Outcome q = V(js);
        // The same run with --json: the warning field holds the note, or null when there is none.
        EXPECT_EQ(Parse(q)["warning"], c.note.empty() ? json(nullptr) : json(c.note)) << c.args[1];
    }
}

// The argument rules shared with the Python package and the panel: what the
// client refuses reaches nothing, what it takes reaches the module.
TEST_F(Cli, ArgumentsFollowTheSharedTable) {
    // Each row is CALL, tab, ARGS, tab, VERDICT; blank lines and lines starting with '#' are
    // skipped.
    std::ifstream table(VELKOR_ARGUMENT_CASES);
    ASSERT_TRUE(table) << VELKOR_ARGUMENT_CASES;
    // Bytes as the table writes them: hex, HH*N for N copies, - for none.
    auto hex = [](const std::string &t) {
        // "-" is no bytes, "HH*N" is N copies of HH ("00*3" is "000000"), anything else is taken
        // as written.
        if (t == "-") return std::string();
        const auto star = t.find('*');
        return star == std::string::npos ? t : Repeat(t.substr(0, star), std::stoi(t.substr(star + 1)));
    };
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string call, argText, verdict;
        std::getline(fields, call, '\t');
        std::getline(fields, argText, '\t');
        std::getline(fields, verdict);
        std::vector<std::string> a;
        std::istringstream words(argText);
        for (std::string w; words >> w;) a.push_back(w);
        std::vector<std::string> args;
        // Each call of the table becomes one client command; an unknown call ends the test with
        // FAIL.
        if (call == "write_line") args = {"write", a.at(0), a.at(1)};
        else if (call == "write_all") args = {"write-all", hex(a.at(0))};
        else if (call == "write_masked") args = {"write-masked", hex(a.at(0)), hex(a.at(1))};
        else if (call == "configure") args = {"configure", hex(a.at(0)), hex(a.at(1))};
        else if (call == "read_latched") args = {"read", "--latch", a.at(0)};
        else if (call == "raw") args = {"raw", "--hex", hex(a.at(0))};
        else FAIL() << "unknown call in the table: " << line;
        ++rows;
        // The simulator's request counter before and after shows whether anything reached module
        // 0.
        const uint32_t before = sim.Show(0)["requests"];
        const Outcome r = V(args);
        const uint32_t after = sim.Show(0)["requests"];
        // A "bad" row must be refused with exit 2 and reach nothing.
        if (verdict == "bad") {
            EXPECT_EQ(r.exit, 2) << line << "\n" << r.err;
            EXPECT_EQ(after, before) << line;
        } else {
            // Sent; the module may refuse it by its own rules.
            EXPECT_TRUE(r.exit == 0 || (r.exit == 1 && r.err.find("\"_Err\"") != std::string::npos))
                << line << "\n" << r.err;
            EXPECT_GT(after, before) << line;
        }
    }
    // More than 20 rows must have run, so that a table that fails to load or is cut short is
    // caught.
    EXPECT_GT(rows, 20);
}

// -n 1 with a 200 ms idle time-out and no changes ends early: exit status 3, with "(idle)" in the
// output.
TEST_F(Cli, WatchEndsAfterNEventsOfTheEdgesAndLinesAsked) {
    // Idle time-out before the events: the script learns it from the status.
    const Outcome idle = V({"watch", "-n", "1", "--idle-timeout", "200ms", "--every", "20"});
    EXPECT_EQ(idle.exit, 3) << idle.err;
    EXPECT_EQ(idle.out.rfind("watching the inputs of " + sim.Ip() + " port 51936 every 20 ms (Ctrl+C to stop)\n", 0),
              0u)
        << idle.out;
    EXPECT_NE(idle.out.find("(idle)"), std::string::npos) << idle.out;

    // Every line flips at once, again and again: the rising edges of lines
    // 5 and 7 are the first two events asked for.
    ASSERT_TRUE(sim.Control("pattern toggle 50"));
    const Outcome w = V({"watch", "-n", "2", "--edges", "rising", "--every", "20ms", "--format", "%o %E %e %v %h",
                         "5", "--lines", "7"});
    EXPECT_EQ(w.exit, 0) << w.err;
    // %o, %E, %e, %v and %h are rendered here as line, edge, 1, value and host: one output line
    // per event.
    EXPECT_EQ(w.out, "5 rising 1 1 " + sim.Ip() + "\n7 rising 1 1 " + sim.Ip() + "\n");
}

TEST_F(Cli, LatchedWatchSeesAPulseShorterThanThePoll) {
    Child w({VELKOR_CLI_PATH, "--host", sim.Ip(), "--json", "watch", "--latch", "--every", "2s", "-n", "2", "9"});
    ASSERT_TRUE(w.WaitLine("\"start\"")) << w.Err();
    ASSERT_TRUE(sim.Control("set input 9 1"));
    ASSERT_TRUE(sim.Control("set input 9 0"));
    EXPECT_EQ(w.ExitCode(), 0) << w.Out() << w.Err();
    std::vector<std::string> edges;
    // Picks out each line holding "change" and takes its "edge".
    for (std::size_t at = 0; (at = w.Out().find("\"change\"", at)) != std::string::npos; ++at) {
        const std::size_t begin = w.Out().rfind('\n', at) + 1;
        edges.push_back(json::parse(w.Out().substr(begin, w.Out().find('\n', at) - begin))["edge"]);
    }
    EXPECT_EQ(edges, (std::vector<std::string>{"rising", "falling"}));
}

// With no options the environment gives host, port index and time-out: index 3 answers as module
// 3.
TEST_F(Cli, EnvironmentGivesTheDefaultsAndOptionsWin) {
    Child c({"/usr/bin/env", "VELKOR_HOST=" + sim.Ip(), "VELKOR_PORT_INDEX=3", "VELKOR_TIMEOUT=250ms", VELKOR_CLI_PATH,
             "-j", "status"});
    EXPECT_EQ(c.ExitCode(), 0) << c.Err();
    EXPECT_EQ(json::parse(c.Out())["fields"]["module_index"], 3);
    // Module 1 never answers, so the failure shows the 250 ms time-out taken from VELKOR_TIMEOUT.
    Child silent({"/usr/bin/env", "VELKOR_HOST=" + sim.Ip(), "VELKOR_TIMEOUT=250ms", VELKOR_CLI_PATH, "-p", "1",
                  "status"});
    EXPECT_EQ(silent.ExitCode(), 1);
    EXPECT_NE(silent.Err().find("within 250 ms"), std::string::npos) << silent.Err();
    // -H wins over VELKOR_HOST: the environment's address is never contacted and the status
    // succeeds.
    Child over({"/usr/bin/env", "VELKOR_HOST=192.0.2.1", VELKOR_CLI_PATH, "-H", sim.Ip(), "-j", "status"});
    EXPECT_EQ(over.ExitCode(), 0) << over.Err();
}

// The top help names velkor(1) and the installed manual's path, not a path inside a source tree.
TEST(Help, EachCommandListsTheGlobalOptionsAndTheInstalledManual) {
    const Outcome top = clitest::Velkor({"--help"});
    EXPECT_EQ(top.exit, 0);
    EXPECT_NE(top.out.find("velkor(1)"), std::string::npos) << top.out;
    EXPECT_EQ(top.out.find(" docs/"), std::string::npos) << "a repository path: " << top.out;
    EXPECT_NE(top.out.find("/share/doc/velkor-tools/docs/cli.md"), std::string::npos) << "the installed manual: " << top.out;
    // Each command's help repeats the global options and the manual.
    for (const char *command : {"status", "read", "write", "watch", "scan", "upload"}) {
        const Outcome h = clitest::Velkor({command, "--help"});
        EXPECT_EQ(h.exit, 0) << command;
        for (const char *opt : {"-H,--host", "-p,--port-index", "-t,--timeout", "--connect-timeout", "-j,--json"})
            EXPECT_NE(h.out.find(opt), std::string::npos) << command << " --help lacks " << opt << "\n" << h.out;
        EXPECT_NE(h.out.find("velkor(1)"), std::string::npos) << command;
    }
}

// The address texts shared with the Python package: what the client refuses
// before sending, and what it passes on.
TEST(Addresses, TheSharedTableDecidesWhatIsSent) {
    // Each row is TEXT, tab, VERDICT; the split is at the last tab.
    std::ifstream table(VELKOR_ADDRESS_CASES);
    ASSERT_TRUE(table) << VELKOR_ADDRESS_CASES;
    // Nothing listens at this address: an address that passes the checks fails to connect (exit
    // 1), one refused exits 2.
    const std::string nobody = vkrtest::NextLoopback();  // nothing listens: a pass fails to connect
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.rfind('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string text = line.substr(0, tab), verdict = line.substr(tab + 1);
        ++rows;
        // Each text is tried as --ip and as --gateway, which must agree.
        for (const char *opt : {"--ip", "--gateway"}) {
            const Outcome r = clitest::Velkor({"--host", nobody, "net", opt, text});
            EXPECT_EQ(r.exit, verdict == "ok" ? 1 : 2) << opt << " \"" << text << "\": " << r.err;
        }
    }
    EXPECT_GT(rows, 10);
}

// The completion script and the manual know every command and global option.
TEST(Docs, CompletionAndManualNameEveryCommandAndGlobalOption) {
    // Reads a whole file; a file that cannot be opened gives an empty string, which the
    // ASSERT_FALSE checks below catch.
    auto slurp = [](const char *path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    const std::string completion = slurp(VELKOR_COMPLETION);
    std::string manual = slurp(VELKOR_MANUAL);
    // roff writes a minus sign as "\-"; removing the backslash lets option names be found as plain
    // text.
    for (std::size_t p; (p = manual.find("\\-")) != std::string::npos;) manual.erase(p, 1);  // roff's minus
    ASSERT_FALSE(completion.empty());
    ASSERT_FALSE(manual.empty());
    const std::string help = clitest::Velkor({"--help"}).out;
    const auto at = help.find("Subcommands:");
    ASSERT_NE(at, std::string::npos) << help;
    std::vector<std::string> words;
    // Reads the indented lines after "Subcommands:" and takes the first word of each; the first
    // line not indented, or the end of the text, ends the list.
    for (std::size_t p = help.find('\n', at); p != std::string::npos && p + 1 < help.size(); p = help.find('\n', p + 1)) {
        const std::size_t b = help.find_first_not_of(' ', p + 1);
        if (b == std::string::npos || b == p + 1) break;
        words.push_back(help.substr(b, help.find(' ', b) - b));
    }
    // Fourteen commands are expected; the global options are then added to the words checked.
    EXPECT_EQ(words.size(), 14u) << help;
    for (const char *opt : {"--host", "--port-index", "--timeout", "--connect-timeout", "--retry", "--json", "--quiet",
                            "--verbose"})
        words.push_back(opt);
    for (const std::string &w : words) {
        EXPECT_NE(completion.find(w), std::string::npos) << "completion lacks " << w;
        EXPECT_NE(manual.find(w), std::string::npos) << "manual lacks " << w;
    }

    // velkor-sim(1) and its completion name every option of velkor-sim
    // --help. (The manual's list of control lines is generated from the
    // simulator's table: Protocol.GeneratedRegionsMatchTheTable.)
    Child sim({VELKOR_SIM_PATH, "--help"});
    ASSERT_EQ(sim.ExitCode(), 0);
    std::vector<std::string> simOptions;
    {
        std::istringstream lines(sim.Out());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  -", 0) != 0) continue;
            // The first token of an option line, split at commas, gives each spelling of the
            // option.
            std::istringstream words(line.substr(2, line.find(' ', 2) - 2));
            for (std::string opt; std::getline(words, opt, ',');)
                if (opt != "-h" && opt != "--help" && opt != "--version") simOptions.push_back(opt);
        }
    }
    EXPECT_GE(simOptions.size(), 14u) << sim.Out();
    std::string simManual = slurp(VELKOR_SIM_MANUAL);
    for (std::size_t p; (p = simManual.find("\\-")) != std::string::npos;) simManual.erase(p, 1);
    const std::string simCompletion = slurp(VELKOR_SIM_COMPLETION);
    // The option as a whole word: "--control" is not in "--control-port".
    auto names = [](const std::string &text, const std::string &opt) {
        auto inWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
        for (std::size_t p = text.find(opt); p != std::string::npos; p = text.find(opt, p + 1))
            if ((p == 0 || !inWord(text[p - 1])) && (p + opt.size() == text.size() || !inWord(text[p + opt.size()])))
                return true;
        return false;
    };
    for (const std::string &opt : simOptions) {
        EXPECT_TRUE(names(simManual, opt)) << "velkor-sim(1) lacks " << opt;
        EXPECT_TRUE(names(simCompletion, opt)) << "velkor-sim's completion lacks " << opt;
    }
}

// ------------------------------------------------------------------ habits of other tools

TEST_F(Cli, ToggleAndPulseSwitchALineAndHighLowAreLevels) {
    J({"configure", "FF", "3F"});  // port 0 drives lines 0-7
    // Toggle reads the line first: it was 0, so it becomes 1.
    const json on = J({"write", "3", "toggle"});
    EXPECT_EQ(on["was"], 0);
    EXPECT_EQ(on["value"], 1);
    EXPECT_EQ(J({"read", "3"})["values"][0]["value"], 1);
    // The second toggle's text shows the new state and the old one.
    EXPECT_EQ(V({"write", "3", "toggle"}).out, "line 3 off (was on)\n");
    EXPECT_EQ(J({"read", "3"})["values"][0]["value"], 0);

    // A pulse: two writes, on then off; the line ends off.
    const uint32_t before = Status()["requests"];
    // "50ms" is reported back as a pulse of 50 ms.
    const json pulse = J({"write", "4", "pulse", "50ms"});
    EXPECT_EQ(pulse["pulse_ms"], 50);
    EXPECT_EQ(Status()["requests"], before + 3) << "on, off, then this status request";
    // The line ends low after the pulse.
    EXPECT_EQ(J({"read", "4"})["values"][0]["value"], 0);

    // high and low are levels like on and off, in any case; 5 is set high then low, leaving only
    // 6.
    J({"write", "5", "high"});
    J({"write", "6=HIGH", "5=low"});
    EXPECT_EQ(J({"read"})["high"], json::array({6}));
}

TEST_F(Cli, InfoListsEachLinesDirectionLatchAndLevel) {
    J({"configure", "00F000000000", "21"});  // lines 12-15 outputs; ports 0 and 5 latch
    J({"write", "13", "on"});
    ASSERT_TRUE(sim.Control("set input 40 1"));
    const json j = J({"info"});
    ASSERT_EQ(j["lines"].size(), 48u);
    struct Row {
        int line;
        const char *direction;
        bool latch;
        int level;
    };
    for (const Row &r : {Row{0, "input", true, 0}, Row{11, "input", false, 0}, Row{12, "output", false, 0},
                         Row{13, "output", false, 1}, Row{40, "input", true, 1}, Row{47, "input", true, 0}}) {
        const json &l = j["lines"][r.line];
        EXPECT_EQ(l["line"], r.line);
        EXPECT_EQ(l["port"], r.line / 8);
        EXPECT_EQ(l["direction"], r.direction) << r.line;
        EXPECT_EQ(l["latch"], r.latch) << r.line;
        EXPECT_EQ(l["level"], r.level) << r.line;
    }
    const Outcome text = V({"info"});
    EXPECT_EQ(text.exit, 0) << text.err;
    EXPECT_NE(text.out.find("    13     1  output     off    1\n"), std::string::npos) << text.out;
}

// Three reads 10 ms apart, each printed as one JSON line.
TEST_F(Cli, ReadRepeatsWithCountAndLatchAloneClearsEveryPort) {
    ASSERT_TRUE(sim.Control("set input 2 1"));
    const Outcome r = V({"--json", "read", "2", "--count", "3", "--every", "10ms"});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<json> reads;
    // Splits stdout at each newline and parses every line on its own.
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        reads.push_back(json::parse(r.out.substr(at, nl - at)));
    ASSERT_EQ(reads.size(), 3u) << r.out;
    for (const json &j : reads) EXPECT_EQ(j["values"][0]["value"], 1);
    // --numeric with --count prints one value per read, one per line.
    EXPECT_EQ(V({"read", "2", "--count", "2", "--every", "10ms", "--numeric"}).out, "1\n1\n");

    ASSERT_TRUE(sim.Control("set input 2 0"));
    const json latched = J({"read", "--latch"});
    // --latch alone sends 63 (0x3F, a bit for each of the six ports), so every port is read and
    // cleared.
    EXPECT_EQ(latched["latch"], 63);
    EXPECT_EQ(latched["latched_lines"], json::array({2})) << "the pulse of line 2";
    EXPECT_EQ(J({"read", "--latch"})["latched_lines"], json::array()) << "63 cleared every port";
}

// The CSV header comes first; -n 1 ends the watch after one change, so stdout holds exactly two
// lines.
TEST_F(Cli, WatchCsvIsAHeaderAndARowPerChange) {
    Child w({VELKOR_CLI_PATH, "--host", sim.Ip(), "watch", "--csv", "--every", "20ms", "-n", "1", "7", "--lines", "7"});
    ASSERT_TRUE(w.WaitLine("time,elapsed_ms,host,port,line,value,edge")) << w.Err();
    ASSERT_TRUE(sim.Control("set input 7 1"));
    EXPECT_EQ(w.ExitCode(), 0) << w.Err();
    const std::string row = w.Out().substr(w.Out().find('\n') + 1);
    EXPECT_NE(row.find("," + sim.Ip() + ",51936,7,1,rising\n"), std::string::npos) << w.Out();
    EXPECT_EQ(std::count(w.Out().begin(), w.Out().end(), '\n'), 2) << w.Out();

    // A line given twice is watched once.
    const Outcome once = V({"watch", "5", "--lines", "5", "--duration", "50ms", "--every", "20ms"});
    EXPECT_EQ(once.out.rfind("watching line 5 of ", 0), 0u) << once.out;
}

// The first read is never answered; stopping the watch by either signal must say which signal
// stopped it and that the module took the request without replying.
TEST(WrongAnswers, StoppingAWatchOnASilentModuleSaysWhyItReadNothing) {
    for (int sig : {SIGINT, SIGTERM}) {
        vkrtest::ScriptedPeer peer;  // takes the request, never answers
        ASSERT_TRUE(peer.Listening());
        peer.AwaitBytes(1000000);
        peer.Start();
        // A ten-minute time-out, so only the signal can end the read.
        Child w({VELKOR_CLI_PATH, "--host", peer.Ip(), "--timeout", "10m", "watch"});
        ASSERT_TRUE(peer.WaitReceived(5)) << w.Err();
        w.Signal(sig);
        EXPECT_EQ(w.ExitCode(), 1) << w.Out() << w.Err();
        const std::string name = sig == SIGINT ? "Ctrl+C" : "SIGTERM";
        EXPECT_NE(w.Out().find("stopped after 0 reads, 0 changes; " + name + " stopped the first read: " + peer.Ip() +
                               " port 51936 took the request but sent no reply in "),
                  std::string::npos)
            << w.Out();
    }
}

// read --every on a module that answers `answered` reads and then takes a
// request it never answers: Ctrl+C ends the waiting read at once, well within
// the ten-minute time-out, and that read is no reading.
TEST(WrongAnswers, CtrlCEndsAReadEveryWaitingForItsReply) {
    // With no read answered, Ctrl+C ends the first read as a failure (exit 1); after one answered
    // read, stopping is a normal end (exit 0).
    struct Case {
        int answered;
        int exit;
        std::string err;
    } cases[] = {
        {0, 1, "ERROR_NOT_CONNECTED (2250): read stopped by Ctrl+C before the module answered\n"},
        {1, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answered);
        vkrtest::ScriptedPeer peer;
        ASSERT_TRUE(peer.Listening());
        // The peer answers request k once 5 * (k + 1) bytes have arrived, one 5-byte "RADI" each,
        // then never again.
        for (int k = 0; k < c.answered; ++k) peer.Reply(5 * (k + 1), Levels(0x01));
        peer.AwaitBytes(1000000);
        peer.Start();
        Child r({VELKOR_CLI_PATH, "--host", peer.Ip(), "--timeout", "10m", "--json", "read", "--every", "10ms"});
        // Waits until the unanswered request has arrived, so the signal falls on a read that is
        // waiting.
        ASSERT_TRUE(peer.WaitReceived(5 * (c.answered + 1))) << r.Err();
        r.Signal(SIGINT);
        EXPECT_EQ(r.ExitCode(), c.exit) << r.Out() << r.Err();
        EXPECT_EQ(r.Err(), c.err);
        // A failed run prints one more line, the failure object, so it is left out of the count of
        // readings.
        const auto readings = std::count(r.Out().begin(), r.Out().end(), '\n') - (c.exit ? 1 : 0);
        EXPECT_EQ(readings, c.answered) << r.Out();
    }
}

// Ctrl+C while a pulse's switch-on waits for its answer: the switch-on is
// answered, and the switch-off follows at once.
TEST(WrongAnswers, CtrlCDuringAPulsesSwitchOnStillSwitchesTheLineOff) {
    // The peer answers the switch-on 3000 ms after it arrives, then answers the switch-off when
    // the second write arrives.
    constexpr std::size_t kWrite = 18;  // one masked write of six ports
    const vkrtest::Bytes ok = vkrtest::B({4, 'W', '_', 'O', 'K'});
    vkrtest::ScriptedPeer peer;
    ASSERT_TRUE(peer.Listening());
    // A slow module: the switch-on is answered well after the test's Ctrl+C.
    peer.AwaitBytes(kWrite).Delay(3000).Send(ok).Reply(2 * kWrite, ok);
    peer.Start();
    // A ten-minute pulse: without the signal the switch-off would come much later than the test
    // waits.
    Child w({VELKOR_CLI_PATH, "--host", peer.Ip(), "--timeout", "1m", "--json", "write", "4", "pulse", "10m"});
    ASSERT_TRUE(peer.WaitReceived(kWrite)) << w.Err();
    w.Signal(SIGINT);
    // Ctrl+C cuts the pulse short; the switch-off is still sent, and the write exits 0.
    EXPECT_EQ(w.ExitCode(), 0) << w.Out() << w.Err();
    ASSERT_TRUE(peer.WaitReceived(2 * kWrite)) << "no switch-off";
    const vkrtest::Bytes got = peer.Received();
    // Both write line 4 (port 0, bit 4): on, then off.
    EXPECT_EQ(got.substr(6, 12), vkrtest::B({0x10, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got.substr(kWrite + 6, 12), vkrtest::B({0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// With nothing at the address, each of the two retries is reported on stderr before the final
// failure, which names the address and port index.
TEST(WrongAnswers, RetryConnectsAgainWhileNothingAnswers) {
    const std::string nobody = vkrtest::NextLoopback();
    const Outcome r = clitest::Velkor({"--host", nobody, "--retry", "2", "status"});
    EXPECT_EQ(r.exit, 1);
    for (const char *attempt : {"; retrying (1 of 2)\n", "; retrying (2 of 2)\n"})
        EXPECT_NE(r.err.find(attempt), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR_NO_NET_OR_BAD_PATH (1203): cannot connect to " + nobody + " port 51936 (port index 0)\n"),
              std::string::npos)
        << r.err;

    // A module that comes up while the client retries is used.
    const std::string ip = vkrtest::NextLoopback();
    // 30 retries give the client time while the simulator is started below.
    Child late({VELKOR_CLI_PATH, "--host", ip, "--retry", "30", "--json", "status"});
    // Its first attempt has failed (on stderr): then the module starts.
    for (int waited = 0; late.Err().find("retrying (1 of 30)") == std::string::npos && waited < 15000; waited += 50)
        late.Drain(50);
    ASSERT_NE(late.Err().find("retrying (1 of 30)"), std::string::npos) << late.Err();
    // The module appears only after the first attempt has failed; a later attempt must reach it.
    Child module({VELKOR_SIM_PATH, "--bind", ip, "--ports", "0"});
    ASSERT_TRUE(module.WaitLine("listening on ")) << module.Err();
    EXPECT_EQ(late.ExitCode(), 0) << late.Err();
    EXPECT_EQ(json::parse(late.Out())["fields"]["module_index"], 0);
}

// --listen with an address and no port takes the default port 8047, shown in the URL the panel
// prints.
TEST(WrongAnswers, PanelListenWithoutAPortTakesTheDefault) {
    const std::string ip = vkrtest::NextLoopback();
    Child panel({VELKOR_CLI_PATH, "--host", ip, "panel", "--listen", ip});
    const auto url = panel.WaitLine("http://");
    ASSERT_TRUE(url) << panel.Err();
    EXPECT_NE(url->find("http://" + ip + ":8047/"), std::string::npos) << *url;
    // SIGINT ends the panel with exit status 0.
    panel.Signal(SIGINT);
    EXPECT_EQ(panel.ExitCode(), 0) << panel.Err();
}

// An environment default that is wrong names its variable; one the command
// line overrides is not read.
TEST(Messages, EnvironmentDefaultsThatAreWrongNameTheVariable) {
    struct Case {
        std::string env;
        std::vector<std::string> args;
        int exit;
        std::string err;  // part of stderr
    };
    const std::string nobody = vkrtest::NextLoopback();
    // A bad environment value is refused with exit 2 and names its variable; the same bad value,
    // overridden by an option, is never read, so the run proceeds and fails to connect.
    const Case cases[] = {
        {"VELKOR_TIMEOUT=abc", {"status"}, 2, "velkor: VELKOR_TIMEOUT: \"abc\" is not a duration"},
        {"VELKOR_TIMEOUT=0", {"status"}, 2, "velkor: VELKOR_TIMEOUT: 0 is not in range 1 ms to 1 h"},
        {"VELKOR_PORT_INDEX=51937", {"status"}, 2, "VELKOR_PORT_INDEX: 51937 is a TCP port: that is port index 1 (-p 1)"},
        {"VELKOR_PORT_INDEX=x", {"status"}, 2, "VELKOR_PORT_INDEX: \"x\" is not a number"},
        {"VELKOR_TIMEOUT=abc", {"-t", "300", "status"}, 1, "ERROR_NO_NET_OR_BAD_PATH (1203)"},
        {"VELKOR_PORT_INDEX=99", {"--port-index=1", "status"}, 1, "port 51937 (port index 1)"},
    };
    for (const Case &c : cases) {
        // env sets the variable for the client only; nothing listens at `nobody`.
        std::vector<std::string> argv{"/usr/bin/env", c.env, VELKOR_CLI_PATH, "--host", nobody};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child v(argv);
        EXPECT_EQ(v.ExitCode(), c.exit) << c.env << "\n" << v.Err();
        EXPECT_NE(v.Err().find(c.err), std::string::npos) << c.env << "\n" << v.Err();
    }
}

TEST(Help, HelpCommandAndEveryCommandsHelpWithDefaultsAndEnvironment) {
    const Outcome top = clitest::Velkor({"help"});
    EXPECT_EQ(top.exit, 0);
    // "help" prints the same as "--help", and "help read" the same as "read --help".
    EXPECT_EQ(top.out, clitest::Velkor({"--help"}).out);
    const Outcome read = clitest::Velkor({"help", "read"});
    EXPECT_EQ(read.exit, 0);
    EXPECT_EQ(read.out, clitest::Velkor({"read", "--help"}).out);
    // Global options do not change the help text.
    EXPECT_EQ(clitest::Velkor({"-t", "1s", "help", "read"}).out, read.out);
    // The read help shows each global option's default and its environment variable, and that
    // --latch alone sends 63.
    for (const char *row : {"-H,--host TEXT", "[default 127.0.0.1, env VELKOR_HOST]", "[default 0, env VELKOR_PORT_INDEX]",
                            "[default 2000, env VELKOR_TIMEOUT]", "--count", "alone: 63"})
        EXPECT_NE(read.out.find(row), std::string::npos) << row << "\n" << read.out;

    // No option's type runs into its description ("DURATIONbound").
    const std::string help = top.out;
    // In each command's help, a lowercase letter after two or more capitals is reported: "IPv4"
    // passes with one capital before the 'v', "DURATIONbound" fails with seven.
    for (const char *command : {"status", "info", "read", "write", "watch", "scan", "upload", "panel", "tap", "raw"}) {
        const std::string h = clitest::Velkor({command, "--help"}).out;
        for (std::size_t i = 0; i + 1 < h.size(); ++i) {
            if (!std::isupper(static_cast<unsigned char>(h[i])) || !std::islower(static_cast<unsigned char>(h[i + 1])))
                continue;
            std::size_t b = i;
            while (b > 0 && std::isupper(static_cast<unsigned char>(h[b - 1]))) --b;
            // i - b counts the capitals directly before h[i], the capital that precedes the
            // lowercase letter.
            EXPECT_LT(i - b, 2u) << command << ": \"" << h.substr(b, i + 8 - b) << "\" runs together\n" << h;
        }
    }
}

}  // namespace
