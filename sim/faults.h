// Misbehaviour on purpose: each fault names what it does, and may be
// limited to one module (TCP port) and one command code.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velkor::sim {

enum class FaultKind {
    Delay,    // hold the reply back `ms` (+ up to `jitter`) milliseconds
    Split,    // send the reply in pieces of `size` bytes, `pause` ms apart
    Zeros,    // `count` zero-length frames before the reply
    Error,    // answer "_Err" + `code` instead of executing the request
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
// "error:code=7,command=WADO". Throws std::invalid_argument with a message
// naming what is wrong.
Fault ParseFault(std::string_view spec);
// The same from a scenario file's object: {"kind": "delay", "ms": 200, ...}.
Fault FaultFromJson(const nlohmann::json &j);

// The faults in force; changed from the control interface while requests
// are served, so readers take a snapshot.
class FaultTable {
public:
    using List = std::vector<Fault>;
    std::shared_ptr<const List> Get() const;
    void Add(Fault f);
    void Clear();

private:
    mutable std::mutex mu_;
    std::shared_ptr<const List> list_ = std::make_shared<const List>();
    uint64_t serial_ = 0;
};

}  // namespace velkor::sim
