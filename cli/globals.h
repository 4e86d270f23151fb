// The velkor command-line client: the options every command takes, and the
// types and exit statuses all of its parts share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velkor.h"
#include "velkor_protocol.h"

namespace velkor::cli {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::ordered_json;

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the module or the connection failed
constexpr int kExitUsage = 2;   // bad arguments; nothing was sent
constexpr int kExitShort = 3;   // watch -n N ended before N changes

// The largest content of one frame, and what fits behind a command code and
// an inner length byte.
constexpr std::size_t kMaxFrame = protocol::kMaxFrameContent;

// The options every command takes, set by main.cpp while parsing; commands
// read them when they run. Add a field here for a new global option.
struct Globals {
    std::string host = "127.0.0.1";
    int portIndex = 0;
    bool portIndexGiven = false;
    int timeoutMs = VKR_DEFAULT_TIMEOUT_MS;
    bool timeoutGiven = false;
    int connectTimeoutMs = 0;  // 0 until parsed: then --connect-timeout, else the time-out
    bool connectTimeoutGiven = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;  // -v: the frames of the exchange on stderr
    int retries = 0;       // --retry: further connection attempts
};

}  // namespace velkor::cli
