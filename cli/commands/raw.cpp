// velkor raw: send any request content and show the reply unjudged.
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "../args.h"
#include "../command.h"
#include "../device.h"
#include "../format.h"
#include "../output.h"

namespace velkor::cli {

namespace {

// RunRaw builds the request from the hex arguments or from one text argument, sends it through
// VKR_DEB_StrToStr and reports the reply without judging it, apart from reading a module code out
// of an error reply.
int RunRaw(const Globals &g, const std::vector<std::string> &args, bool rawHex) {
    Bytes content;
    if (rawHex) {
        content = ParseHex(args, "HEX");
    } else {
        if (args.size() != 1) throw UsageError("give the TEXT as one argument (quote it), or use --hex");
        content = ParseText(args[0]);
    }
    // This check and the size check below come before the Device is built, so bad input never
    // opens a connection.
    if (content.empty()) throw UsageError("nothing to send (a module ignores an empty frame)");
    CheckFits(content.size(), kMaxFrame, rawHex ? "HEX" : "TEXT");
    Device dev(g);
    // The sizes are passed by pointer: outSize starts as the capacity of the kMaxFrame reply
    // buffer, and the call replaces it with the length it wrote, which the resize below then
    // keeps.
    const int32_t inSize = static_cast<int32_t>(content.size());
    Bytes reply(kMaxFrame);
    int32_t outSize = static_cast<int32_t>(reply.size());
    dev.Check(VKR_DEB_StrToStr(dev.Handle(), &inSize, content.data(), &outSize, reply.data()));
    reply.resize(static_cast<std::size_t>(outSize));
    // The status word is the first four reply bytes; a reply shorter than four bytes gives all of
    // its bytes, and an empty reply gives nothing.
    const std::string word = Printable(Bytes(reply.begin(), reply.begin() + std::min<std::size_t>(4, reply.size())));

    json j = Envelope(g, "raw");
    j["sent"] = HexCompact(content);
    j["reply"] = HexCompact(reply);
    j["reply_text"] = Printable(reply);
    j["status_word"] = word;
    // Both module fields stay null unless the error branch below fills them, so the JSON always
    // carries the keys.
    j["module_code"] = nullptr;
    j["module_meaning"] = nullptr;
    std::string text = fmt::format("sent {} bytes:\n{}reply {} bytes:\n{}", content.size(), HexDump(content, "  "),
                                   reply.size(), HexDump(reply, "  "));
    if (word == protocol::kError && reply.size() >= 8) {
        // Bytes 4 to 7 form a little-endian number: 01 02 00 00 gives 0x0201, that is 513. The
        // size test above keeps the indexing inside the reply.
        const uint32_t code = uint32_t(reply[4]) | uint32_t(reply[5]) << 8 | uint32_t(reply[6]) << 16 |
                              uint32_t(reply[7]) << 24;
        j["module_code"] = code;
        j["module_meaning"] = protocol::ModuleCodeMeaning(code);
        text += fmt::format("status word \"{}\": the module refused the request with {}\n", protocol::kError,
                            ModuleCodeText(code));
    } else {
        text += fmt::format("status word \"{}\"\n", word);
    }
    Emit(g, j, text);
    return kExitOk;
}

}  // namespace

// The options live in a shared_ptr captured by the run callback, so they outlive this function; g
// is captured by reference and must outlive the app.
void AddRaw(CLI::App &app, const Globals &g) {
    auto *cmd = app.add_subcommand("raw", "send any request content and show the reply");
    struct Options {
        std::vector<std::string> args;
        bool hex = false;
    };
    auto o = std::make_shared<Options>();
    cmd->add_option("TEXT", o->args, "request text (escapes \\xHH \\0 \\n \\r \\t \\\\), or hex bytes with --hex")
        ->required();
    cmd->add_flag("--hex", o->hex, "the arguments are hex bytes");
    OnRun(cmd, [&g, o] { return RunRaw(g, o->args, o->hex); });
}

}  // namespace velkor::cli
