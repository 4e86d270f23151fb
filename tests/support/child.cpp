#include "support/child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vkrtest {

namespace {

using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::max<long long>(left, 0));
}

}  // namespace

Child::Child(const std::vector<std::string> &args, bool terminal) {
    int in[2], out[2] = {-1, -1}, err[2];
    // stdin on a socket pair, so that writing to a child that has gone
    // raises no SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipes");
    if (terminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("pty");
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) throw std::runtime_error("pty slave");
        out[0] = master;
        out[1] = slave;
    } else if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipes");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[1], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Default signal handling whatever this process inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> all = args;
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[1]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[0], outFd_ = out[0], errFd_ = err[0];
    if (rc != 0) {
        for (int fd : {in_, outFd_, errFd_}) ::close(fd);
        throw std::runtime_error("posix_spawn " + all[0] + ": " + std::strerror(rc));
    }
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {in_, outFd_, errFd_})
        if (fd >= 0) ::close(fd);
}

std::optional<std::string> Child::WaitLine(const std::string &needle, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::size_t nl;
        while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
            std::string line = out_.substr(scanned_, nl - scanned_);
            scanned_ = nl + 1;
            if (line.find(needle) != std::string::npos) return line;
        }
        const int left = LeftMs(deadline);
        if (outFd_ < 0 || left <= 0) return std::nullopt;
        Pump(left);
    }
}

void Child::Write(const std::string &s) {
    std::size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = ::send(in_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("writing to the child's stdin");
        at += std::size_t(n);
    }
}

void Child::CloseStdin() {
    ::close(in_);
    in_ = -1;
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Child::Wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!status_) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        if (!Pump(std::min(LeftMs(deadline), 20))) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (Pump(1000)) {  // what is left in the pipes
    }
    return status_;
}

std::optional<int> Child::ExitCode(int timeoutMs) {
    const auto st = Wait(timeoutMs);
    if (!st) return std::nullopt;
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

bool Child::Pump(int timeoutMs) {
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (p[0].fd < 0 && p[1].fd < 0) return false;
    const int r = ::poll(p, 2, timeoutMs);
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, std::size_t(n));
        } else if (n == 0 || errno != EINTR) {  // a pty's master reads EIO once the child has gone
            ::close(p[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
    return true;
}

}  // namespace vkrtest
