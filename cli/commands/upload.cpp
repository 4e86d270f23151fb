// velkor upload: check an Intel HEX file, then upload it as firmware.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "../command.h"
#include "../hexcheck.h"

namespace velkor::cli {

namespace {

int RunUpload(const Globals &g, const std::string &file, bool dryRun) {
    const HexPlan plan = PlanUpload(file);
    json j = Envelope(g, "upload");
    j["file"] = file;
    j["records"] = plan.records;
    j["bytes"] = plan.bytes;
    j["checksum"] = fmt::format("{:04X}", plan.checksum);
    j["dry_run"] = dryRun;
    const std::string summary = fmt::format("{}: {} of {}, {} bytes to send, checksum {:04X}\n", file,
                                            Plural(plan.records, "data record"), Plural(plan.lines, "line"),
                                            plan.bytes, plan.checksum);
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
    const int waitMs = VKR_UPLOAD_TIMEOUT_FACTOR * dev.TimeoutMs();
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
    Emit(g, j, fmt::format("upload accepted by the module after {} ms\n", elapsedMs));
    return kExitOk;
}

}  // namespace

void AddUpload(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("upload", "check an Intel HEX file and upload it as firmware");
    struct Options {
        std::string file;
        bool dryRun = false;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("FILE", o->file, "Intel HEX file")->required();
    cmd->add_flag("--dry-run", o->dryRun, "check the file and show what would be sent, send nothing");
    OnRun(cmd, [&g, o] { return RunUpload(g, o->file, o->dryRun); });
}

}  // namespace velkor::cli
