// Loopback and waiting helpers of the output tests.
#pragma once

#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_ports.h"

namespace zentor::testing {

// A UDP port of this test process that nothing holds (see test_ports.h).
inline int free_udp_port() { return ports::next_free(); }

// True while something (a listener, a sender) holds the UDP port, on any
// local address. Only looks: the port is never bound here, so a listener
// starting while this is polled always gets it.
inline bool udp_port_in_use(int port) { return !ports::udp_sockets_on(port).empty(); }

// Polls `pred` until it holds or `limit` passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace zentor::testing
