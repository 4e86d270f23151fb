#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace velkor::cli {

namespace {

std::atomic<bool> gStop{false};
std::atomic<int> gStopSignal{0};

extern "C" void OnStopSignal(int sig) {
    gStopSignal = sig;
    gStop = true;
}

}  // namespace

bool StopRequested() { return gStop; }
const char *StopName() { return gStopSignal == SIGTERM ? "SIGTERM" : "Ctrl+C"; }
void RequestStop() { gStop = true; }

void InstallStopHandler() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

}  // namespace velkor::cli
