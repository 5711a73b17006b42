// Keeps the IRC connection alive while a file arrives over DCC: nobody else reads it then, but the server
// still wants its PONGs. When the job names prerequisite channels, losing one of them (a KICK of our nick, a
// server ERROR, a dropped connection) ends the transfer by closing the DCC data connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_reader.h"
#include "download/irc/secret_redactor.h"

namespace qm::download {

// A KICK line whose target is nick and whose channel is one of the watched channels (lower case, trimmed),
// read from the parsed line's parameters; the reason text never counts.
bool kickedFromRequiredChannel(std::string_view line, std::string_view nick,
                               const std::vector<std::string>& watched);

// The watch task. While it runs it is the only reader and writer of the IRC connection.
class DCCIRCWatch {
 public:
  // A NICK line from our nick moves the nick a KICK is matched against; lines it logs are cleared of
  // secrets first.
  DCCIRCWatch(const Context& ctx, LineReader& irc, IRCConn& data, std::string nick,
              const std::vector<std::string>& channels, SecretRedactor secrets = {});
  ~DCCIRCWatch();
  DCCIRCWatch(const DCCIRCWatch&) = delete;
  DCCIRCWatch& operator=(const DCCIRCWatch&) = delete;

  // Ends the watch at once (a waiting read or PONG is woken) and returns its error, if any. Call once, after
  // the receive.
  std::optional<Error> stop();

 private:
  void run();
  void lost(Error e);

  Context ctx_;
  Canceler cancel_;
  LineReader& irc_;
  IRCConn& data_;
  std::string nick_;  // read and written by the task only once it runs
  std::vector<std::string> watched_;
  SecretRedactor secrets_;
  std::optional<Error> err_;  // written by the task only, read after it joined
  std::jthread thread_;
  bool stopped_ = false;
};

}  // namespace qm::download
