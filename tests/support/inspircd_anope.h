// A real IRC network with services for tests: inspircd 3 linked to anope 2.0 on loopback, for SASL PLAIN and
// NickServ (REGISTER, IDENTIFY, CONFIRM) as real servers answer them. Optionally a TLS client listener with
// a given certificate. Starts in about 2 s; ok() waits until the services have finished syncing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace qm::testing {

class InspircdAnope {
 public:
  struct Options {
    std::string tlsCert{}, tlsKey{};  // both set: a TLS client listener on tlsPort()
    // anope's ns_register: "none", "mail" or "admin". With "mail", the services' mails (the confirmation
    // codes) are captured by a sendmail stand-in and read with capturedMail().
    std::string registration = "none";
    std::string regDelay = "0s";  // the least time between two REGISTER commands of one user
    std::string nickRegDelay{};   // how long a user must be connected before REGISTER (empty: no limit)
  };
  InspircdAnope() : InspircdAnope(Options{}) {}
  explicit InspircdAnope(Options options);
  ~InspircdAnope();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  std::string serverLog() const;
  std::string servicesLog() const;
  // Every mail the services sent so far, headers and body, one after the other.
  std::string capturedMail() const;
  // The code of the first mail that asks for a CONFIRM, waiting up to limit for it; empty when none came.
  // When the services log that they could not hand their mail to the sendmail stand-in at all (their own
  // start of it failed, seen now and then on a loaded machine), and owner is given (nick and password), the
  // mail is asked for once more as the nick's owner would: IDENTIFY, then RESEND, on a connection of its own.
  struct Owner {
    std::string nick, password;
  };
  std::string mailedCode(std::chrono::milliseconds limit, const Owner* owner = nullptr) const;

 private:
  // Identifies as owner on the plain listener and asks NickServ for the registration mail again.
  bool resendMail(const Owner& owner) const;

  Options options_;
  TempDir dir_;
  std::string address_ = "127.0.0.1";
  int port_ = 0, tlsPort_ = 0, linkPort_ = 0;
  std::unique_ptr<ServerProcess> ircd_, services_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace qm::testing
