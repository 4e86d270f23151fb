/*
 * Builds the text and JSON for failed library calls. FailureMessage picks wording per result code
 * and appends where the module is; ModuleCodeText adds the protocol table's meaning. ToJson always
 * emits the same keys. SetCommandName must run before a message for INVALID_DATA is built, because
 * that wording depends on the command.
 */
#include "failure.h"

#include <fmt/format.h>

#include "velkor_protocol.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velkor::cli {

uint32_t LastError() {
#ifdef _WIN32
    return static_cast<uint32_t>(::GetLastError());
#else
    return VKR_GetLastError();
#endif
}

namespace {
std::string gCommand;
}  // namespace

void SetCommandName(const std::string &name) { gCommand = name; }

std::string ModuleCodeText(uint32_t moduleCode) {
    return fmt::format("module code {} ({})", moduleCode, protocol::ModuleCodeMeaning(moduleCode));
}

std::string FailureMessage(uint32_t code, uint32_t moduleCode, int waitMs, const std::string &where) {
    const std::string from = where.empty() ? std::string() : " from " + where;
    std::string detail;
    switch (code) {
    case VKR_ERROR_TIMEOUT:
        detail = waitMs >= 0 ? fmt::format("no reply{} within {} ms", from, waitMs) : "no reply" + from + " in time";
        break;
    case VKR_ERROR_BAD_NET_RESP:
        detail = fmt::format("the module refused the request with \"{}\", {}", protocol::kError, ModuleCodeText(moduleCode));
        break;
    case VKR_ERROR_NOT_CONNECTED:
        detail = "the module closed the connection";
        break;
    case VKR_ERROR_INVALID_DATA:
        // The library's sentence covers the upload's file too; only an
        // upload can mean that.
        detail = gCommand == "upload" ? std::string(vkr_result_text(code))
                                      : "the reply was garbled: its status word is not the one this request expects";
        if (!where.empty()) detail += " (" + where + ")";
        break;
    default:
        detail = vkr_result_text(code);
        if (!where.empty()) detail += " (" + where + ")";
    }
    return fmt::format("{} ({}): {}", vkr_result_name(code), code, detail);
}

json Failure::ToJson() const {
    // The module keys are null except for BAD_NET_RESP, so JSON readers always see the same set of
    // keys.
    json e = {{"code", code}, {"name", vkr_result_name(code)}, {"text", vkr_result_text(code)},
              {"message", what()}, {"module_code", nullptr}, {"module_meaning", nullptr}};
    if (code == VKR_ERROR_BAD_NET_RESP) {
        e["module_code"] = moduleCode;
        e["module_meaning"] = protocol::ModuleCodeMeaning(moduleCode);
    }
    return e;
}

}  // namespace velkor::cli
