// TCP ports for test servers: one that was free a moment ago, and a wait until something listens.
#pragma once

#include <chrono>
#include <string>

namespace qm::testing {

// A TCP port on an IPv4 address that was free a moment ago (0 when none could be had).
int freeTCPPort(const std::string& address = "127.0.0.1");
inline int freeLoopbackPort() {
  return freeTCPPort("127.0.0.1");
}
// True once something accepts TCP connections on address:port (IPv4), within the limit.
bool waitForTCPPort(const std::string& address, int port, std::chrono::milliseconds limit);
inline bool waitForLoopbackPort(int port, std::chrono::milliseconds limit) {
  return waitForTCPPort("127.0.0.1", port, limit);
}

}  // namespace qm::testing
