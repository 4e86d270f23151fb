// The module protocol as it appears on the wire: byte streams cut into
// frames, every request and reply decoded, replies matched to the requests
// they answer. Shared by `velkor tap`, `velkor -v` and the tests; it needs
// nothing beyond the standard library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor_protocol.h"

namespace velkor::wire {

using Bytes = std::string;
using Clock = std::chrono::system_clock;

namespace protocol = velkor::protocol;
constexpr uint16_t kBasePort = protocol::kBasePort;
constexpr int kPortCount = protocol::kModuleCount;  // port indexes, one module each

enum class Direction { ToModule, ToClient };

struct Field {
    std::string name;   // "ip", "levels", "code"
    std::string value;  // as text: "192.168.1.10", "01 00 00 00 00 00", "77"
};

// One unit of a stream: a frame, or bytes that do not form one.
struct Frame {
    enum class Kind {
        Request,  // a frame from the client
        Reply,    // a frame from the module
        Empty,    // the zero-length frame 00, dropped by both sides
        Stray,    // bytes that do not form a whole frame (the stream ended inside one)
    };
    Kind kind = Kind::Request;
    Direction dir = Direction::ToModule;
    Bytes raw;               // the frame with its length byte, or the stray bytes
    uint64_t offset = 0;     // position of raw's first byte in its direction's stream
    Clock::time_point time;  // when its last byte arrived
    std::string word;        // command code or status word, printable ("G@RB", "\x01\x02")
    std::string summary;     // what it means, in a few words
    std::vector<Field> fields;
    std::vector<std::string> problems;  // malformed: its content does not add up
    std::vector<std::string> warnings;  // well-formed but unexpected: an unknown command, a reply that
                                        // does not fit its request, a bad upload record

    // Requests.
    bool expectsReply = false;  // false inside an upload: its first frames get no reply of their own
    std::size_t unanswered = 0; // requests still waiting for their replies when this one was sent

    // Replies.
    std::optional<std::string> answers;  // the command code of the request it answers; none: unsolicited
    std::optional<double> rttMs;         // since the request it answers was sent
    bool late = false;                   // after the client's time-out
    std::optional<uint32_t> moduleCode;  // an error reply's code
    bool unmatched = false;              // answers a request the conversation no longer remembers

    std::size_t Length() const { return raw.empty() ? 0 : static_cast<uint8_t>(raw[0]); }
    bool Malformed() const { return kind == Kind::Stray || !problems.empty(); }
};

// Cuts one direction's byte stream into frames.
class FrameSplitter {
public:
    // The frames completed by these bytes, in order, their content not yet
    // decoded (kind Request or Reply by direction, or Empty).
    std::vector<Frame> Feed(std::string_view bytes, Clock::time_point t);
    // The stream ended: the bytes of a frame begun and not completed, if any.
    std::optional<Frame> Finish(Clock::time_point t);
    // Bytes of a frame begun and not completed: at most 255.
    std::size_t Pending() const { return buf_.size(); }

    explicit FrameSplitter(Direction d) : dir_(d) {}

private:
    Direction dir_;
    Bytes buf_;
    uint64_t consumed_ = 0;
};

// The module's error codes, in words; "not a code this version
// knows" for one the table does not hold.
std::string ErrorMeaning(uint32_t code);

// Decodes a request's content into word, summary, fields and problems.
void DecodeRequest(Frame &f);
// Decodes a reply; `request` is the command code it answers, if known.
void DecodeReply(Frame &f, const std::optional<std::string> &request);

// Both directions of one connection: frames decoded, replies matched to the
// requests they answer (in order, as the module answers them), round-trip
// times, and an upload's frames counted as one request.
//
// What it remembers is bounded: at most one unfinished frame a direction, and
// at most `maxRemembered` unanswered requests. A request beyond that is only
// counted: it is flagged, and the replies that follow the remembered ones are
// shown as answering a request no longer known (never matched to a wrong
// one) until every counted request has been answered; then matching resumes.
class Conversation {
public:
    static constexpr std::size_t kMaxRemembered = 4096;

    // timeoutMs: the client's reply time-out; a reply after it is late.
    explicit Conversation(int timeoutMs = 2000, std::size_t maxRemembered = kMaxRemembered)
        : timeoutMs_(timeoutMs), maxRemembered_(maxRemembered == 0 ? 1 : maxRemembered) {}

    std::vector<Frame> Feed(Direction d, std::string_view bytes, Clock::time_point t);
    // One direction ended (closed or reset): what was left of a frame.
    std::vector<Frame> End(Direction d, Clock::time_point t);
    // Requests sent and not yet answered, remembered or only counted.
    std::size_t Outstanding() const { return pending_.size() + forgotten_; }
    // Unanswered requests held for matching (at most maxRemembered).
    std::size_t Remembered() const { return pending_.size(); }
    // Bytes of unfinished frames held for decoding, both directions.
    std::size_t HeldBytes() const { return toModule_.Pending() + toClient_.Pending(); }
    // False while replies cannot be matched to their requests.
    bool Matching() const { return forgotten_ == 0; }
    // Forgets everything (the connection ended), giving the memory back.
    void Clear();

private:
    struct Pending {
        std::string code;
        Clock::time_point sent;
    };
    void Judge(Frame &f);

    int timeoutMs_;
    std::size_t maxRemembered_;
    FrameSplitter toModule_{Direction::ToModule}, toClient_{Direction::ToClient};
    std::deque<Pending> pending_;
    std::size_t forgotten_ = 0;  // unanswered requests past the bound, counted only
    bool uploadOpen_ = false;
};

// Helpers shared with the printers.
std::string Hex(std::string_view b);                // "04 52 41"
std::string WordText(std::string_view word);        // printable, else \xHH escapes
std::string HighLines(std::string_view portBytes);  // "3 5 17" or "none"

}  // namespace velkor::wire
