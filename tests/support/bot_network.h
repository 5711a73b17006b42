// A real XDCC bot on a real IRC server inside the test's own network namespace (irc_namespace.h): ngircd on
// the namespace's public-looking address, port 6667, and iroffer joined to it. The bot's administrator is
// adminNick from that address, with kBotAdminPassword (iroffer takes 5 to 8 characters, from an exact host
// mask only).
//
//   IrcNamespace ns;
//   if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
//   BotNetwork net(ns, "tester");
//   ASSERT_TRUE(net.ok()) << net.error();
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/irc_namespace.h"
#include "support/iroffer.h"
#include "support/ngircd.h"

namespace qm::testing {

inline constexpr const char* kBotAdminPassword = "secret1";

class BotNetwork {
 public:
  // maxKBps limits the bot's sending (0: no limit).
  BotNetwork(const IrcNamespace& ns, const std::string& adminNick, int maxKBps = 0);

  bool ok() const { return irc.ok() && bot && bot->ok(); }
  // What did not start, with the bot's log when it was the bot.
  std::string error() const;
  const std::string& address() const { return irc.address(); }
  // Copies content into the bot's pack folder and adds it as the next pack through its administrator.
  ::testing::AssertionResult addPack(const std::string& name, const std::string& content);

  Ngircd irc;
  std::optional<Iroffer> bot;  // started only once the server is up

 private:
  std::string adminNick_;
};

}  // namespace qm::testing
