// velkor upload: check an Intel HEX file, then upload it as firmware.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../hexcheck.h"
#include "../interrupt.h"
#include "../output.h"

namespace velkor::cli {

namespace {

// PlanUpload checks the file before any connection is made. A dry run reports the plan and returns
// without opening the device.
int RunUpload(const Globals &g, const std::string &file, bool dryRun) {
    const HexPlan plan = PlanUpload(file);
    json j = Envelope(g, "upload");
    j["file"] = file;
    j["records"] = plan.records;
    j["address_records"] = plan.addressRecords;
    j["bytes"] = plan.bytes;
    // The checksum is written as at least four uppercase hex digits, for example 0x3A7 becomes
    // "03A7".
    j["checksum"] = fmt::format("{:04X}", plan.checksum);
    j["dry_run"] = dryRun;
    std::string summary = fmt::format("{}: {} of {}, {} bytes to send, checksum {:04X}\n", file,
                                      Plural(plan.records, "data record"), Plural(plan.lines, "line"), plan.bytes,
                                      plan.checksum);
    if (plan.addressRecords)
        summary += fmt::format("note: {} (types 02-05) not sent: the library uploads the data records only\n",
                               Plural(plan.addressRecords, "address record"));
    if (dryRun) {
        // accepted is null for a dry run and is set to true only after the module accepts the
        // upload.
        j["accepted"] = nullptr;
        Emit(g, j, summary + "dry run: nothing sent\n");
        return kExitOk;
    }
    // Held from here to the end, so StopRequested below can see a Ctrl+C that came during the
    // upload.
    const StopSignals signals;
    // In text mode the plan is printed before the possibly long wait. In JSON it appears only in
    // the final envelope.
    if (!g.json && !g.quiet) {
        fmt::print("{}", summary);
        std::fflush(stdout);
    }

    Device dev(g);
    // waitMs is the device time-out times the upload factor. It is the total shown by the
    // indicator, and dev.Check receives it.
    const int waitMs = VKR_UPLOAD_TIMEOUT_FACTOR * dev.TimeoutMs();
    const auto start = std::chrono::steady_clock::now();
    // Ctrl+C: the call returns at once.
    const Interrupter stop([&dev] { dev.Interrupt(); });
    // The last-error value (the module's code after its error reply) is read on the
    // thread that made the call.
    auto pending =
        std::async(std::launch::async, [&] { return Capture(VKR_UploadFirmwareFile(dev.Handle(), file.c_str())); });
    // The indicator is drawn only in text mode on a terminal, so pipes and JSON output never
    // receive carriage returns.
    const bool indicator = !g.json && !g.quiet && StdoutIsTerminal();
    // The time waited, redrawn until the call returns.
    while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (indicator && !stop.Fired()) {
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            fmt::print("\rwaiting for the module: {:5.1f} s of {:.1f} s", s, waitMs / 1000.0);
            std::fflush(stdout);
        }
    }
    if (indicator) {
        // Overwrites the indicator with 60 spaces and returns the cursor to the start of the line.
        fmt::print("\r{:60}\r", "");
        std::fflush(stdout);
    }
    // The future is already ready here, so get() does not block.
    const Result r = pending.get();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The upload counts as stopped if the interrupter fired, or if a stop was requested and the
    // call failed. A call that succeeded despite a late Ctrl+C is still reported as accepted.
    if (stop.Fired() || (StopRequested() && r.code != VKR_ERROR_SUCCESS))
        throw Failure(VKR_ERROR_NOT_CONNECTED, 0,
                      fmt::format("{} ({}): upload stopped by Ctrl+C after {} ms, before the module answered: it may "
                                  "or may not have taken the firmware",
                                  vkr_result_name(VKR_ERROR_NOT_CONNECTED), VKR_ERROR_NOT_CONNECTED, elapsedMs));
    // Any other result goes through dev.Check. The upload is reported as accepted only if Check
    // returns.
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
