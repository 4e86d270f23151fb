// Ctrl+C and SIGTERM while a command waits.
#pragma once

namespace velkor::cli {

// Ctrl+C and SIGTERM: set by the signal handler, read by whoever waits.
bool StopRequested();
void RequestStop();
// What stopped us: "Ctrl+C", or "SIGTERM".
const char *StopName();
void InstallStopHandler();

}  // namespace velkor::cli
