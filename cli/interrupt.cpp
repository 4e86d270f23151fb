#include "interrupt.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace velkor::cli {

// The process's one stop: asked once, seen by every waiter.
struct StopState {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    std::atomic<const char *> name{"Ctrl+C"};
    std::vector<Interrupter *> interrupters;  // under mu

    // On a thread of ours (never in a signal handler): interrupts may lock
    // and call the library.
    void Request(const char *what) {
        std::vector<Interrupter *> due;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (stop) return;
            name = what;
            stop = true;
            due = interrupters;
            for (Interrupter *i : due) i->fired_ = i->running_ = true;
        }
        cv.notify_all();
        for (Interrupter *i : due) {
            i->interrupt_();
            {
                std::lock_guard<std::mutex> lock(mu);
                i->running_ = false;
            }
            cv.notify_all();
        }
    }

    void Add(Interrupter *i) {
        {
            std::unique_lock<std::mutex> lock(mu);
            if (!stop) {
                interrupters.push_back(i);
                return;
            }
            i->fired_ = true;
        }
        i->interrupt_();
    }

    void Remove(Interrupter *i) {
        std::unique_lock<std::mutex> lock(mu);
        interrupters.erase(std::remove(interrupters.begin(), interrupters.end(), i), interrupters.end());
        cv.wait(lock, [i] { return !i->running_; });
    }
};

namespace {

StopState gState;

// StopSignals alive: the first takes the signals, the last gives them back.
std::mutex gScopesMu;
int gScopes = 0;

#ifdef _WIN32

// Called on a thread of the system's own, so it may do the whole stop.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing: the system ends us
    gState.Request(event == CTRL_BREAK_EVENT ? "Ctrl+Break" : "Ctrl+C");
    return TRUE;
}

void Take() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
void GiveBack() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

#else

// A signal handler may do next to nothing: it passes the signal's number
// through a pipe to a thread that does the stop.
int gPipe[2] = {-1, -1};
struct sigaction gOldInt, gOldTerm;
std::thread gWatcher;

extern "C" void OnStopSignal(int sig) {
    const int saved = errno;
    const char b = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &b, 1);
    errno = saved;
}

void Watch(int fd) {
    for (;;) {
        char b = 0;
        const ssize_t n = ::read(fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // 0: the last StopSignals ends
        gState.Request(b == SIGTERM ? "SIGTERM" : "Ctrl+C");
    }
}

void Take() {
    if (::pipe(gPipe) != 0) throw std::system_error(errno, std::generic_category(), "pipe for Ctrl+C");
    for (int fd : gPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(gPipe[1], F_SETFL, ::fcntl(gPipe[1], F_GETFL) | O_NONBLOCK);
    gWatcher = std::thread(Watch, gPipe[0]);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &gOldInt);
    sigaction(SIGTERM, &sa, &gOldTerm);
}

void GiveBack() {
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    const char end = 0;
    while (::write(gPipe[1], &end, 1) < 0 && errno == EINTR) {
    }
    gWatcher.join();
    for (int &fd : gPipe) {
        ::close(fd);
        fd = -1;
    }
}

#endif

}  // namespace

StopSignals::StopSignals() {
    std::lock_guard<std::mutex> lock(gScopesMu);
    if (gScopes == 0) Take();
    ++gScopes;
}

StopSignals::~StopSignals() {
    std::lock_guard<std::mutex> lock(gScopesMu);
    if (--gScopes == 0) GiveBack();
}

bool StopRequested() { return gState.stop; }

const char *StopName() { return gState.name; }

bool WaitForStop(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(gState.mu);
    return gState.cv.wait_until(lock, deadline, [] { return gState.stop.load(); });
}

void WaitForStop() {
    std::unique_lock<std::mutex> lock(gState.mu);
    gState.cv.wait(lock, [] { return gState.stop.load(); });
}

Interrupter::Interrupter(std::function<void()> interrupt) : interrupt_(std::move(interrupt)) { gState.Add(this); }

Interrupter::~Interrupter() { gState.Remove(this); }

bool Interrupter::Fired() const {
    std::lock_guard<std::mutex> lock(gState.mu);
    return fired_;
}

}  // namespace velkor::cli
