// The tap in-process: the client library and raw sockets through it to the
// simulator and to scripted modules. Every command of the library decoded
// as the simulator answers it; bytes passed on unchanged in both directions
// whatever the segmentation and timing; half-closes, resets and modules out
// of reach reported; the capture file it writes holds both streams whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pcap_reader.h"
#include "sim_client.h"
#include "sim_support.h"
#include "support/peer.h"
#include "support/temp_file.h"
#include "tap.h"
#include "velkor.h"

using namespace velkor::wire;
using nlohmann::json;

namespace {

// The tap's JSON lines, collected as they come.
class Lines {
public:
    std::function<void(const std::string &)> Sink() {
        return [this](const std::string &l) {
            json j;
            try {
                j = json::parse(l);  // refuses what is not UTF-8
            } catch (const json::exception &e) {
                j = {{"event", "bad_json"}, {"error", e.what()}};
            }
            std::lock_guard<std::mutex> lock(mu_);
            ++counts_[j["event"].get<std::string>()];
            lines_.push_back(std::move(j));
            cv_.notify_all();
        };
    }
    // Waits (bounded) until an event of this kind has been printed n times.
    bool Wait(const std::string &event, std::size_t n = 1, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return counts_[event] >= n; });
    }
    std::vector<json> Frames() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<json> out;
        for (const auto &j : lines_)
            if (j["event"] == "frame") out.push_back(j);
        return out;
    }
    std::vector<json> All() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json> lines_;
    std::map<std::string, std::size_t> counts_;  // lines by event
};

TapOptions Options(const std::string &host, Lines &lines, const std::string &pcap = {}) {
    TapOptions o;
    o.host = host;
    o.ports = {0};
    o.json = true;
    o.pcapPath = pcap;
    o.print = lines.Sink();
    return o;
}

// One library call and what the tap must show for it.
struct Call {
    const char *request;  // command code
    const char *requestSummary;
    const char *reply;    // status word
    const char *replySummary;
    std::function<uint32_t(VKR_HANDLE)> run;
};

// Every command of the library, as the simulator answers it, decoded with
// nothing malformed and each reply matched to its request.
TEST(Tap, EveryLibraryCommandAgainstTheSimulator) {
    simtest::RunningSim sim;
    Lines lines;
    Tap tap(Options(sim.Ip(), lines));
    tap.Start();

    const vkrtest::TempFile hex(":020000040000FA\r\n:0100000055AA\r\n:00000001FF\r\n");
    const std::string hexFile = hex.Path();
    uint8_t buf[256];
    int32_t n = 0;
    const std::vector<Call> calls = {
        {"RSta", "read the status", "R_OK", "status: module 0, firmware 1.4, ip 192.168.1.100/255.255.255.0",
         [&](VKR_HANDLE h) { n = sizeof buf; return VKR_GetStatus(h, &n, buf); }},
        {"ChIO", "configure 1 port: directions FF, latch enable 01 (ports 0)", "W_OK", "module reports 1",
         [&](VKR_HANDLE h) { uint8_t c[1] = {0xFF}, l[1] = {1}; n = 1; return VKR_DIO_Configure(h, &n, c, l); }},
        {"WADO", "write the outputs of 1 port: 81", "W_OK", "module reports 1",
         [&](VKR_HANDLE h) { uint8_t d[1] = {0x81}; n = 1; return VKR_DIO_WriteAll(h, &n, d); }},
        {"WPDO", "line 1 on", "W_OK", "module reports 6", [&](VKR_HANDLE h) { return VKR_DIO_Write1(h, 1, 1); }},
        {"WPDO", "mask 02, data 00", "W_OK", "module reports 1",
         [&](VKR_HANDLE h) { uint8_t m[1] = {2}, d[1] = {0}; int32_t a = 1, b = 1; return VKR_DIO_WriteMasked(h, &a, m, &b, d); }},
        {"RADI", "read the inputs", "R_OK", "levels 81 00 00 00 00 00 (high: 0 7)",
         [&](VKR_HANDLE h) { n = sizeof buf; return VKR_DIO_ReadAll(h, &n, buf); }},
        {"RAWL", "latch 01 (clears them)", "R_OK", "latched 83 00 00 00 00 00 (changed: 0 1 7)",
         [&](VKR_HANDLE h) { n = sizeof buf; return VKR_CSA_ReadAllWithLatch(h, &n, buf, 1); }},
        {"ChIP", "change the IP address to 10.1.2.3", "W_OK", "done: 10.1.2.3",
         [&](VKR_HANDLE h) { return VKR_ChangeDeviceIP(h, "10.1.2.3"); }},
        {"ChSN", "change the subnet mask to 255.255.0.0", "W_OK", "done: 255.255.0.0",
         [&](VKR_HANDLE h) { return VKR_ChangeSubnet(h, "255.255.0.0"); }},
        {"ChGW", "change the gateway to 10.1.0.1", "W_OK", "done: 10.1.0.1",
         [&](VKR_HANDLE h) { return VKR_ChangeGateway(h, "10.1.0.1"); }},
        {"ChNW", "ip 10.0.0.5, subnet 255.255.255.0, gateway 10.0.0.1", "W_OK", "done: ip 10.0.0.5",
         [&](VKR_HANDLE h) { return VKR_ChangeNetworking(h, "10.0.0.5", "255.255.255.0", "10.0.0.1"); }},
        {"UFin", "end the upload", "W_OK", "upload accepted: 1 record",
         [&](VKR_HANDLE h) { return VKR_UploadFirmwareFile(h, hexFile.c_str()); }},
        {"RSta", "read the status", "R_OK", "1 uploads",
         [&](VKR_HANDLE h) { n = sizeof buf; return VKR_GetStatus(h, &n, buf); }},
        {"Hell", "unknown command code", "_Err", "module error 1 (unknown command code)",
         [&](VKR_HANDLE h) { const int32_t in = 5; n = sizeof buf; return VKR_DEB_StrToStr(h, &in, reinterpret_cast<const uint8_t *>("Hello"), &n, buf); }},
    };

    VKR_HANDLE h = VKR_Connect(tap.ListenAddress().c_str(), 0);
    ASSERT_NE(h, nullptr);
    VKR_SetTimeout(h, 10000);
    for (const Call &c : calls) EXPECT_EQ(c.run(h), 0u) << c.request;
    VKR_Disconnect(h);
    ASSERT_TRUE(lines.Wait("closed"));
    tap.Stop();

    // The upload's "Upld" and "UDat" come first, then each call's pair.
    std::vector<json> frames = lines.Frames();
    ASSERT_GE(frames.size(), 2u);
    std::vector<json> pairs;
    for (const auto &f : frames) {
        EXPECT_TRUE(f["problems"].empty()) << f.dump();
        if (f["kind"] == "request" && !f["expects_reply"].get<bool>()) continue;
        pairs.push_back(f);
    }
    ASSERT_EQ(pairs.size(), 2 * calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const json &rq = pairs[2 * i], &rp = pairs[2 * i + 1];
        EXPECT_EQ(rq["word"], calls[i].request);
        EXPECT_NE(rq["summary"].get<std::string>().find(calls[i].requestSummary), std::string::npos) << rq.dump();
        EXPECT_EQ(rp["word"], calls[i].reply) << rp.dump();
        EXPECT_EQ(rp["answers"], calls[i].request);
        EXPECT_GE(rp["rtt_ms"].get<double>(), 0.0);
        EXPECT_NE(rp["summary"].get<std::string>().find(calls[i].replySummary), std::string::npos) << rp.dump();
    }
    const TapSummary s = tap.Summary();
    EXPECT_EQ(s.connections, 1u);
    EXPECT_EQ(s.replies, calls.size());
    EXPECT_EQ(s.errorReplies, 1u);
    EXPECT_EQ(s.malformed, 0u);
}

// A module that cuts its replies into pieces, pauses between them, sends
// zero-length frames and hangs up in the middle of a frame: the client
// receives exactly what the module sent, the module exactly what the client
// sent, and the tap shows the frames and the bytes that form none. The
// capture file holds both streams whole.
TEST(Tap, BytesPassUnchangedInBothDirections) {
    using vkrtest::B;
    using vkrtest::Frame;
    vkrtest::ScriptedPeer module;
    ASSERT_TRUE(module.Listening());
    const std::string toModule = Frame("RADI") + Frame("RSta") + B({0}) + Frame("WADO" + B({1, 0xFF}));
    const std::string reply1 = Frame("R_OK" + Frame(B({1, 2, 3, 4, 5, 6})));
    module.AwaitBytes(5)
        .Send(reply1.substr(0, 1)).Delay(50).Send(reply1.substr(1, 4)).Delay(50).Send(reply1.substr(5))
        .AwaitBytes(toModule.size())
        .Delay(150).Send(B({0x2D, 'R', '_'})).Delay(20).Send(B({'O', 'K'}))  // a reply to RSta, never finished
        .Close();
    module.Start();

    const vkrtest::TempFile pcapFile("");
    const std::string pcapPath = pcapFile.Path();
    Lines lines;
    TapOptions o = Options(module.Ip(), lines, pcapPath);
    o.timeoutMs = 100;
    Tap tap(o);
    tap.Start();

    {
        simtest::Client client(tap.ListenAddress(), 0);
        client.Send(toModule.substr(0, 5));
        EXPECT_EQ(client.Read(reply1.size()), reply1);
        client.Send(toModule.substr(5, 3));
        client.Send(toModule.substr(8));
        EXPECT_EQ(client.Read(5), B({0x2D, 'R', '_', 'O', 'K'}));
        EXPECT_TRUE(client.WaitClosed());
    }  // the client closes its side in turn
    ASSERT_TRUE(module.WaitReceived(toModule.size()));
    EXPECT_EQ(module.Received(), toModule);
    ASSERT_TRUE(lines.Wait("closed"));
    tap.Stop();

    const auto frames = lines.Frames();
    std::vector<std::string> words;
    for (const auto &f : frames) words.push_back(f["kind"].get<std::string>() + ":" + f["word"].get<std::string>());
    EXPECT_EQ(words, (std::vector<std::string>{"request:RADI", "reply:R_OK", "request:RSta", "empty:",
                                               "request:WADO", "stray:"}));
    const json &stray = frames.back();
    EXPECT_EQ(stray["hex"], "2D 52 5F 4F 4B");
    EXPECT_EQ(stray["dir"], "reply");
    EXPECT_EQ(frames[4]["unanswered"], 1);
    bool sawFin = false;
    for (const auto &j : lines.All()) sawFin |= j["event"] == "fin" && j["from"] == "module";
    EXPECT_TRUE(sawFin);
    EXPECT_EQ(tap.Summary().malformed, 1u);

    const wiretest::Capture cap = wiretest::ReadCapture(pcapPath);
    ASSERT_TRUE(cap.error.empty()) << cap.error;
    EXPECT_EQ(cap.linktype, 101u);
    ASSERT_EQ(cap.streams.size(), 1u);
    const auto &st = cap.streams.begin()->second;
    EXPECT_TRUE(st.handshake);
    EXPECT_EQ(st.toModule, toModule);
    EXPECT_EQ(st.toClient, reply1 + B({0x2D, 'R', '_', 'O', 'K'}));
    EXPECT_EQ(st.serverPort, 51936);
    EXPECT_TRUE(st.finFromModule);
    EXPECT_TRUE(st.checksumsOk);
}

// The client half-closes after its requests: the module still answers, and
// the tap passes the half-close on and reports it; a client that resets is
// reported as such; a module out of reach is reported and the client's
// connection reset.
TEST(Tap, HalfCloseResetAndUnreachableModule) {
    simtest::RunningSim sim;
    Lines lines;
    Tap tap(Options(sim.Ip(), lines));
    tap.Start();
    {
        simtest::Client c(tap.ListenAddress(), 0);
        c.Send(vkrtest::Frame("RADI") + vkrtest::Frame("RSta"));
        c.FinishSending();
        EXPECT_TRUE(c.ReadFrame().has_value());
        EXPECT_TRUE(c.ReadFrame().has_value());
        EXPECT_TRUE(c.WaitClosed());
    }
    ASSERT_TRUE(lines.Wait("closed"));
    {
        // A client that resets its connection (no linger) after one exchange.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(vkrtest::kModulePort);
        sa.sin_addr.s_addr = inet_addr(tap.ListenAddress().c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        const std::string req = vkrtest::Frame("RADI");
        ASSERT_EQ(send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
        char buf[64];
        ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
    }
    ASSERT_TRUE(lines.Wait("closed", 2));
    tap.Stop();
    bool half = false;
    for (const auto &j : lines.All())
        // How many replies passed before the client's FIN reached the tap varies.
        half |= j["event"] == "fin" && j["from"] == "client" &&
                j["text"].get<std::string>().find("client closed its side (half-closed; ") != std::string::npos;
    EXPECT_TRUE(half);
    bool reset = false;
    for (const auto &j : lines.All()) reset |= j["event"] == "reset" && j["from"] == "client";
    EXPECT_TRUE(reset);
    EXPECT_EQ(tap.Summary().resets, 1u);

    // Nothing listens on this address's module port.
    vkrtest::ScriptedPeer nobody(vkrtest::kModulePort + 1);
    const std::string freeIp = nobody.Ip();
    Lines lines2;
    TapOptions o = Options(freeIp, lines2);
    Tap tap2(o);
    tap2.Start();
    simtest::Client c(tap2.ListenAddress(), 0);
    EXPECT_TRUE(c.WaitClosed());
    ASSERT_TRUE(lines2.Wait("connect_failed"));
    tap2.Stop();
    EXPECT_EQ(tap2.Summary().connections, 1u);
}

// Relaying and printing thousands of frames has no time-out of its own to
// go by; under a sanitizer on a loaded machine it takes seconds, so the
// waits for it are generous.
constexpr int kBulkMs = 120000;

// Every frame of one direction, hex joined: the whole stream when nothing was lost.
std::string StreamHex(const std::vector<json> &frames, uint64_t conn, const char *dir) {
    std::string s;
    for (const auto &f : frames)
        if (f["conn"] == conn && f["dir"] == dir && !f["hex"].get<std::string>().empty())
            s += (s.empty() ? "" : " ") + f["hex"].get<std::string>();
    return s;
}

// Bytes that are not text wherever a decode shows them (an upload record, a
// command code, parameters, a status word, reply data, bytes that form no
// frame), then 64 KiB of random bytes each way: every JSON line stays valid
// UTF-8, every frame's hex still holds the bytes as sent, and the relay goes
// on. One such byte used to end the tap and every connection it relayed.
TEST(Tap, JsonLinesSurviveBytesThatAreNotText) {
    using vkrtest::B;
    using vkrtest::Frame;
    // A lone continuation byte, a lead byte cut short, an overlong form, a
    // surrogate, bytes never in UTF-8.
    const std::string junk = "\x80\xC3(\xC0\xAF\xED\xA0\x80\xFE\xFF";
    std::string requests;
    for (const std::string &content : std::vector<std::string>{
             "UDat:\xFF", "Upld" + std::string(6, '\xFF'), "UDat:10" + junk, "UDat" + junk,
          "UFin\xFF\xC3", "RAWL\x01\xFF", "ChIO\x02\xFF\x80\x01\xC3", "WADO\x02\xFF\xC0",
          "WPDO\x04\xFF\x80\xC3\xED", "WPDO\x03\xFF\x80\xC3", "ChIP\xFF\xFE\xC3\x80", "ChNW" + std::string(12, '\xFF'),
          "\xFF\xFE\xC0\xAF" + junk, "RSta\xFF", std::string("\xC3"), "RADI"})
        requests += Frame(content);
    std::string status = std::string(40, '\xFF');
    status[0] = 1;  // a layout the decoder reads field by field
    std::string replies;
    for (const std::string &content : std::vector<std::string>{
             "R_OK(" + status, "R_OK\x06" + std::string(6, '\xFF'), "W_OK\xFF\xFE\xC3\x80", std::string("_Err\xFF\xFF\xFF\xFF"),
          "\xFF\xFE\xC3\xA9\x80" + junk, std::string("R_OK\x09\xFF"), "R_OK\x0C" + junk + junk.substr(0, 3)})
        replies += Frame(content);
    replies += B({0x10, 0xFF, 0xFE});  // the module hangs up inside a frame

    std::mt19937 rng(26);
    std::string randomUp(65536, '\0'), randomDown(65536, '\0');
    for (char &c : randomUp) c = char(rng());
    for (char &c : randomDown) c = char(rng());

    // One tap between a client and a module, each sending its bytes whole.
    auto relay = [](const std::string &up, const std::string &down, Lines &lines) {
        vkrtest::ScriptedPeer module;
        ASSERT_TRUE(module.Listening());
        module.AwaitBytes(up.size()).Send(down).Close();
        module.Start();
        Tap tap(Options(module.Ip(), lines));
        tap.Start();
        {
            simtest::Client client(tap.ListenAddress(), 0);
            client.Send(up);
            EXPECT_TRUE(client.Read(down.size(), kBulkMs) == down);
            EXPECT_TRUE(client.WaitClosed(kBulkMs));
        }
        ASSERT_TRUE(lines.Wait("closed", 1, kBulkMs));
        EXPECT_TRUE(module.Received() == up);
        tap.Stop();
    };
    Lines lines, lines2;
    relay(requests, replies, lines);
    relay(randomUp, randomDown, lines2);  // random bytes both ways, through a second tap

    for (Lines *l : {&lines, &lines2})
        for (const auto &j : l->All()) EXPECT_NE(j["event"], "bad_json") << j.dump();
    const auto frames = lines.Frames();
    EXPECT_EQ(StreamHex(frames, 1, "request"), velkor::wire::Hex(requests));
    EXPECT_EQ(StreamHex(frames, 1, "reply"), velkor::wire::Hex(replies));
    const auto frames2 = lines2.Frames();
    EXPECT_TRUE(StreamHex(frames2, 1, "request") == velkor::wire::Hex(randomUp));
    EXPECT_TRUE(StreamHex(frames2, 1, "reply") == velkor::wire::Hex(randomDown));
    // The bytes that are not UTF-8 show as U+FFFD; the rest stays as it was.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0]["word"], "UDat");
    EXPECT_EQ(frames[0]["fields"]["record"], ":\xEF\xBF\xBD");
}

// A module that never answers: the tap remembers at most kMaxRemembered
// unanswered requests and one unfinished frame a direction, says when it
// stops matching replies to requests, shows the replies past the bound as
// matched to nothing (never to a wrong request), matches again once all are
// answered, and holds nothing once the connection has ended.
TEST(Tap, WhatItRemembersIsBounded) {
    using vkrtest::B;
    using vkrtest::Frame;
    const std::size_t max = Conversation::kMaxRemembered, n = max + 900;
    const std::string request = Frame("RADI"), reply = Frame("R_OK" + Frame(B({1, 0, 0, 0, 0, 0})));
    std::string requests, replies;
    for (std::size_t i = 0; i < n; ++i) requests += request, replies += reply;
    const std::string partial = B({0xFF}) + std::string(100, 'x');  // a frame begun, never finished

    vkrtest::ScriptedPeer module;
    ASSERT_TRUE(module.Listening());
    // Answers once a zero-length frame follows the requests, then the next one.
    module.AwaitBytes(requests.size() + 1).Send(replies).AwaitBytes(requests.size() + 1 + request.size()).Send(reply)
        .AwaitBytes(std::size_t(-1)).Close();
    module.Start();
    Lines lines;
    Tap tap(Options(module.Ip(), lines));
    tap.Start();
    {
        simtest::Client client(tap.ListenAddress(), 0);
        client.Send(requests);
        ASSERT_TRUE(lines.Wait("frame", n, kBulkMs));
        TapSummary s = tap.Summary();
        EXPECT_EQ(s.remembered, max);
        EXPECT_EQ(s.peakRemembered, max);
        EXPECT_EQ(s.heldBytes, 0u);

        client.Send(B({0}));
        EXPECT_TRUE(client.Read(replies.size(), kBulkMs) == replies);
        client.Send(request);
        EXPECT_EQ(client.Read(reply.size()), reply);
        client.Send(partial);
        ASSERT_TRUE(module.WaitReceived(requests.size() + 1 + request.size() + partial.size(), kBulkMs));
        s = tap.Summary();
        EXPECT_EQ(s.heldBytes, partial.size());
        EXPECT_EQ(s.remembered, 0u);
    }
    ASSERT_TRUE(lines.Wait("closed", 1, kBulkMs));
    tap.Stop();

    const TapSummary s = tap.Summary();
    EXPECT_EQ(s.remembered, 0u);
    EXPECT_EQ(s.heldBytes, 0u);
    EXPECT_EQ(s.peakRemembered, max);
    EXPECT_EQ(s.peakHeldBytes, partial.size());
    EXPECT_EQ(s.unmatched, n - max);
    EXPECT_NE(tap.SummaryText().find("900 replies not matched (more than 4096 requests were unanswered)"),
              std::string::npos)
        << tap.SummaryText();

    std::vector<json> requestFrames, replyFrames;
    for (const auto &f : lines.Frames()) {
        if (f["kind"] == "request") requestFrames.push_back(f);
        if (f["kind"] == "reply") replyFrames.push_back(f);
    }
    ASSERT_EQ(requestFrames.size(), n + 1);
    ASSERT_EQ(replyFrames.size(), n + 1);
    std::size_t notices = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        const json &f = requestFrames[i];
        EXPECT_EQ(f["unanswered"], i < n ? i : 0) << i;  // counted on past the bound
        for (const auto &w : f["warnings"])
            notices += w.get<std::string>().find("4096 requests unanswered: replies are no longer matched") !=
                       std::string::npos;
    }
    EXPECT_EQ(notices, 1u);
    EXPECT_FALSE(requestFrames[max]["warnings"].empty());
    for (std::size_t i = 0; i <= n; ++i) {
        const json &f = replyFrames[i];
        const bool matched = i < max || i == n;
        ASSERT_EQ(f["answers"], matched ? json("RADI") : json(nullptr)) << i;
        EXPECT_EQ(f["unmatched"], !matched) << i;
    }
    EXPECT_NE(replyFrames[n - 1]["warnings"].dump().find("replies are matched to requests again"), std::string::npos)
        << replyFrames[n - 1].dump();
    EXPECT_TRUE(replyFrames[n]["warnings"].empty()) << replyFrames[n].dump();
}

TEST(Tap, RefusesWhatItCannotDo) {
    Lines lines;
    EXPECT_THROW(Tap(Options("no-such-host.invalid", lines)), std::runtime_error);
    TapOptions o = Options("127.0.0.1", lines);
    o.listen = "not-an-address";
    EXPECT_THROW({ Tap t(o); }, std::runtime_error);
    // A port already taken on the listen address.
    vkrtest::ScriptedPeer taken;
    o.listen = taken.Ip();
    try {
        Tap t(o);
        ADD_FAILURE() << "bound a port in use";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on " + taken.Ip() + ":51936"), std::string::npos) << e.what();
    }
    o.listen.clear();
    o.pcapPath = "/nonexistent-dir/x.pcap";
    EXPECT_THROW({ Tap t(o); }, std::runtime_error);
}

}  // namespace
