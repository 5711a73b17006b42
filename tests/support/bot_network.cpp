/*
 * Brings up an IRC server and then a bot that joins it, and offers files through the bot by acting
 * as its administrator.
 */
#include "support/bot_network.h"

#include "support/iroffer_admin.h"

namespace qm::testing {

BotNetwork::BotNetwork(const IrcNamespace& ns, const std::string& adminNick, int maxKBps)
    : irc({.address = ns.address(), .port = 6667}), adminNick_(adminNick) {
  // Leaves bot empty, which ok() reads as failure; error() then reports the server's error.
  if (!irc.ok()) return;
  bot.emplace(Iroffer::Options{.server = ns.address(),
                               .port = irc.port(),
                               .adminPassword = kBotAdminPassword,
                               .adminHost = adminNick + "!*@" + ns.address(),
                               .maxKBps = maxKBps});
}

std::string BotNetwork::error() const {
  if (!irc.ok()) return "ngircd: " + irc.error();
  if (!bot || !bot->ok()) return "iroffer: " + (bot ? bot->error() : std::string("not started"));
  return {};
}

::testing::AssertionResult BotNetwork::addPack(const std::string& name, const std::string& content) {
  // Needs a running bot, so call it only after ok() holds. A refusal carries the bot's log.
  const std::string path = bot->writePack(name, content);
  auto added = addIrofferPack(address(), irc.port(), adminNick_, bot->nick(), kBotAdminPassword, path);
  if (!added) added << "\n" << bot->log();
  return added;
}

}  // namespace qm::testing
