// Failures: bad arguments (exit status 2) and failed library calls (exit
// status 1), with the messages that name the result and the module's code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "globals.h"

namespace velkor::cli {

// The command being run ("read"), for messages that depend on it.
void SetCommandName(const std::string &name);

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

// The thread's last-error value after a library call.
uint32_t LastError();

// A library call's result with the last-error value read on the thread that
// made the call (the module's code after an error reply lives there and nowhere else).
struct Result {
    uint32_t code = 0;
    uint32_t lastError = 0;
};
inline Result Capture(uint32_t code) { return {code, code == VKR_ERROR_BAD_NET_RESP ? LastError() : 0}; }

}  // namespace velkor::cli
