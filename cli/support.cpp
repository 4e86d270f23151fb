/*
 * Holds the client's shared machinery: failure texts and JSON, parsing of hex, escaped text and
 * IPv4 addresses, host checks with cached name resolution, byte formatting, signal stop flags, and
 * Device, which owns one library connection. Device connects on a detached thread so the caller
 * can give up on a deadline or a stop. An abandoned attempt disconnects its own late handle, and a
 * global counter caps the threads running at once. With -v, RouteThrough installs an address and a
 * preparation callback, and Open connects to that address once the callback reports Ready.
 */
#include "support.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "velkor_protocol.h"

#ifdef _WIN32
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velkor::cli {

// On Windows the system's last error; elsewhere the library's own.
uint32_t LastError() {
#ifdef _WIN32
    return static_cast<uint32_t>(::GetLastError());
#else
    return VKR_GetLastError();
#endif
}

namespace {
// The running command's name, set by SetCommandName; FailureMessage uses it to choose the
// invalid-data sentence.
std::string gCommand;
}  // namespace

void SetCommandName(const std::string &name) { gCommand = name; }

std::string ModuleCodeText(uint32_t moduleCode) {
    return fmt::format("module code {} ({})", moduleCode, protocol::ModuleCodeMeaning(moduleCode));
}

// Builds "NAME (code): detail". The time-out text names waitMs only when it is 0 or more, else it
// says "in time". A refusal appends the module code and its meaning, and where is added as " from
// where" or in parentheses depending on the case.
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

// module_code and module_meaning stay null unless the failure is a module refusal (BAD_NET_RESP).
json Failure::ToJson() const {
    json e = {{"code", code}, {"name", vkr_result_name(code)}, {"text", vkr_result_text(code)},
              {"message", what()}, {"module_code", nullptr}, {"module_meaning", nullptr}};
    if (code == VKR_ERROR_BAD_NET_RESP) {
        e["module_code"] = moduleCode;
        e["module_meaning"] = protocol::ModuleCodeMeaning(moduleCode);
    }
    return e;
}

namespace {

// Sets connected to false, for failures raised while no connection is open.
Failure Unconnected(uint32_t code, uint32_t moduleCode, const std::string &message) {
    Failure f(code, moduleCode, message);
    f.connected = false;
    return f;
}

using protocol::HexDigit;

}  // namespace

// Splits each argument on whitespace; each token may carry a 0x prefix and must hold an even,
// nonzero count of hex digits. {"0x0A ff", "1234"} gives 0A FF 12 34, and "A" is refused with a
// hint to write 0A. All arguments fill one buffer, which must not end empty.
Bytes ParseHex(const std::vector<std::string> &args, const std::string &what) {
    Bytes out;
    for (const auto &arg : args) {
        std::size_t i = 0;
        while (i < arg.size()) {
            if (std::isspace(static_cast<unsigned char>(arg[i]))) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < arg.size() && !std::isspace(static_cast<unsigned char>(arg[end]))) ++end;
            std::string token = arg.substr(i, end - i);
            i = end;
            std::string digits = token;
            if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                digits = digits.substr(2);
            // Digits are checked before the empty and odd-length tests, so "0xZ" reports not
            // hexadecimal and a bare "0x" reports no hex digits.
            for (char c : digits)
                if (HexDigit(c) < 0)
                    throw UsageError(fmt::format("{}: \"{}\" is not hexadecimal", what, token));
            if (digits.empty()) throw UsageError(fmt::format("{}: \"{}\" holds no hex digits", what, token));
            if (digits.size() % 2 != 0)
                throw UsageError(fmt::format("{}: \"{}\" has an odd number of hex digits ({})", what, token,
                                             digits.size() == 1 ? "write 0" + digits + " for one byte"
                                                                : std::string("each byte takes two")));
            for (std::size_t k = 0; k < digits.size(); k += 2)
                out.push_back(static_cast<uint8_t>(HexDigit(digits[k]) * 16 + HexDigit(digits[k + 1])));
        }
    }
    if (out.empty()) throw UsageError(fmt::format("{}: no bytes given", what));
    return out;
}

// Copies bytes through except after a backslash, which takes one escape: "a\x41\n" gives 61 41 0A.
// \x needs exactly two hex digits and consumes them; a backslash at the very end is refused.
Bytes ParseText(const std::string &text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out.push_back(static_cast<uint8_t>(c));
            continue;
        }
        if (++i == text.size()) throw UsageError("TEXT ends with a lone backslash (write \\\\ for one)");
        switch (text[i]) {
        case '\\': out.push_back('\\'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back(0); break;
        case 'x': {
            const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) throw UsageError("TEXT: \\x needs two hex digits");
            out.push_back(static_cast<uint8_t>(hi * 16 + lo));
            i += 2;
            break;
        }
        default:
            throw UsageError(fmt::format("TEXT: unknown escape \\{} (\\\\ \\n \\r \\t \\0 \\xHH)", text[i]));
        }
    }
    return out;
}

void CheckAddress(const std::string &text, const std::string &what) {
    int parts = 0;
    std::size_t i = 0;
    bool ok = !text.empty();
    bool allOnes = true, leadingZero = false;
    // The <= lets a trailing dot yield an empty final part, which fails.
    while (ok && i <= text.size()) {
        std::size_t end = text.find('.', i);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(i, end - i);
        ok = !part.empty() && part.size() <= 3;
        for (char c : part) ok = ok && c >= '0' && c <= '9';
        if (ok) {
            leadingZero = leadingZero || (part.size() > 1 && part[0] == '0');
            const int v = std::stoi(part);
            ok = v <= 255;
            allOnes = allOnes && v == 255;
        }
        ++parts;
        i = end + 1;
        // Ends after the last part; a text without dots is one part and fails the count.
        if (end == text.size()) break;
    }
    if (ok && parts == 4 && leadingZero)
        throw UsageError(fmt::format("{}: \"{}\" has a number with a leading zero, which the library would read "
                                     "as octal",
                                     what, text));
    if (!ok || parts != 4)
        throw UsageError(fmt::format("{}: \"{}\" is not a dotted IPv4 address such as 192.168.1.10", what, text));
    if (allOnes) throw UsageError(fmt::format("{}: 255.255.255.255 cannot be sent to a module", what));
}

// CheckAddress's rules as a yes or no, so Resolve can skip the lookup for literal addresses.
bool IsAddress(const std::string &text) {
    try {
        CheckAddress(text, "");
        return true;
    } catch (const UsageError &) {
        return false;
    }
}

void CheckHostText(const std::string &host) {
    if (host.empty()) throw UsageError("--host must not be empty");
    // A trailing colon with digits is read as a port; only its first 9 digits are converted, so
    // stoul cannot overflow. When it is a module port the hint names its index, so the base port +
    // 3 suggests --port-index 3.
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && colon + 1 < host.size() &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        const unsigned long port = std::stoul(host.substr(colon + 1).substr(0, 9));
        const std::string hint =
            port >= VKR_BASE_PORT && port < VKR_BASE_PORT + VKR_PORT_INDEX_COUNT
                ? fmt::format(" (here --port-index {})", port - VKR_BASE_PORT)
                : fmt::format(" (the module ports are {} to {})", VKR_BASE_PORT, VKR_BASE_PORT + VKR_PORT_INDEX_COUNT - 1);
        throw UsageError(fmt::format("--host \"{}\" holds a port: give the address alone and the port as "
                                     "--port-index N for port {} + N{}",
                                     host, VKR_BASE_PORT, hint));
    }
    // Texts that read as numbers are addresses, and must be plain ones: the
    // library's parser takes 010 as octal and 10.5 as 10.0.0.5.
    const bool numeric = std::isdigit(static_cast<unsigned char>(host[0])) || host[0] == '.' || host[0] == '+' ||
                         host[0] == '-';
    // Only a text that starts like a number and holds only number-like characters goes to
    // CheckAddress; a name such as "module-1" passes untouched.
    if (numeric && host.find_first_not_of("0123456789abcdefABCDEFxX.+- ") == std::string::npos)
        CheckAddress(host, "--host");
}

std::string Resolve(const std::string &host) {
    // Names are looked up once per process and cached under a static mutex, so repeated connects
    // such as --retry resolve once.
    if (IsAddress(host)) return host;
    static std::mutex mu;
    static std::map<std::string, std::string> known;
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = known.find(host); it != known.end()) return it->second;
#ifdef _WIN32
    // Winsock is started once, on the first lookup, before getaddrinfo needs it.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    // The message holds "cannot resolve", which OpenRetrying looks for so that it does not retry.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
        throw Unconnected(VKR_ERROR_NO_NET_OR_BAD_PATH, 0,
                      fmt::format("{} ({}): cannot resolve \"{}\" to an IPv4 address",
                                  vkr_result_name(VKR_ERROR_NO_NET_OR_BAD_PATH), VKR_ERROR_NO_NET_OR_BAD_PATH, host));
    // IPv4 only; the first result's address is formatted as dotted text.
    const auto *in = reinterpret_cast<const sockaddr_in *>(list->ai_addr);
    const auto *b = reinterpret_cast<const uint8_t *>(&in->sin_addr);
    const std::string dotted = Dotted(b);
    freeaddrinfo(list);
    return known[host] = dotted;
}

void CheckFits(std::size_t n, std::size_t max, const std::string &what) {
    if (n > max) throw UsageError(fmt::format("{}: {} bytes do not fit one frame (at most {})", what, n, max));
}

std::string Plural(std::size_t n, const std::string &noun) {
    return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

std::string HexSpaced(const Bytes &b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format(i ? " {:02X}" : "{:02X}", b[i]);
    return s;
}

std::string HexCompact(const Bytes &b) {
    std::string s;
    for (uint8_t v : b) s += fmt::format("{:02X}", v);
    return s;
}

std::string Printable(const Bytes &b) {
    std::string s;
    for (uint8_t v : b) s += (v >= 0x20 && v < 0x7F) ? char(v) : '.';
    return s;
}

std::string HexDump(const Bytes &b, const std::string &indent) {
    std::string s;
    for (std::size_t at = 0; at < b.size(); at += 16) {
        const Bytes row(b.begin() + at, b.begin() + std::min(b.size(), at + 16));
        // 16 bytes a row; the hex is padded to 47 columns (16*3-1), so the printable column lines
        // up on a short last row.
        s += fmt::format("{}{:04X}  {:<47}  {}\n", indent, at, HexSpaced(row), Printable(row));
    }
    return s;
}

std::string Dotted(const uint8_t *p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

bool StdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) != 0;
#endif
}

namespace {

std::atomic<bool> gStop{false};
std::atomic<int> gStopSignal{0};

// Only stores into two atomics; the waiting loops poll gStop in 20 ms steps to notice it.
extern "C" void OnStopSignal(int sig) {
    gStopSignal = sig;
    gStop = true;
}

// A connection attempt on a thread of its own, so that the client can stop
// waiting for it; a handle that arrives after that is disconnected there.
struct PendingConnect {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    VKR_HANDLE handle = nullptr;
    uint32_t error = 0;
};

// Attempts still running, abandoned ones included: each holds a thread, so
// their number is bounded.
constexpr int kMaxConnecting = 128;
std::mutex gConnectingMu;
std::condition_variable gConnectingCv;
// Guarded by gConnectingMu: raised by Open before a thread starts and lowered by that thread when
// its connect returns; Open waits on gConnectingCv while it is at kMaxConnecting.
int gConnecting = 0;

std::string gRoute;  // -v: the in-process tap's address
// Called only when gRoute is non-empty, so it may stay empty otherwise.
PrepareUpstream gPrepare;

}  // namespace

// Open reads both without a lock; main calls this before running the command.
void RouteThrough(const std::string &address, PrepareUpstream prepare) {
    gRoute = address;
    gPrepare = std::move(prepare);
}

bool StopRequested() { return gStop; }
// Any signal other than SIGTERM, and a stop with no signal, reads as Ctrl+C.
const char *StopName() { return gStopSignal == SIGTERM ? "SIGTERM" : "Ctrl+C"; }
void RequestStop() { gStop = true; }

void InstallStopHandler() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

// A connect time-out of 0 or less falls back to the reply time-out.
Device::Device(const Globals &g)
    : Device(g.host, g.portIndex, g.timeoutMs, g.connectTimeoutMs > 0 ? g.connectTimeoutMs : g.timeoutMs,
             g.retries) {}

Device::Device(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs, int retries)
    : host_(host), portIndex_(portIndex), timeoutMs_(timeoutMs) {
    OpenRetrying(host, portIndex, timeoutMs, connectTimeoutMs, retries);
}

// --retry: a module that is booting refuses connections or does not answer
// yet; each further attempt comes a second after the one before began.
void Device::OpenRetrying(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs, int retries) {
    // Only NO_NET_OR_BAD_PATH, TIMEOUT and NOT_CONNECTED are retried, and never after a stop;
    // --retry 2 allows three attempts in all.
    for (int attempt = 0;; ++attempt) {
        const auto began = std::chrono::steady_clock::now();
        try {
            Open(host, portIndex, timeoutMs, connectTimeoutMs);
            return;
        } catch (const Failure &f) {
            const bool retryable = f.code == VKR_ERROR_NO_NET_OR_BAD_PATH || f.code == VKR_ERROR_TIMEOUT ||
                                   f.code == VKR_ERROR_NOT_CONNECTED;
            // A name that does not resolve stays so.
            const bool unresolved = std::string(f.what()).find("cannot resolve") != std::string::npos;
            if (attempt >= retries || !retryable || unresolved || gStop) throw;
            fmt::print(stderr, "velkor: {}; retrying ({} of {})\n", f.what(), attempt + 1, retries);
            std::fflush(stderr);
        }
        // The second counts from when the attempt began, so one that took 800 ms waits only about
        // 200 ms more, and one over a second does not wait; a stop cuts the sleep short.
        const auto next = began + std::chrono::seconds(1);
        while (!gStop && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Device::Where() const {
    return fmt::format("{} port {}", host_, VKR_BASE_PORT + static_cast<unsigned>(portIndex_));
}

void Device::Open(const std::string &host, int portIndex, int timeoutMs, int connectTimeoutMs) {
    // One deadline bounds the upstream preparation, the wait for a free slot and the connect
    // itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
    auto timedOut = [&] {
        return Unconnected(VKR_ERROR_TIMEOUT, 0,
                       fmt::format("{} ({}): no connection to {} within {} ms", vkr_result_name(VKR_ERROR_TIMEOUT),
                                   VKR_ERROR_TIMEOUT, Where(), connectTimeoutMs));
    };
    auto stopped = [&] {
        return Unconnected(VKR_ERROR_NOT_CONNECTED, 0,
                           fmt::format("{} ({}): stopped by {} while connecting to {}",
                                       vkr_result_name(VKR_ERROR_NOT_CONNECTED), VKR_ERROR_NOT_CONNECTED, StopName(),
                                       Where()));
    };
    std::string address;
    if (gRoute.empty()) {
        address = Resolve(host);
    } else {
        // With -v the tap is asked to reach the module first; only Ready routes the connection
        // through the tap's address.
        switch (gPrepare(portIndex, deadline)) {
        case Upstream::Ready: address = gRoute; break;
        case Upstream::Failed: address = Resolve(host); break;  // the library's own connect says why
        case Upstream::TimedOut: throw timedOut();
        case Upstream::Stopped: throw stopped();
        }
    }
    {
        std::unique_lock<std::mutex> lock(gConnectingMu);
        // With 128 attempts still running until the deadline, this becomes a time-out.
        if (!gConnectingCv.wait_until(lock, deadline, [] { return gConnecting < kMaxConnecting; })) throw timedOut();
        ++gConnecting;
    }
    auto pending = std::make_shared<PendingConnect>();
    // The lambda holds its own shared_ptr and a copy of address, so both outlive Open when the
    // attempt is abandoned.
    std::thread([pending, address, portIndex] {
        VKR_HANDLE h = VKR_Connect(address.c_str(), static_cast<uint32_t>(portIndex));
        const uint32_t error = h ? 0 : LastError();
        {
            std::lock_guard<std::mutex> lock(pending->mu);
            // Under the same lock Open takes to set abandoned, so a handle is either handed over
            // or disconnected here.
            if (pending->abandoned) {
                if (h) VKR_Disconnect(h);
            } else {
                pending->handle = h;
                pending->error = error;
                pending->done = true;
            }
        }
        pending->cv.notify_all();
        {
            std::lock_guard<std::mutex> lock(gConnectingMu);
            --gConnecting;
        }
        gConnectingCv.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(pending->mu);
    // Short steps: Ctrl+C ends the wait too.
    while (!pending->done && !gStop && std::chrono::steady_clock::now() < deadline)
        pending->cv.wait_for(lock, std::chrono::milliseconds(20));
    // Not done means a stop or the deadline; abandoned is set under the lock, so a result arriving
    // later is disconnected by the thread.
    if (!pending->done) {
        pending->abandoned = true;
        if (gStop) throw stopped();
        throw timedOut();
    }
    // A failed connect reports the library's error; the bad-path code gets a fixed "cannot
    // connect" sentence naming host, port and index.
    if (pending->handle == nullptr) {
        const uint32_t code = pending->error;
        const std::string where = fmt::format("{} port {} (port index {})", host,
                                              VKR_BASE_PORT + static_cast<unsigned>(portIndex), portIndex);
        throw Unconnected(code, 0,
                      code == VKR_ERROR_NO_NET_OR_BAD_PATH
                          ? fmt::format("{} ({}): cannot connect to {}", vkr_result_name(code), code, where)
                          : FailureMessage(code, 0, -1, where));
    }
    h_ = pending->handle;
    // From here the Device owns the handle; a failed time-out setting disconnects it before
    // throwing, since a constructor that throws leaves the destructor unrun.
    const Result r = Capture(VKR_SetTimeout(h_, timeoutMs));
    if (r.code != VKR_ERROR_SUCCESS) {
        Interrupt();
        throw MakeFailure(r);
    }
}

Device::~Device() { Interrupt(); }

// exchange lets only one caller disconnect, even when Interrupt comes from another thread while
// the destructor runs; later calls see null.
void Device::Interrupt() {
    if (VKR_HANDLE h = h_.exchange(nullptr)) VKR_Disconnect(h);
}

Failure Device::MakeFailure(Result r, int waitMs) const {
    // A negative waitMs names the Device's reply time-out in the message.
    return Failure(r.code, r.lastError, FailureMessage(r.code, r.lastError, waitMs >= 0 ? waitMs : timeoutMs_, Where()));
}

void Device::Check(Result r, int waitMs) const {
    if (r.code != VKR_ERROR_SUCCESS) throw MakeFailure(r, waitMs);
}

json Envelope(const Globals &g, const char *command) {
    return json{{"command", command},
                {"host", g.host},
                {"port_index", g.portIndex},
                {"port", VKR_BASE_PORT + static_cast<unsigned>(g.portIndex)},
                {"ok", true}};
}

// With --json the object prints even under --quiet; stdout is flushed in every case, so it keeps
// its order against stderr.
void Emit(const Globals &g, const json &j, const std::string &human) {
    if (g.json) {
        fmt::print("{}\n", Dump(j));
    } else if (!g.quiet) {
        fmt::print("{}", human);
    }
    std::fflush(stdout);
}

}  // namespace velkor::cli
