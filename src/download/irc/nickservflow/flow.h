// The NickServ registration flow: one user action on the NickServ registration of a saved IRC network
// (register, retry, verify, reset, or declaring the nick unregistered). It checks the action against the
// stored state, saves the network's new state through Settings, and for register, retry and verify runs the
// manual NickServ exchange over a fresh TLS connection. Credentials are saved before NickServ sees them, so
// a failed or cut exchange leaves them in place for a retry or a verify. A registration that failed before
// its REGISTER went out (no connection, no handshake) puts the network back as it was: NickServ saw nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "download/irc/nickserv_exchange.h"

namespace qm::nickservflow {

// "register", "retry", "verify", "reset" or "unregistered", compared exactly.
using Action = std::string;

struct Request {
  std::string Host;    // the saved network's host, as the dialog shows it
  std::string Nick;    // that network's nick, as the dialog shows it
  std::string Action;  // an Action
  std::string Email;   // register, retry
  std::string Code;    // verify
  bool RulesAcknowledged = false;
  std::function<void(const download::NickServProgress&)>
      OnProgress;  // every progress line of the exchange, passed on
};

// At most one is true.
struct Result {
  bool Identified = false;
  bool Pending = false;
  bool Reset = false;
  bool Unregistered = false;
};

// The stored settings (the service).
class Settings {
 public:
  virtual ~Settings() = default;
  virtual std::string DownloadDir() const = 0;
  // A deep copy.
  virtual config::IRCConfig IRCConfig() const = 0;
  // Changes the IRC part as it is stored at the moment of the save and persists it (secrets stored
  // protected): what a job or a dialog stored meanwhile stays. An error from edit refuses the change and
  // nothing is stored.
  virtual Status EditIRC(const std::function<Status(config::IRCConfig&)>& edit) = 0;
};

using ManualFunc = std::function<download::NickServOutcome(const Context&, const download::NickServRequest&)>;

// Without manual, download::ManualNickServ runs the exchange. A failure comes with an all-false result.
qm::Result<Result> Run(const Context& ctx, Settings& settings, const ManualFunc& manual, const Request& req);

// The index of the first saved network with this host and this nick, both compared without regard to case
// and surrounding blanks (as the NickServ dialog finds its identity); -1 when there is none. Several
// networks may share a host, each with its own nick and registration.
int findNetwork(const config::IRCConfig& irc, std::string_view host, std::string_view nick);

// A new password for a registration.
inline qm::Result<std::string> NewNickServPassword() {
  return download::NewNickServPassword();
}

}  // namespace qm::nickservflow
