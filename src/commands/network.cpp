// Network settings: the IP address, subnet mask and gateway, one at a time or together.
#include <string>

#include "api.h"
#include "commands/commands.h"
#include "velkor_protocol.h"
#include "platform/guard.h"

namespace vkr::api {

namespace {

// Copies the caller's address texts; false when any cannot be read. A null
// text counts as unreadable on every platform (inet_addr(NULL) differs).
bool CopyTexts(const char *const *texts, std::string *out, int count) {
    for (int i = 0; i < count; ++i)
        if (texts[i] == nullptr || !guard::CopyCString(texts[i], out[i])) return false;
    return true;
}

uint32_t ChangeAddresses(VKR_HANDLE Handle, std::string_view code, const char *const *texts, int count) {
    TDeviceUse dev;
    if (uint32_t r = CommandPrologue(Handle, &dev)) return r;
    std::string text[3];
    if (!CopyTexts(texts, text, count)) return VKR_ERROR_NOACCESS;
    // Every text is parsed before any is judged: nothing goes out unless all
    // are valid.
    uint32_t addr[3];
    bool valid = true;
    for (int i = 0; i < count; ++i) {
        addr[i] = os::InetAddr(text[i].c_str());
        if (addr[i] == os::kInaddrNone) valid = false;
    }
    if (!valid) return VKR_ERROR_INVALID_ADDRESS;
    Bytes content(code);
    for (int i = 0; i < count; ++i) content += IntToBytes(addr[i]);
    return ExchangeCommand(*dev, MakeFrame(content), protocol::kWriteOk.data(), 1).Result;
}

}  // namespace

uint32_t ChangeDeviceIP(VKR_HANDLE Handle, const char *NewIP) {
    return ChangeAddresses(Handle, protocol::kChangeIp.code, &NewIP, 1);
}

uint32_t ChangeSubnet(VKR_HANDLE Handle, const char *NewSubnet) {
    return ChangeAddresses(Handle, protocol::kChangeSubnet.code, &NewSubnet, 1);
}

uint32_t ChangeGateway(VKR_HANDLE Handle, const char *NewGateway) {
    return ChangeAddresses(Handle, protocol::kChangeGateway.code, &NewGateway, 1);
}

uint32_t ChangeNetworking(VKR_HANDLE Handle, const char *NewIP, const char *NewSubnet, const char *NewGateway) {
    const char *texts[3] = {NewIP, NewSubnet, NewGateway};
    return ChangeAddresses(Handle, protocol::kChangeNetwork.code, texts, 3);
}

}  // namespace vkr::api
