// velkor scan: which port indices of a host answer a status request.
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../command.h"
#include "../status_block.h"

namespace velkor::cli {

namespace {

struct ScanResult {
    Bytes status;
    std::optional<Failure> failure;
};

int RunScan(const Globals &g) {
    // A short time-out unless one was given: a port that accepts and stays
    // silent must not hold up the list.
    const int timeoutMs = g.timeoutGiven ? g.timeoutMs : 500;
    std::vector<ScanResult> results(VKR_PORT_INDEX_COUNT);
    std::vector<std::thread> threads;
    for (int i = 0; i < VKR_PORT_INDEX_COUNT; ++i)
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
                                   VKR_BASE_PORT, VKR_BASE_PORT + VKR_PORT_INDEX_COUNT - 1, timeoutMs);
    for (int i = 0; i < VKR_PORT_INDEX_COUNT; ++i) {
        const auto &r = results[i];
        json p = {{"port_index", i}, {"port", VKR_BASE_PORT + i}, {"answers", !r.failure}};
        std::string answer;
        if (r.failure) {
            p["status"] = nullptr;
            p["error"] = r.failure->ToJson();
            answer = r.failure->code == VKR_ERROR_NO_NET_OR_BAD_PATH ? std::string("no connection")
                                                                    : std::string("no: ") + r.failure->what();
        } else {
            const auto f = DecodeStatus(r.status);
            p["status"] = StatusJson(f);
            p["error"] = nullptr;
            answering.push_back(i);
            answer = "yes: " + StatusSummary(r.status, f);
        }
        ports.push_back(p);
        text += fmt::format("  {:>5}  {}  {}\n", i, VKR_BASE_PORT + i, answer);
    }
    text += fmt::format("{} of {} port indices answer\n", answering.size(), VKR_PORT_INDEX_COUNT);
    j["ports"] = ports;
    j["answering"] = answering;
    j["ok"] = !answering.empty();
    Emit(g, j, text);
    return answering.empty() ? kExitFailed : kExitOk;
}

}  // namespace

void AddScan(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("scan", "list the port indices of --host that answer a status request");
    OnRun(cmd, [&g] { return RunScan(g); });
}

}  // namespace velkor::cli
