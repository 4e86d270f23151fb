// Firmware upload from an Intel HEX file: one message of a begin frame, a frame
// per data record and an end frame, answered once.
#include <new>
#include <string>

#include "api.h"
#include "commands/commands.h"
#include "platform/guard.h"
#include "platform/os.h"
#include "upload/hexfile.h"
#include "velkor_protocol.h"

namespace vkr::api {

uint32_t UploadFirmwareFile(VKR_HANDLE Handle, const char *FileName) {
    TDeviceUse dev;
    if (uint32_t r = CommandPrologue(Handle, &dev)) return r;

    Bytes message;
    {
        std::string path, file;
        try {
            if (!guard::CopyCString(FileName, path)) return VKR_ERROR_ACCESS_DENIED;
            switch (os::ReadWholeFile(path.c_str(), file)) {
            case os::FileReadResult::Ok:
                break;
            case os::FileReadResult::OpenFailed:
                return VKR_ERROR_FILE_NOT_FOUND;
            case os::FileReadResult::TooLarge:  // 2 GiB or more: refused before reading
            case os::FileReadResult::ReadFailed:
                return VKR_ERROR_ACCESS_DENIED;
            }
        } catch (const std::bad_alloc &) {
            return VKR_ERROR_ACCESS_DENIED;
        }
        try {
            if (uint32_t r = BuildUploadMessage(file, message)) return r;
        } catch (const std::bad_alloc &) {
            return VKR_ERROR_NOT_ENOUGH_MEMORY;
        }
    }  // the file's bytes are released before the wait
    return ExchangeCommand(*dev, std::move(message), protocol::kWriteOk.data(), protocol::kUploadTimeoutFactor).Result;
}

}  // namespace vkr::api
