// A relay between clients and modules that shows what goes over the wire:
// it listens on ADDR:kBasePort+i for each port index i, forwards every
// connection to HOST:kBasePort+i byte for byte, and prints one line per frame
// (or one JSON object), optionally writing a capture file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"

namespace velkor::wire {

struct TapOptions {
    std::string listen;       // address to listen on; empty: a free 127.x.y.z of its own
    std::string host;         // the modules' address or host name
    std::vector<int> ports;   // port indices 0-15
    std::string pcapPath;     // capture file, or empty
    bool json = false;        // one JSON object a line instead of text
    int timeoutMs = 2000;     // the clients' reply time-out: a reply after it is flagged late
    bool stopOnSignal = false;  // Run() ends on SIGINT and SIGTERM (Ctrl+C)
    // Where the lines go (one call per line, no line end). Called on the
    // tap's own thread.
    std::function<void(const std::string &)> print;
    // Called after each batch of lines (the frames of one read, an event),
    // so that print may buffer; empty: nothing to do.
    std::function<void()> flush;
    // Where notes on the tap itself go (it cannot accept connections, say),
    // once per episode; empty: stderr.
    std::function<void(const std::string &)> note;
};

struct TapSummary {
    uint64_t connections = 0, frames = 0, requests = 0, replies = 0;
    uint64_t errorReplies = 0;  // error replies
    uint64_t malformed = 0;     // frames whose content does not add up, and bytes that form no frame
    uint64_t unexpected = 0;    // late or unsolicited replies, unknown commands, mismatched replies
    uint64_t resets = 0;
    uint64_t unmatched = 0;      // replies that followed requests too many to remember, shown unmatched
    uint64_t failedAccepts = 0;  // accepts that failed (out of file descriptors, say), tried again later
    double slowestMs = -1;
    std::string slowest;  // "CODE on #2"
    // What the tap holds to decode and match: now, over every open
    // connection, and the most one connection held at once. Each connection
    // holds at most Conversation::kMaxRemembered requests and one
    // unfinished frame (255 bytes) a direction.
    std::size_t remembered = 0, heldBytes = 0;
    std::size_t peakRemembered = 0, peakHeldBytes = 0;
};

class Tap {
public:
    // Resolves the host and binds every listener; throws std::runtime_error
    // with the reason (and nothing is left open).
    explicit Tap(TapOptions options);
    ~Tap();  // stops
    Tap(const Tap &) = delete;
    Tap &operator=(const Tap &) = delete;

    const std::string &ListenAddress() const;
    // The ready line: "tap listening on 127.0.0.2 ports FIRST-LAST, forwarding to HOST".
    std::string ReadyText() const;

    // Relays on the calling thread until Stop() (or a signal, when asked for).
    void Run();
    // Relays on a thread of its own.
    void Start();
    // Closes the listeners and every connection; waits for the thread that
    // Start() began. Safe from any thread, more than once.
    void Stop();
    // True once no relayed connection is open (waits at most timeoutMs).
    bool WaitIdle(int timeoutMs);

    // For a client in this process (velkor -v): opens the connection to the
    // module on a port index before the client connects to the tap, so that
    // a module out of reach never turns into a connection the tap accepted
    // and then reset. Ready: the next client on that port is relayed over
    // it. Failed: the module refused or cannot be reached (reported); the
    // client should connect to the module itself, to fail as it would
    // without the tap. TimedOut, Stopped: not connected by the deadline, or
    // stop() said so; the attempt is abandoned. Needs Start().
    enum class Upstream { Ready, Failed, TimedOut, Stopped };
    Upstream Prepare(int portIndex, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()> &stop = {});

    TapSummary Summary() const;
    std::string SummaryText() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One frame as a line of text: "#1 > CODE     4  read the inputs" and so on,
// with flags for what a user debugging needs to see.
std::string FrameLine(const Frame &f, uint64_t conn);
// Local wall-clock time of day, "14:03:07.125".
std::string ClockText(Clock::time_point t);
// UTC in ISO 8601 with 3 (milliseconds) or 6 (microseconds) digits of the
// second: "2026-12-15T14:03:07.125Z".
std::string UtcText(Clock::time_point t, int digits = 6);

}  // namespace velkor::wire
