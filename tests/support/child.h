// A child process for the tests that run the programs (POSIX): its standard
// streams on pipes, or its stdout on a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vkrtest {

class Child {
public:
    // argv[0] is the program's path. With `terminal`, stdout is a
    // pseudo-terminal (stderr stays a pipe).
    explicit Child(const std::vector<std::string> &argv, bool terminal = false);
    ~Child();  // kills and reaps a child still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The next stdout line holding `needle` (earlier lines are passed over),
    // or nothing at the deadline or the end of output.
    std::optional<std::string> WaitLine(const std::string &needle, int timeoutMs = 15000);
    void Write(const std::string &s);  // to its stdin
    void CloseStdin();
    void Signal(int sig);
    // The wait status once it has ended, reading its output meanwhile so that
    // it never blocks on a full pipe; nothing at the deadline.
    std::optional<int> Wait(int timeoutMs = 30000);
    // The exit code once it has ended (-1 when a signal ended it); nothing at
    // the deadline.
    std::optional<int> ExitCode(int timeoutMs = 30000);
    // Reads its output for up to ms, for tests that keep it busy from other
    // threads.
    void Drain(int ms) { Pump(ms); }

    pid_t Pid() const { return pid_; }
    const std::string &Out() const { return out_; }
    const std::string &Err() const { return err_; }

private:
    // Reads what is available from stdout/stderr within timeoutMs; false
    // when both have ended or nothing came.
    bool Pump(int timeoutMs);
    pid_t pid_ = -1;
    int in_ = -1, outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    std::size_t scanned_ = 0;
    std::optional<int> status_;
};

}  // namespace vkrtest
