// velkor scan: which hosts and port indices answer a status request, on one
// host (--host, or the argument) or an address range (A.B.C.D/N or A-B).
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../args.h"
#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../interrupt.h"
#include "../options.h"
#include "../output.h"
#include "../status_block.h"

namespace velkor::cli {

namespace {

// Upper bound on the addresses one range may expand to.
constexpr std::size_t kMaxHosts = 4096;

uint32_t ToNumber(const std::string &dotted, const std::string &what) {
    CheckAddress(dotted, what);
    uint32_t v = 0;
    std::size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        const std::size_t dot = dotted.find('.', at);
        v = v << 8 | static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at)));
        at = dot + 1;
    }
    return v;
}

std::string FromNumber(uint32_t v) {
    return fmt::format("{}.{}.{}.{}", v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255);
}

// The hosts of a target: an address range, or one host.
std::vector<std::string> Hosts(const std::string &target) {
    // A slash is tried before a dash, so a target holding both is read as a prefix.
    const auto slash = target.find('/'), dash = target.find('-');
    uint32_t first = 0, last = 0;
    if (slash != std::string::npos) {
        const std::string bits = target.substr(slash + 1);
        // The prefix must be one or two digits and at most 32, which also keeps stoi from
        // throwing.
        if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(bits) > 32)
            throw UsageError(fmt::format("\"{}\": the prefix length after / is 0 to 32", target));
        const int n = std::stoi(bits);
        const uint32_t mask = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
        first = ToNumber(target.substr(0, slash), "TARGET") & mask;
        last = first | ~mask;
        // The network and broadcast addresses of a subnet hold no module.
        if (n <= 30) ++first, --last;
    } else if (dash != std::string::npos) {
        first = ToNumber(target.substr(0, dash), "TARGET");
        const std::string end = target.substr(dash + 1);
        if (!end.empty() && end.size() <= 3 && end.find_first_not_of("0123456789") == std::string::npos) {
            if (std::stoi(end) > 255) throw UsageError(fmt::format("\"{}\": {} is not 0 to 255", target, end));
            last = (first & 0xFFFFFF00u) | static_cast<uint32_t>(std::stoi(end));
        } else {
            last = ToNumber(end, "TARGET");
        }
        if (last < first) throw UsageError(fmt::format("\"{}\": the range ends before it begins", target));
    } else {
        // A single host is checked and returned as given, without conversion or the size limit.
        CheckHostText(target);
        return {target};
    }
    if (uint64_t(last) - first + 1 > kMaxHosts)
        throw UsageError(fmt::format("\"{}\" holds {} addresses; scan at most {} at a time", target,
                                     uint64_t(last) - first + 1, kMaxHosts));
    std::vector<std::string> hosts;
    // The 64-bit counter cannot wrap past last, so the loop ends even when last is
    // 255.255.255.255.
    for (uint64_t v = first; v <= last; ++v) hosts.push_back(FromNumber(static_cast<uint32_t>(v)));
    return hosts;
}

// One probe per host and port index; status is filled on success, failure otherwise.
struct Probe {
    std::string host;
    int portIndex = 0;
    Bytes status;
    std::optional<Failure> failure;
};

struct ScanOptions {
    std::string target;
    int parallel = 32;
};

int RunScan(const Globals &g, const ScanOptions &o) {
    const std::vector<std::string> hosts = Hosts(o.target.empty() ? g.host : o.target);
    // Short bounds unless given: a port that stays silent must not hold up
    // the list.
    const int timeoutMs = g.timeoutGiven ? g.timeoutMs : 500;
    // The connect time-out falls back to the request time-out, given or not.
    const int connectMs = g.connectTimeoutGiven ? g.connectTimeoutMs : timeoutMs;
    std::vector<int> indices;
    // Every port index is probed unless --port-index limits it to one.
    for (int i = 0; i < VKR_PORT_INDEX_COUNT; ++i)
        if (!g.portIndexGiven || i == g.portIndex) indices.push_back(i);
    // Probes are laid out host by host, and the report follows this order whatever order the
    // workers finish in.
    std::vector<Probe> probes;
    for (const auto &h : hosts)
        for (int i : indices) probes.push_back({h, i, {}, std::nullopt});

    const StopSignals signals;
    // Every probe has a connection of its own and makes one request on it,
    // so that a late reply can never be taken for another probe's answer.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    // There are never more workers than probes.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(o.parallel), probes.size());
    for (std::size_t w = 0; w < n; ++w)
        workers.emplace_back([&] {
            // Each worker claims the next index from the shared counter, so every probe runs once,
            // and each worker writes only the probe it claimed; the results are read only after
            // every join. A stop lets the current probes finish and claims no more.
            for (std::size_t k; !StopRequested() && (k = next++) < probes.size();) {
                Probe &p = probes[k];
                try {
                    Device dev(p.host, p.portIndex, timeoutMs, connectMs);
                    p.status = ReadStatus(dev);
                } catch (const Failure &f) {
                    p.failure = f;
                }
            }
        });
    for (auto &t : workers) t.join();
    // A stopped scan drops every partial result and fails as a whole.
    if (StopRequested())
        throw Failure(VKR_ERROR_NOT_CONNECTED, 0,
                      fmt::format("{} ({}): scan stopped by {}", vkr_result_name(VKR_ERROR_NOT_CONNECTED),
                                  VKR_ERROR_NOT_CONNECTED, StopName()));

    json j = Envelope(g, "scan");
    // These envelope fields name a single port, which a scan does not have.
    j.erase("port_index");
    j.erase("port");
    j["target"] = o.target.empty() ? g.host : o.target;
    j["hosts"] = hosts.size();
    j["port_indices"] = indices;
    j["timeout_ms"] = timeoutMs;
    j["connect_timeout_ms"] = connectMs;
    json ports = json::array();
    std::size_t answering = 0;
    std::string text = fmt::format("scanning {} ({}, {}) with time-out {} ms, connect time-out {} ms, {} at a time\n",
                                   o.target.empty() ? g.host : o.target, Plural(hosts.size(), "host"),
                                   indices.size() == 1 ? std::string("1 port index") : fmt::format("{} port indices", indices.size()), timeoutMs, connectMs, n);
    std::string rows;
    for (const Probe &p : probes) {
        // Ports where nothing listens are left out: one row per module.
        if (p.failure && !p.failure->connected) continue;
        // A module that refuses the request is there: it answers, with its code.
        const bool refused = p.failure && p.failure->code == VKR_ERROR_BAD_NET_RESP;
        json e = {{"host", p.host}, {"port_index", p.portIndex}, {"port", VKR_BASE_PORT + p.portIndex},
                  {"answers", !p.failure || refused}};
        std::string answer;
        if (refused) {
            e["status"] = nullptr;
            e["error"] = p.failure->ToJson();
            ++answering;
            answer = fmt::format("yes, \"{}\" to the status request: module code {}", protocol::kError,
                                 p.failure->moduleCode);
        } else if (p.failure) {
            e["status"] = nullptr;
            e["error"] = p.failure->ToJson();
            answer = std::string("no: ") + p.failure->what();
        } else {
            const auto f = DecodeStatus(p.status);
            e["status"] = StatusJson(f);
            e["error"] = nullptr;
            ++answering;
            answer = StatusSummary(p.status, f);
        }
        ports.push_back(e);
        rows += fmt::format("  {:<15}  {:>5}  {}  {}\n", p.host, p.portIndex, VKR_BASE_PORT + p.portIndex, answer);
    }
    if (!rows.empty()) text += fmt::format("  {:<15}  {:>5}  {:<5}  {}\n", "host", "index", "port", "answer") + rows;
    text += fmt::format("{} of {} answer\n", answering, Plural(probes.size(), "port"));
    j["ports"] = ports;
    j["answering"] = answering;
    j["ok"] = answering > 0;
    Emit(g, j, text);
    // The scan fails only when no probe answered at all.
    return answering ? kExitOk : kExitFailed;
}

}  // namespace

void AddScan(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("scan", "list the hosts and port indices that answer a status request");
    auto o = std::make_shared<ScanOptions>();
    cmd->add_option("TARGET", o->target, "a host, A.B.C.D/N or A-B (default: --host); -p limits the port index");
    // From 1 to 256 probes run at a time, 32 unless given.
    cmd->add_option("--parallel", o->parallel, "probes at a time")->check(Number(1, 256))->capture_default_str();
    OnRun(cmd, [&g, o] { return RunScan(g, *o); });
}

}  // namespace velkor::cli
