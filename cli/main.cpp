// velkor: a command-line client for Velkor digital I/O modules, built on the
// library's public C API alone.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "hexcheck.h"
#include "support.h"

using namespace velkor::cli;

namespace {

// ------------------------------------------------------------------ status

constexpr std::size_t kStatusLayoutSize = 40;

uint32_t Le32(const Bytes &b, std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The fields of a layout-1 status block, or null for a layout not known.
json DecodeStatus(const Bytes &b) {
    if (b.size() < kStatusLayoutSize || b[0] != 1) return nullptr;
    json dirs = json::array();
    for (int p = 0; p < 6; ++p) dirs.push_back(b[33 + p]);
    return json{{"layout_version", b[0]},
                {"firmware", fmt::format("{}.{}", b[1], b[2])},
                {"firmware_major", b[1]},
                {"firmware_minor", b[2]},
                {"module_index", b[3]},
                {"ip", Dotted(&b[4])},
                {"subnet", Dotted(&b[8])},
                {"gateway", Dotted(&b[12])},
                {"uptime_s", Le32(b, 16)},
                {"requests", Le32(b, 20)},
                {"error_replies", Le32(b, 24)},
                {"uploads", Le32(b, 28)},
                {"connections", b[32]},
                {"directions", dirs},
                {"latch_enable", b[39]}};
}

std::string Uptime(uint32_t s) {
    const uint32_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
    return d ? fmt::format("{} s ({} d {}:{:02}:{:02})", s, d, h, m, sec)
             : fmt::format("{} s ({}:{:02}:{:02})", s, h, m, sec);
}

std::string StatusFieldsText(const Bytes &b, const json &f) {
    if (f.is_null())
        return b.empty() ? "  (the module sent no status bytes)\n"
                         : fmt::format("  (layout version {} is not known: bytes only)\n", b[0]);
    std::string latch;
    for (int p = 0; p < 6; ++p)
        if (b[39] >> p & 1) latch += fmt::format(" {}", p);
    const Bytes dirs(b.begin() + 33, b.begin() + 39);
    std::string s;
    auto row = [&s](const char *name, const std::string &value) { s += fmt::format("  {:<19}{}\n", name, value); };
    row("layout version", fmt::format("{}", b[0]));
    row("firmware", f["firmware"].get<std::string>());
    row("module index", fmt::format("{}", b[3]));
    row("ip address", f["ip"].get<std::string>());
    row("subnet mask", f["subnet"].get<std::string>());
    row("gateway", f["gateway"].get<std::string>());
    row("uptime", Uptime(Le32(b, 16)));
    row("requests received", fmt::format("{}", Le32(b, 20)));
    row("\"_Err\" replies", fmt::format("{}", Le32(b, 24)));
    row("uploads accepted", fmt::format("{}", Le32(b, 28)));
    row("connections open", b[32] == 255 ? std::string("255 or more") : fmt::format("{}", b[32]));
    row("directions", HexSpaced(dirs) + "  (ports 0-5; bit set: output)");
    row("latch enable", fmt::format("{:02X}  (ports{})", b[39], latch.empty() ? " none" : latch));
    return s;
}

Bytes ReadStatus(Device &dev) {
    Bytes buf(kMaxFrame);
    int32_t size = static_cast<int32_t>(buf.size());
    dev.Check(VKR_GetStatus(dev.Handle(), &size, buf.data()));
    buf.resize(static_cast<std::size_t>(size));
    return buf;
}

int CmdStatus(const Globals &g) {
    Device dev(g);
    const Bytes b = ReadStatus(dev);
    const json fields = DecodeStatus(b);
    json j = Envelope(g, "status");
    j["size"] = b.size();
    j["hex"] = HexCompact(b);
    j["fields"] = fields;
    std::string text = fmt::format("status of {} port {} ({} bytes)\n", g.host, VKR_BASE_PORT + g.portIndex, b.size());
    text += HexDump(b, "  ");
    text += StatusFieldsText(b, fields);
    Emit(g, j, text);
    return kExitOk;
}

// ------------------------------------------------------------------ read

json LineArray(const Bytes &b) {
    json lines = json::array();
    for (std::size_t i = 0; i < b.size() * 8; ++i) lines.push_back(b[i / 8] >> (i % 8) & 1);
    return lines;
}

json HighLines(const Bytes &b) {
    json high = json::array();
    for (std::size_t i = 0; i < b.size() * 8; ++i)
        if (b[i / 8] >> (i % 8) & 1) high.push_back(i);
    return high;
}

std::string GridCells(uint8_t v) {
    std::string s;
    for (int bit = 0; bit < 8; ++bit) s += (v >> bit & 1) ? "  1" : "  .";
    return s;
}

// The lines eight a row, line number = first of the row + column; a second
// byte set (the latched changes) side by side when given.
std::string Grid(const Bytes &levels, const Bytes *latched) {
    const std::string head = " +0 +1 +2 +3 +4 +5 +6 +7   hex";
    std::string s;
    if (latched) s += fmt::format("  {:<8}{:<31}  {}\n", "", "  levels", "  latched changes");
    s += fmt::format("  {:<8}{}{}\n", "lines", head, latched ? "  " + head : "");
    const std::size_t rows = std::max(levels.size(), latched ? latched->size() : 0);
    auto cells = [](const Bytes &b, std::size_t r) {
        return r < b.size() ? fmt::format("{}    {:02X}", GridCells(b[r]), b[r]) : std::string(30, ' ');
    };
    for (std::size_t r = 0; r < rows; ++r) {
        s += fmt::format("  {:<8}{}", fmt::format("{}-{}", r * 8, r * 8 + 7), cells(levels, r));
        if (latched) s += "  " + cells(*latched, r);
        s += "\n";
    }
    return s;
}

int CmdRead(const Globals &g, std::optional<int> latch) {
    Device dev(g);
    Bytes buf(kMaxFrame);
    int32_t size = static_cast<int32_t>(buf.size());
    if (latch)
        dev.Check(VKR_CSA_ReadAllWithLatch(dev.Handle(), &size, buf.data(), static_cast<uint32_t>(*latch)));
    else
        dev.Check(VKR_DIO_ReadAll(dev.Handle(), &size, buf.data()));
    buf.resize(static_cast<std::size_t>(size));

    // A latched read answers the six levels, then the six latched bytes.
    const std::size_t nLevels = latch ? std::min<std::size_t>(buf.size(), 6) : buf.size();
    const Bytes levels(buf.begin(), buf.begin() + nLevels);
    const Bytes latched(buf.begin() + nLevels, buf.end());

    json j = Envelope(g, "read");
    j["latch"] = latch ? json(*latch) : json(nullptr);
    j["size"] = buf.size();
    j["hex"] = HexCompact(buf);
    j["levels"] = levels;
    j["lines"] = LineArray(levels);
    j["high"] = HighLines(levels);
    if (latch) {
        j["latched"] = latched;
        j["latched_lines"] = HighLines(latched);
    }

    std::string text;
    if (latch)
        text = fmt::format("inputs of {} port {} with latch byte {:02X} ({} bytes): {}\n", g.host,
                           VKR_BASE_PORT + g.portIndex, *latch, buf.size(), HexSpaced(buf));
    else
        text = fmt::format("inputs of {} port {} ({} bytes): {}\n", g.host, VKR_BASE_PORT + g.portIndex, buf.size(),
                           HexSpaced(buf));
    text += Grid(levels, latch ? &latched : nullptr);
    Emit(g, j, text);
    return kExitOk;
}

// ------------------------------------------------------------------ writes

int CmdWrite(const Globals &g, int line, const std::string &state) {
    const bool on = state == "on" || state == "1";
    Device dev(g);
    dev.Check(VKR_DIO_Write1(dev.Handle(), line, on ? 1u : 0u));
    json j = Envelope(g, "write");
    j["line"] = line;
    j["value"] = on ? 1 : 0;
    Emit(g, j, fmt::format("line {} {}\n", line, on ? "on" : "off"));
    return kExitOk;
}

void CheckFits(std::size_t n, std::size_t max, const std::string &what) {
    if (n > max)
        throw UsageError(fmt::format("{}: {} bytes do not fit one frame (at most {})", what, n, max));
}

int CmdWriteAll(const Globals &g, const std::vector<std::string> &hex) {
    Bytes data = ParseHex(hex, "HEX");
    CheckFits(data.size(), kMaxFrame - 5, "HEX");
    Device dev(g);
    int32_t n = static_cast<int32_t>(data.size());
    dev.Check(VKR_DIO_WriteAll(dev.Handle(), &n, data.data()));
    json j = Envelope(g, "write-all");
    j["sent"] = HexCompact(data);
    j["count"] = n;
    Emit(g, j, fmt::format("wrote {} bytes: {} (module reports {})\n", data.size(), HexSpaced(data), n));
    return kExitOk;
}

int CmdWriteMasked(const Globals &g, const std::string &maskText, const std::string &dataText) {
    Bytes mask = ParseHex({maskText}, "MASK"), data = ParseHex({dataText}, "DATA");
    if (mask.size() != data.size())
        throw UsageError(fmt::format("MASK has {} byte{} and DATA {}: give as many of each", mask.size(), mask.size() == 1 ? "" : "s", data.size()));
    CheckFits(mask.size() + data.size(), kMaxFrame - 5, "MASK and DATA together");
    Device dev(g);
    int32_t m = static_cast<int32_t>(mask.size()), d = static_cast<int32_t>(data.size());
    dev.Check(VKR_DIO_WriteMasked(dev.Handle(), &m, mask.data(), &d, data.data()));
    json j = Envelope(g, "write-masked");
    j["mask"] = HexCompact(mask);
    j["data"] = HexCompact(data);
    j["count"] = m;
    Emit(g, j,
         fmt::format("wrote mask {} data {} (module reports {})\n", HexSpaced(mask), HexSpaced(data), m));
    return kExitOk;
}

int CmdConfigure(const Globals &g, const std::string &configText, const std::string &bitsText) {
    Bytes config = ParseHex({configText}, "CONFIG"), bits = ParseHex({bitsText}, "PORTBITS");
    CheckFits(config.size(), 221, "CONFIG");  // n + n/8 rounded up + 6 <= 255
    const std::size_t p = (config.size() + 7) / 8;
    if (bits.size() != p)
        throw UsageError(fmt::format("PORTBITS: {} configuration bytes take {} port-bit byte{}, not {}", config.size(),
                                     p, p == 1 ? "" : "s", bits.size()));
    Device dev(g);
    int32_t n = static_cast<int32_t>(config.size());
    dev.Check(VKR_DIO_Configure(dev.Handle(), &n, config.data(), bits.data()));
    json j = Envelope(g, "configure");
    j["config"] = HexCompact(config);
    j["port_bits"] = HexCompact(bits);
    j["count"] = n;
    Emit(g, j,
         fmt::format("configured {} ports: directions {}, port bits {} (module reports {})\n", config.size(),
                     HexSpaced(config), HexSpaced(bits), n));
    return kExitOk;
}

// ------------------------------------------------------------------ net

int CmdNet(const Globals &g, const std::string &ip, const std::string &subnet, const std::string &gateway) {
    const int given = !ip.empty() + !subnet.empty() + !gateway.empty();
    if (given == 0 || given == 2)
        throw UsageError("give one of --ip, --subnet and --gateway, or all three");
    if (!ip.empty()) CheckAddress(ip, "--ip");
    if (!subnet.empty()) CheckAddress(subnet, "--subnet");
    if (!gateway.empty()) CheckAddress(gateway, "--gateway");
    Device dev(g);
    std::string text;
    if (given == 3) {
        dev.Check(VKR_ChangeNetworking(dev.Handle(), ip.c_str(), subnet.c_str(), gateway.c_str()));
        text = fmt::format("ip address {}, subnet mask {}, gateway {} set\n", ip, subnet, gateway);
    } else if (!ip.empty()) {
        dev.Check(VKR_ChangeDeviceIP(dev.Handle(), ip.c_str()));
        text = fmt::format("ip address {} set\n", ip);
    } else if (!subnet.empty()) {
        dev.Check(VKR_ChangeSubnet(dev.Handle(), subnet.c_str()));
        text = fmt::format("subnet mask {} set\n", subnet);
    } else {
        dev.Check(VKR_ChangeGateway(dev.Handle(), gateway.c_str()));
        text = fmt::format("gateway {} set\n", gateway);
    }
    auto opt = [](const std::string &s) { return s.empty() ? json(nullptr) : json(s); };
    json j = Envelope(g, "net");
    j["ip"] = opt(ip);
    j["subnet"] = opt(subnet);
    j["gateway"] = opt(gateway);
    j["combined"] = given == 3;
    Emit(g, j, text);
    return kExitOk;
}

// ------------------------------------------------------------------ upload

int CmdUpload(const Globals &g, const std::string &file, bool dryRun) {
    const HexPlan plan = PlanUpload(file);
    json j = Envelope(g, "upload");
    j["file"] = file;
    j["records"] = plan.records;
    j["bytes"] = plan.bytes;
    j["checksum"] = fmt::format("{:04X}", plan.checksum);
    j["dry_run"] = dryRun;
    const std::string summary = fmt::format("{}: {} data record{} of {} lines, {} bytes to send, checksum {:04X}\n",
                                            file, plan.records, plan.records == 1 ? "" : "s", plan.lines, plan.bytes,
                                            plan.checksum);
    if (dryRun) {
        j["accepted"] = nullptr;
        Emit(g, j, summary + "dry run: nothing sent\n");
        return kExitOk;
    }
    if (!g.json && !g.quiet) {
        fmt::print("{}", summary);
        std::fflush(stdout);
    }

    Device dev(g);
    const int waitMs = 2 * dev.TimeoutMs();  // the upload waits twice the time-out
    const auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return VKR_UploadFirmwareFile(dev.Handle(), file.c_str()); });
    const bool indicator = !g.json && !g.quiet && StdoutIsTerminal();
    if (indicator) {
        while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            fmt::print("\rwaiting for the module: {:5.1f} s of {:.1f} s", s, waitMs / 1000.0);
            std::fflush(stdout);
        }
        fmt::print("\r{:60}\r", "");
    }
    const uint32_t r = pending.get();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    dev.Check(r, waitMs);
    j["accepted"] = true;
    j["elapsed_ms"] = elapsedMs;
    if (g.json)
        Emit(g, j, "");
    else
        Emit(g, j, fmt::format("upload accepted by the module after {} ms\n", elapsedMs));
    return kExitOk;
}

// ------------------------------------------------------------------ raw

int CmdRaw(const Globals &g, const std::vector<std::string> &args, bool rawHex) {
    Bytes content;
    if (rawHex) {
        content = ParseHex(args, "HEX");
    } else {
        if (args.size() != 1) throw UsageError("give the TEXT as one argument (quote it), or use --hex");
        content = ParseText(args[0]);
    }
    if (content.empty()) throw UsageError("nothing to send (a module ignores an empty frame)");
    CheckFits(content.size(), kMaxFrame, rawHex ? "HEX" : "TEXT");
    Device dev(g);
    const int32_t inSize = static_cast<int32_t>(content.size());
    Bytes reply(kMaxFrame);
    int32_t outSize = static_cast<int32_t>(reply.size());
    dev.Check(VKR_DEB_StrToStr(dev.Handle(), &inSize, content.data(), &outSize, reply.data()));
    reply.resize(static_cast<std::size_t>(outSize));
    const std::string word = Printable(Bytes(reply.begin(), reply.begin() + std::min<std::size_t>(4, reply.size())));

    json j = Envelope(g, "raw");
    j["sent"] = HexCompact(content);
    j["reply"] = HexCompact(reply);
    j["reply_text"] = Printable(reply);
    j["status_word"] = word;
    j["module_code"] = nullptr;
    std::string text = fmt::format("sent {} bytes:\n{}reply {} bytes:\n{}", content.size(), HexDump(content, "  "),
                                   reply.size(), HexDump(reply, "  "));
    if (word == "_Err" && reply.size() >= 8) {
        const uint32_t code = Le32(reply, 4);
        j["module_code"] = code;
        text += fmt::format("status word \"_Err\": the module refused the request with code {}\n", code);
    } else {
        text += fmt::format("status word \"{}\"\n", word);
    }
    Emit(g, j, text);
    return kExitOk;
}

// ------------------------------------------------------------------ watch

std::atomic<bool> gStop{false};

extern "C" void OnStopSignal(int) { gStop = true; }

std::string LocalClock(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string UtcStamp(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

int CmdWatch(const Globals &g, int everyMs, std::optional<int> durationMs) {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    Device dev(g);
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    auto line = [&](json j, const std::string &human) {
        const auto now = std::chrono::system_clock::now();
        json out = {{"event", j["event"]}, {"time", UtcStamp(now)}, {"elapsed_ms", elapsed()}};
        out.update(j);
        if (g.json)
            fmt::print("{}\n", out.dump());
        else if (!g.quiet)
            fmt::print("{}  {}\n", LocalClock(now), human);
        std::fflush(stdout);
    };
    auto highText = [](const json &high) {
        std::string s;
        for (const auto &v : high) s += fmt::format(" {}", v.get<int>());
        return s.empty() ? std::string(" none") : s;
    };

    Bytes previous;
    bool first = true;
    unsigned long reads = 0, changes = 0;
    while (!gStop) {
        Bytes buf(kMaxFrame);
        int32_t size = static_cast<int32_t>(buf.size());
        const uint32_t r = VKR_DIO_ReadAll(dev.Handle(), &size, buf.data());
        if (gStop && r != VKR_ERROR_SUCCESS) break;  // interrupted while waiting
        dev.Check(r);
        buf.resize(static_cast<std::size_t>(size));
        ++reads;
        if (first) {
            if (!g.json && !g.quiet)
                fmt::print("watching the inputs of {} port {} every {} ms (Ctrl+C to stop)\n", g.host,
                           VKR_BASE_PORT + g.portIndex, everyMs);
            line({{"event", "start"}, {"hex", HexCompact(buf)}, {"high", HighLines(buf)}},
                 fmt::format("inputs {}, high lines:{}", HexSpaced(buf), highText(HighLines(buf))));
            first = false;
        } else {
            const std::size_t n = std::max(buf.size(), previous.size());
            for (std::size_t i = 0; i < n * 8; ++i) {
                const int was = i / 8 < previous.size() ? previous[i / 8] >> (i % 8) & 1 : 0;
                const int now = i / 8 < buf.size() ? buf[i / 8] >> (i % 8) & 1 : 0;
                if (was == now) continue;
                ++changes;
                line({{"event", "change"}, {"line", i}, {"value", now}},
                     fmt::format("line {:2} {}", i, now ? "on" : "off"));
            }
        }
        previous = buf;
        // Sleep in short steps so that Ctrl+C ends the watch at once.
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(everyMs);
        while (!gStop && std::chrono::steady_clock::now() < next) {
            if (durationMs && elapsed() >= *durationMs) gStop = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(everyMs, 20)));
        }
        if (durationMs && elapsed() >= *durationMs) gStop = true;
    }
    line({{"event", "stop"}, {"reads", reads}, {"changes", changes}},
         fmt::format("stopped after {} reads and {} changes", reads, changes));
    return kExitOk;
}

// ------------------------------------------------------------------ scan

struct ScanResult {
    Bytes status;
    std::optional<Failure> failure;
};

int CmdScan(const Globals &g) {
    // A short time-out unless one was given: a port that accepts and stays
    // silent must not hold up the list.
    const int timeoutMs = g.timeoutGiven ? g.timeoutMs : 500;
    std::vector<ScanResult> results(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            try {
                Device dev(g.host, i, timeoutMs);
                results[i].status = ReadStatus(dev);
            } catch (const Failure &f) {
                results[i].failure = f;
            }
        });
    for (auto &t : threads) t.join();

    json j = Envelope(g, "scan");
    j.erase("port_index");
    j.erase("port");
    j["timeout_ms"] = timeoutMs;
    json ports = json::array(), answering = json::array();
    std::string text = fmt::format("scanning {} ports {}-{} (time-out {} ms)\n  index  port   answer\n", g.host,
                                   VKR_BASE_PORT, VKR_BASE_PORT + 15, timeoutMs);
    for (int i = 0; i < 16; ++i) {
        const auto &r = results[i];
        json p = {{"port_index", i}, {"port", VKR_BASE_PORT + i}, {"answers", !r.failure}};
        std::string answer;
        if (r.failure) {
            p["status"] = nullptr;
            p["error"] = r.failure->ToJson();
            answer = r.failure->code == VKR_ERROR_NO_NET_OR_BAD_PATH ? std::string("no connection")
                                                                    : std::string("no: ") + r.failure->what();
        } else {
            const json f = DecodeStatus(r.status);
            p["status"] = f;
            p["error"] = nullptr;
            answering.push_back(i);
            answer = f.is_null() ? fmt::format("yes: {} status bytes", r.status.size())
                                 : fmt::format("yes: module {}, firmware {}, ip {}", f["module_index"].get<int>(),
                                               f["firmware"].get<std::string>(), f["ip"].get<std::string>());
        }
        ports.push_back(p);
        text += fmt::format("  {:>5}  {}  {}\n", i, VKR_BASE_PORT + i, answer);
    }
    text += fmt::format("{} of 16 port indices answer\n", answering.size());
    j["ports"] = ports;
    j["answering"] = answering;
    j["ok"] = !answering.empty();
    Emit(g, j, text);
    return answering.empty() ? kExitFailed : kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"velkor: talk to Velkor digital I/O modules (or velkor-sim) over TCP.", "velkor"};
    app.set_version_flag("--version", "velkor " VELKOR_VERSION_STRING);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit status: 0 success, 1 the module or the connection failed, 2 bad arguments (nothing sent).\n"
               "Manual: docs/cli.md");

    Globals g;
    app.add_option("--host", g.host, "module address or host name")->capture_default_str();
    app.add_option("--port-index", g.portIndex, "port index 0-15 (TCP port 51936 + index)")
        ->check(CLI::Range(0, 15))
        ->capture_default_str();
    app.add_option("--timeout", g.timeoutMs, "reply time-out in milliseconds (an upload waits twice as long)")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    app.add_flag("--json", g.json, "print one JSON object (watch: one a line) instead of text");
    app.add_flag("--quiet,-q", g.quiet, "print no text on success (failures still go to stderr)");

    auto *status = app.add_subcommand("status", "the status block, in hex and field by field");

    auto *read = app.add_subcommand("read", "the 48 input lines as a 6 x 8 grid");
    int latch = 0;
    auto *latchOpt = read->add_option("--latch", latch, "latched read with this latch byte (0-255; nonzero clears)")
                         ->check(CLI::Range(0, 255));

    auto *write = app.add_subcommand("write", "switch one output line on or off");
    int line = 0;
    std::string state;
    write->add_option("LINE", line, "line 0-47")->required()->check(CLI::Range(0, 47));
    write->add_option("STATE", state, "on or off")->required()->check(CLI::IsMember({"on", "off", "1", "0"}));

    auto *writeAll = app.add_subcommand("write-all", "write the output bytes, port 0 first");
    std::vector<std::string> hexBytes;
    writeAll->add_option("HEX", hexBytes, "output bytes in hex, e.g. 01 FF or 01FF")->required();

    auto *writeMasked = app.add_subcommand("write-masked", "change the outputs selected by a mask");
    std::string mask, data;
    writeMasked->add_option("MASK", mask, "mask bytes in hex (bit set: change this line)")->required();
    writeMasked->add_option("DATA", data, "data bytes in hex, as many as MASK")->required();

    auto *configure = app.add_subcommand("configure", "set line directions (bit set: output) and latch enables");
    std::string config, portBits;
    configure->add_option("CONFIG", config, "one direction byte per port, in hex")->required();
    configure->add_option("PORTBITS", portBits, "latch-enable bits, one per port, in hex")->required();

    auto *net = app.add_subcommand("net", "change the module's network settings");
    std::string ip, subnet, gateway;
    net->add_option("--ip", ip, "new IP address");
    net->add_option("--subnet", subnet, "new subnet mask");
    net->add_option("--gateway", gateway, "new gateway");

    auto *upload = app.add_subcommand("upload", "check an Intel HEX file and upload it as firmware");
    std::string file;
    bool dryRun = false;
    upload->add_option("FILE", file, "Intel HEX file")->required();
    upload->add_flag("--dry-run", dryRun, "check the file and show what would be sent, send nothing");

    auto *raw = app.add_subcommand("raw", "send any request content and show the reply");
    std::vector<std::string> rawArgs;
    bool rawHex = false;
    raw->add_option("TEXT", rawArgs, "request text (escapes \\xHH \\0 \\n \\r \\t \\\\), or hex bytes with --hex")
        ->required();
    raw->add_flag("--hex", rawHex, "the arguments are hex bytes");

    auto *watch = app.add_subcommand("watch", "print every change of an input line until Ctrl+C");
    int everyMs = 250, durationMs = 0;
    watch->add_option("--every", everyMs, "milliseconds between reads")->check(CLI::Range(10, 3600000))
        ->capture_default_str();
    auto *durationOpt =
        watch->add_option("--duration", durationMs, "stop after this many milliseconds")->check(CLI::Range(1, 86400000));

    auto *scan = app.add_subcommand("scan", "list the port indices of --host that answer a status request");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A word that is no command leaves CLI11 missing its subcommand.
        const auto left = app.remaining();
        if (app.get_subcommands().empty() && !left.empty() && !left.front().empty() && left.front()[0] != '-') {
            fmt::print(stderr, "velkor: unknown command \"{}\" (velkor --help lists them)\n", left.front());
            return kExitUsage;
        }
        // CLI11's own codes would hide that the command line was wrong;
        // --help and --version still end with 0.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    if (g.host.empty()) {
        fmt::print(stderr, "velkor: --host must not be empty\n");
        return kExitUsage;
    }
    g.timeoutGiven = app.count("--timeout") > 0;

    const char *command = app.get_subcommands().front()->get_name().c_str();
    try {
        if (status->parsed()) return CmdStatus(g);
        if (read->parsed()) return CmdRead(g, latchOpt->count() ? std::optional<int>(latch) : std::nullopt);
        if (write->parsed()) return CmdWrite(g, line, state);
        if (writeAll->parsed()) return CmdWriteAll(g, hexBytes);
        if (writeMasked->parsed()) return CmdWriteMasked(g, mask, data);
        if (configure->parsed()) return CmdConfigure(g, config, portBits);
        if (net->parsed()) return CmdNet(g, ip, subnet, gateway);
        if (upload->parsed()) return CmdUpload(g, file, dryRun);
        if (raw->parsed()) return CmdRaw(g, rawArgs, rawHex);
        if (watch->parsed())
            return CmdWatch(g, everyMs, durationOpt->count() ? std::optional<int>(durationMs) : std::nullopt);
        if (scan->parsed()) return CmdScan(g);
    } catch (const UsageError &e) {
        fmt::print(stderr, "velkor {}: {}\n", command, e.what());
        return kExitUsage;
    } catch (const Failure &f) {
        if (g.json) {
            json j = Envelope(g, command);
            j["ok"] = false;
            j["error"] = f.ToJson();
            fmt::print("{}\n", j.dump());
            std::fflush(stdout);
        }
        fmt::print(stderr, "{}\n", f.what());
        return kExitFailed;
    } catch (const std::exception &e) {
        fmt::print(stderr, "velkor {}: {}\n", command, e.what());
        return kExitFailed;
    }
    return kExitUsage;
}
