// The velkor command-line client: argument parsing, the connection to a
// module through the public C API, failures and output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_dump.h"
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

// The command being run ("read"), for messages that depend on it.
void SetCommandName(const std::string &name);

// -v: connections go to `address` (an in-process tap) instead of the host
// named; empty: straight to the host. Before each, `prepare` has the tap
// connect to the module on the port index by the deadline, so that -v never
// changes a result: Ready, the client connects to the tap; Failed (refused,
// unreachable), the client connects to the module itself and the library
// reports the failure as it would without -v; TimedOut, Stopped, the
// connect fails as it would have at that point.
enum class Upstream { Ready, Failed, TimedOut, Stopped };
using PrepareUpstream = std::function<Upstream(int portIndex, std::chrono::steady_clock::time_point deadline)>;
void RouteThrough(const std::string &address, PrepareUpstream prepare);

// Bad arguments: reported with exit status 2 before anything is sent.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed library call: exit status 1.
class Failure : public std::runtime_error {
public:
    Failure(uint32_t code, uint32_t moduleCode, const std::string &message)
        : std::runtime_error(message), code(code), moduleCode(moduleCode) {}
    uint32_t code;
    uint32_t moduleCode;  // meaningful for VKR_ERROR_BAD_NET_RESP only
    bool connected = true;  // false: no connection was made
    bool outOfStep = false;  // the reply answered another request: drop the connection
    json ToJson() const;
};

// "ERROR_TIMEOUT (1460): no reply from 127.0.0.1 port 51937 within 2000 ms";
// `where` names the module ("" leaves it out).
std::string FailureMessage(uint32_t code, uint32_t moduleCode, int waitMs, const std::string &where = {});
// "module code 3 (value out of range)"; a code the protocol table does not
// hold reads "(not a code this version knows)".
std::string ModuleCodeText(uint32_t moduleCode);

// Hex arguments: each whitespace-separated token is an even number of hex
// digits, optionally with a 0x prefix ("01 ff", "01FF", "0x01ff"). `what`
// names the argument in the message of a refusal.
Bytes ParseHex(const std::vector<std::string> &args, const std::string &what);
// Text with C escapes: \\ \n \r \t \0 \xHH.
Bytes ParseText(const std::string &text);
// Four dotted decimal numbers 0-255; refuses 255.255.255.255, which the
// library cannot tell from a bad address.
void CheckAddress(const std::string &text, const std::string &what);
bool IsAddress(const std::string &text);
// --host: refuses "HOST:PORT" and numeric texts that are not a plain dotted
// address (the library would read 010 as octal, 10.5 as 10.0.0.5).
void CheckHostText(const std::string &host);
// The dotted address of a host name (the text itself when it is one);
// throws Failure 1203 "cannot resolve".
std::string Resolve(const std::string &host);

// Refuses a count that cannot travel in one frame.
void CheckFits(std::size_t n, std::size_t max, const std::string &what);
// "1 port", "2 ports".
std::string Plural(std::size_t n, const std::string &noun);

std::string HexSpaced(const Bytes &b);
std::string HexCompact(const Bytes &b);
// Bytes as text, '.' for what is not printable ASCII.
std::string Printable(const Bytes &b);
// 16 bytes a row: offset, hex, text.
std::string HexDump(const Bytes &b, const std::string &indent);
std::string Dotted(const uint8_t *p);

bool StdoutIsTerminal();

// The thread's last-error value after a library call.
uint32_t LastError();

// A library call's result with the last-error value read on the thread that
// made the call (the module's code after an error reply lives there and nowhere else).
struct Result {
    uint32_t code = 0;
    uint32_t lastError = 0;
};
inline Result Capture(uint32_t code) { return {code, code == VKR_ERROR_BAD_NET_RESP ? LastError() : 0}; }

// Ctrl+C and SIGTERM: set by the signal handler, read by whoever waits.
bool StopRequested();
void RequestStop();
// What stopped us: "Ctrl+C", or "SIGTERM".
const char *StopName();
void InstallStopHandler();

// One connection to a module, closed by the destructor.
class Device {
public:
    // Resolves the host, connects within the connect time-out and sets the
    // reply time-out; throws Failure.
    explicit Device(const Globals &g);
    Device(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs, int retries = 0);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    VKR_HANDLE Handle() const { return h_.load(); }
    int TimeoutMs() const { return timeoutMs_; }
    // "127.0.0.1 port N": where the module is.
    std::string Where() const;
    // Ends the connection from another thread: a call waiting on it returns
    // at once, and the handle is not used again.
    void Interrupt();
    // Throws Failure for a nonzero result; waitMs is what the message
    // names for a time-out (twice the time-out for an upload).
    void Check(uint32_t result, int waitMs = -1) const { Check(Capture(result), waitMs); }
    void Check(Result r, int waitMs = -1) const;
    Failure MakeFailure(Result r, int waitMs = -1) const;

private:
    void Open(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs);
    void OpenRetrying(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs, int retries);
    std::atomic<VKR_HANDLE> h_{nullptr};
    std::string host_;
    int portIndex_ = 0;
    int timeoutMs_ = 0;
};



// The object on one line; bytes that are not UTF-8 become U+FFFD, so that
// any host, path, reply or message can be printed (the tools' one dump).
using velkor::tools::Dump;
// Output: the JSON object on one line with --json, else the human text
// (nothing with --quiet).
void Emit(const Globals &g, const json &j, const std::string &human);
// The envelope every command's JSON object starts with.
json Envelope(const Globals &g, const char *command);

}  // namespace velkor::cli
