// A control-port session: control lines in over TCP, one answer line each.
#pragma once

#include "net.h"

namespace velkor::sim {

class Simulator;

// Serves the connected socket until the peer closes it or sends "quit".
void StartControlSession(Simulator &sim, asio::ip::tcp::socket sock);

}  // namespace velkor::sim
