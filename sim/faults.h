// Misbehaviour on purpose: each fault names what it does, and may be
// limited to one module (TCP port) and one command code.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkor::sim {

enum class FaultKind {
    Delay,    // hold the reply back `ms` (+ up to `jitter`) milliseconds
    Split,    // send the reply in pieces of `size` bytes, `pause` ms apart
    Zeros,    // `count` zero-length frames before the reply
    Error,    // answer the error reply with `code` instead of executing the request
    Silent,   // swallow the request: not executed, no reply
    Close,    // close the connection when its `after`-th matching request arrives
    Stale,    // send the previous reply of the connection again before the reply
    Garbage,  // replace the reply's status word with `word`
};

struct Fault {
    FaultKind kind = FaultKind::Delay;
    int module = -1;      // -1: every module
    std::string command;  // empty: every command
    uint32_t ms = 0, jitter = 0, size = 1, pause = 1, count = 1, code = 0, after = 1;
    std::string word = "G@RB";
    uint64_t serial = 0;  // given by FaultTable::Add; tells entries apart across table changes

    bool Matches(int moduleIndex, std::string_view cmd) const {
        return (module < 0 || module == moduleIndex) && (command.empty() || command == cmd);
    }
    std::string Describe() const;
};

const char *FaultName(FaultKind k);

// "kind[:key=value,...]", e.g. "delay:ms=200,jitter=50,module=3" or
// "error:code=7,command=CODE". Throws std::invalid_argument with a message
// naming what is wrong.
Fault ParseFault(std::string_view spec);
// The same from a scenario file's object: {"kind": "delay", "ms": 200, ...}.
Fault FaultFromJson(const nlohmann::json &j);

// Faults in force at once: each costs a look at every request, and their
// zero frames add up in a reply.
constexpr std::size_t kMaxFaults = 1000;
// Zero-length frames before one reply, over every fault that matches it: a
// reply stays small however many `zeros` faults are in force.
constexpr uint32_t kMaxZeroFrames = 1000;
// The longest delay one reply gets, over every fault that matches it.
constexpr uint32_t kMaxDelayMs = 3600000;

// The faults in force; changed from the control interface while requests
// are served. Adding one costs the same at any length of the list. Each
// entry keeps the id (Fault::serial) that Add gave it.
class FaultTable {
public:
    using List = std::deque<Fault>;
    // Calls f(const List &) with the list held unchanged meanwhile; f must
    // not keep references into it.
    template <class F>
    auto Read(F &&f) const {
        std::shared_lock<std::shared_mutex> lock(mu_);
        return f(static_cast<const List &>(list_));
    }
    // Returns the new entry's id (1, 2, ...; never reused). Throws
    // std::length_error when kMaxFaults are in force.
    uint64_t Add(Fault f);
    // Removes the entry with this id; false when there is none.
    bool Remove(uint64_t id);
    // Removes every entry, or those limited to `module` (faults for every
    // module stay); returns how many went.
    std::size_t Clear();
    std::size_t ClearModule(int module);
    std::size_t Size() const;

private:
    mutable std::shared_mutex mu_;
    List list_;
    uint64_t serial_ = 0;
};

// What the faults in force do to one request: worked out before the module
// sees it, applied by the connection.
struct FaultEffect {
    bool close = false;              // close the connection, unanswered
    bool silent = false;             // swallow the request: not executed, no reply
    std::optional<uint32_t> error;   // answer the error reply with this code instead of executing
    uint32_t delayMs = 0;            // before the reply, jitter drawn
    uint32_t zeros = 0;              // zero-length frames before the reply
    bool stale = false;              // the connection's previous reply goes first
    std::optional<std::string> garbage;  // replaces the reply's status word
    uint32_t splitSize = 0, splitPause = 0;  // pieces of the reply; size 0: whole

    // The reply waits for something or does not come: requests behind it
    // must not be answered in the same write.
    bool HoldsBackLater() const { return close || delayMs != 0 || splitSize != 0; }
};

// What one connection remembers between its requests for the faults' sake.
struct FaultMemory {
    explicit FaultMemory(uint32_t seed) : rng(seed) {}
    // Matching requests seen per `close` fault, keyed by Fault::serial so
    // that faults added or cleared meanwhile leave the count of this one alone.
    std::unordered_map<uint64_t, uint32_t> closeCounts;
    std::minstd_rand rng;   // delay jitter
    std::string lastReply;  // for `stale`
};

// Matches one request (module index, four-letter command code) against the
// list and combines what matches: `close`, then `silent`, then the first
// `error` decide whether and how it is answered; delays and zero frames add
// up; the first `split` and `garbage` count. Counts the request for every
// matching `close` fault up to the one that fires; draws jitter.
FaultEffect EvaluateFaults(const FaultTable::List &faults, int module, std::string_view code, FaultMemory &memory);

// One thing for a connection to do: send bytes, wait, or close.
struct Step {
    enum Kind { Send, Pause, Close } kind;
    std::string bytes;
    uint32_t ms = 0;
};

// The steps that carry `reply` (a whole frame) out under the effect: the
// delay, then the stale copy, the zero frames and the reply with its status
// word replaced, cut into pieces. Remembers the reply as the connection's
// previous one.
std::vector<Step> ShapeReply(const FaultEffect &effect, std::string reply, FaultMemory &memory);

}  // namespace velkor::sim
