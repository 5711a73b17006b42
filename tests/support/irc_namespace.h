// A network namespace of the test's own, for DCC tests: the client refuses private and loopback DCC peers,
// so the servers and the client meet at public-looking addresses that exist only inside it (11.0.0.1 by
// default), with no route out.
//
//   IrcNamespace ns;
//   if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
//   Ngircd irc({.address = ns.address()});   // started inside, like every task the test starts from here on
//
// The calling thread enters the namespace; servers it starts and threads it creates afterwards are inside
// too. The destructor takes the thread back to its original namespace. Needs root (CI runs as root).
#pragma once

#include <string>
#include <vector>

namespace qm::testing {

class IrcNamespace {
 public:
  explicit IrcNamespace(std::vector<std::string> addresses = {"11.0.0.1"});
  ~IrcNamespace();
  IrcNamespace(const IrcNamespace&) = delete;
  IrcNamespace& operator=(const IrcNamespace&) = delete;

  bool ok() const { return ok_; }
  // Why the namespace could not be made (not root, no namespaces, no ip tool); for GTEST_SKIP.
  const std::string& skipReason() const { return reason_; }
  // The first address on the namespace's loopback.
  const std::string& address() const { return addresses_.front(); }
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  std::vector<std::string> addresses_;
  int originalFd_ = -1;
  bool ok_ = false;
  std::string reason_;
};

}  // namespace qm::testing
