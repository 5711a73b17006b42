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

// Who listens on address:port (IPv4) as seen from the network namespace of process pid.
enum class Listener { None, Ours, Other };
// Ours once process pid itself holds the listening socket, within the limit. A port that was free a moment
// ago can be taken by another test's server before ours binds it; a plain connect would then reach the
// wrong server, so a test server counts as started only when the listener is its own. Other comes back at
// once (our bind cannot succeed while another socket listens there), None at the limit or once pid is gone.
Listener waitForOwnListener(int pid, const std::string& address, int port, std::chrono::milliseconds limit);

// Still running: neither gone nor exited and waiting to be reaped.
bool alive(int pid);

}  // namespace qm::testing
