// A real ngircd for tests: plain IRC (and optionally TLS) on a given address, started in the calling
// thread's network namespace, stopped on destruction. Nicks up to 30 bytes, no DNS or ident look-ups.
#pragma once

#include <memory>
#include <string>

#include "support/ports.h"  // the free-port helpers its users need
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace qm::testing {

class Ngircd {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free port (6667 inside a fresh namespace)
    std::string serverName = "irc.test";
    std::string tlsCert{}, tlsKey{};  // both set: a TLS listener on tlsPort() as well
    int tlsPort = 0;
  };
  explicit Ngircd(Options options);
  ~Ngircd();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return options_.address; }
  int port() const { return options_.port; }
  int tlsPort() const { return options_.tlsPort; }
  const std::string& serverName() const { return options_.serverName; }
  std::string log() const;

 private:
  Options options_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> proc_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace qm::testing
