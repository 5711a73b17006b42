/*
 * Moves the calling thread into a fresh network namespace, brings its loopback up and gives it the
 * requested addresses. The first step that fails sets reason_ and leaves ok_ false. The object
 * must be destroyed on the thread that made it, since setns moves only its caller.
 */
#include "support/irc_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "support/process.h"

namespace qm::testing {

IrcNamespace::IrcNamespace(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
  if (addresses_.empty()) addresses_.push_back("11.0.0.1");
  if (::geteuid() != 0) {
    reason_ = "needs root to create a network namespace (unshare -n); CI runs as root";
    return;
  }
  // unshare below moves this thread only, and /proc/self would name the main thread's namespace
  // instead.
  originalFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (originalFd_ < 0) {
    reason_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    reason_ = std::string("cannot create a network namespace (unshare -n): ") + std::strerror(errno);
    return;
  }
  // A new namespace starts with its loopback down.
  auto up = runProcess({"ip", "link", "set", "lo", "up"});
  if (up.status != 0) {
    reason_ = "ip link set lo up failed (package iproute2): " + up.err;
    return;
  }
  for (const auto& a : addresses_) {
    auto add = runProcess({"ip", "addr", "add", a + "/32", "dev", "lo"});
    if (add.status != 0) {
      reason_ = "ip addr add " + a + " failed: " + add.err;
      return;
    }
  }
  ok_ = true;
}

// An open descriptor also takes the thread back when a step after unshare failed.
IrcNamespace::~IrcNamespace() {
  if (originalFd_ >= 0) {
    ::setns(originalFd_, CLONE_NEWNET);
    ::close(originalFd_);
  }
}

}  // namespace qm::testing
