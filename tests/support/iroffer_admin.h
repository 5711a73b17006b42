// Adding a pack to a running iroffer as its administrator does: over IRC, from a nick whose mask matches the
// bot's adminHost, with "ADMIN <password> ADD <absolute path>". iroffer only takes passwords of 5 to 8
// characters. Header-only: its users link the IRC line layer (qm_download) themselves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_line.h"
#include "download/irc/irc_reader.h"

namespace qm::testing {

// The administrator's own connection to the bot's server, kept open for whatever the test asks the bot
// next (an XDCC SEND on the same nick, say).
class IrofferAdmin {
 public:
  using Clock = download::IRCConn::Clock;

  // Connects, registers as nick and waits for the welcome (001).
  ::testing::AssertionResult connect(const std::string& server, int port, const std::string& nick,
                                     Clock::time_point deadline) {
    using namespace std::chrono_literals;
    auto conn = download::dialTCP(Context::background(), server, port, 5s);
    if (!conn) return ::testing::AssertionFailure() << conn.error().text();
    conn_ = std::move(*conn);
    reader_ = std::make_unique<download::LineReader>(*conn_);
    if (!download::writeIRCLine(*conn_, "NICK " + nick) ||
        !download::writeIRCLine(*conn_, "USER " + nick + " 0 * :admin"))
      return ::testing::AssertionFailure() << "registration not sent";
    if (!until([](const std::string&, const download::IRCLine& p) { return p.command == "001"; }, deadline))
      return ::testing::AssertionFailure() << "no welcome from the server: " << lastError_;
    return ::testing::AssertionSuccess();
  }

  // The first line pred(line, parsed) accepts before deadline, PINGs answered on the way; nothing when the
  // deadline passes or the connection ends first.
  template <class Pred>
  std::optional<std::string> until(Pred pred, Clock::time_point deadline) {
    for (;;) {
      auto line = download::readIRCLineWithDeadline(Context::background(), *reader_, deadline);
      if (!line) {
        lastError_ = line.error().text();
        return std::nullopt;
      }
      download::IRCLine p = download::parseIRCLine(*line);
      if (p.command == "PING") (void)download::writeIRCLine(*conn_, "PONG :" + p.trailing);
      if (pred(*line, p)) return *line;
    }
  }

  // "ADMIN <password> ADD <path>" to the bot, then its confirmation ("ADD PACK: [Pack: 1] [File: ...]");
  // a notice from the bot before that is its refusal.
  ::testing::AssertionResult addPack(const std::string& bot, const std::string& password,
                                     const std::string& path, Clock::time_point deadline) {
    if (!download::writeIRCPrivmsg(*conn_, bot, "ADMIN " + password + " ADD " + path))
      return ::testing::AssertionFailure() << "ADD not sent";
    bool refused = false;
    auto answer = until(
        [&](const std::string&, const download::IRCLine& p) {
          if (!equalFold(p.senderNick(), bot)) return false;
          if (contains(toLower(p.trailing), "add pack")) return true;
          refused = p.command == "NOTICE";
          return refused;
        },
        deadline);
    if (!answer) return ::testing::AssertionFailure() << "no ADD PACK answer: " << lastError_;
    if (refused) return ::testing::AssertionFailure() << *answer;
    return ::testing::AssertionSuccess();
  }

  download::IRCConn& conn() { return *conn_; }
  download::LineReader& reader() { return *reader_; }

 private:
  std::unique_ptr<download::IRCConn> conn_;
  std::unique_ptr<download::LineReader> reader_;  // declared after conn_: it reads conn_, so it ends first
  std::string lastError_;                         // why until() last came back empty
};

// Adds the pack on a connection of its own, closed again once the bot has confirmed.
inline ::testing::AssertionResult addIrofferPack(const std::string& server, int port,
                                                 const std::string& adminNick, const std::string& bot,
                                                 const std::string& password, const std::string& path) {
  using namespace std::chrono_literals;
  const auto deadline = IrofferAdmin::Clock::now() + 20s;
  IrofferAdmin admin;
  if (auto r = admin.connect(server, port, adminNick, deadline); !r) return r;
  if (auto r = admin.addPack(bot, password, path, deadline); !r) return r;
  (void)download::writeIRCLine(admin.conn(), "QUIT :done");
  return ::testing::AssertionSuccess();
}

}  // namespace qm::testing
