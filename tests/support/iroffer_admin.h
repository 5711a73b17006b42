// Adding a pack to a running iroffer as its administrator does: over IRC, from a nick whose mask matches the
// bot's adminHost, with "ADMIN <password> ADD <absolute path>". iroffer only takes passwords of 5 to 8
// characters. Header-only: its users link the IRC line layer (qm_download) themselves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "download/irc_conn.h"
#include "download/irc_line.h"
#include "download/irc_reader.h"

namespace qm::testing {

inline ::testing::AssertionResult addIrofferPack(const std::string& server, int port,
                                                 const std::string& adminNick, const std::string& bot,
                                                 const std::string& password, const std::string& path) {
  using namespace std::chrono_literals;
  namespace dl = qm::download;
  auto conn = dl::dialTCP(Context::background(), server, port, 5s);
  if (!conn) return ::testing::AssertionFailure() << conn.error().text();
  dl::LineReader reader(**conn);
  (void)dl::writeIRCLine(**conn, "NICK " + adminNick);
  (void)dl::writeIRCLine(**conn, "USER " + adminNick + " 0 * :admin");
  auto deadline = dl::IRCConn::Clock::now() + 20s;
  bool sent = false;
  for (;;) {
    auto line = dl::readIRCLineWithDeadline(Context::background(), reader, deadline);
    if (!line) return ::testing::AssertionFailure() << "no ADD PACK answer: " << line.error().text();
    if (hasPrefix(*line, "PING ")) (void)dl::writeIRCLine(**conn, "PONG " + line->substr(5));
    dl::IRCLine p = dl::parseIRCLine(*line);
    if (!sent && p.command == "001") {
      (void)dl::writeIRCPrivmsg(**conn, bot, "ADMIN " + password + " ADD " + path);
      sent = true;
    }
    // The bot confirms with "ADD PACK: [Pack: 1] [File: ...]"; refusals come as notices.
    if (sent && equalFold(p.senderNick(), bot)) {
      if (contains(toLower(p.trailing), "add pack")) break;
      if (p.command == "NOTICE") return ::testing::AssertionFailure() << *line;
    }
  }
  (void)dl::writeIRCLine(**conn, "QUIT :done");
  return ::testing::AssertionSuccess();
}

}  // namespace qm::testing
