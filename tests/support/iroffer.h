// A real XDCC bot (iroffer) for tests, run as the unprivileged user nobody (it refuses root), connected to an
// IRC server and joined to a channel. Packs are added by its administrator through IRC
// ("/msg <bot> ADMIN <password> ADD <absolute path>") from a client whose mask matches adminHost.
// iroffer takes about 20 s after its welcome before it joins its channel; ok() waits for that.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace qm::testing {

class Iroffer {
 public:
  struct Options {
    std::string server;  // the IRC server's address (inside the namespace: its public-looking one)
    int port = 6667;
    std::string nick = "xbot";
    std::string channel = "#xdcc";
    std::string natIP{};  // the address announced in offers (usenatip); the server's when empty
    std::string adminPassword = "pw";
    std::string adminHost = "tester!*@*";
    int maxKBps = 0;  // overallmaxspeed; 0 for no limit
    std::chrono::seconds joinLimit{60};
  };
  explicit Iroffer(Options options);
  ~Iroffer();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& nick() const { return options_.nick; }
  // A folder nobody (the bot's user) can read: put pack files here.
  const std::string& packDir() const { return packDir_; }
  // Copies content into the pack folder readable by the bot; returns its absolute path.
  std::string writePack(const std::string& name, const std::string& content) const;
  std::string log() const;

 private:
  Options options_;
  TempDir dir_;
  std::string packDir_;
  std::unique_ptr<ServerProcess> proc_;
  int stdinWrite_ = -1;
  bool ok_ = false;
  std::string error_;
};

}  // namespace qm::testing
