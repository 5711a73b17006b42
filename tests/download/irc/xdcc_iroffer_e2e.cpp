// The whole XDCC download against real peers: ngircd and iroffer in a network namespace of the test's own.
// The entry registers, joins the bot's channel, requests the pack, receives it over DCC, and after a
// cancellation past the first checkpoint resumes it with the bot's ACCEPT.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_reader.h"
#include "download/irc/xdcc_entry.h"
#include "download/irc/xdcc_errors.h"
#include "support/bot_network.h"
#include "support/iroffer_admin.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

using testing::LogCapture;

// The entry's options for pack 1, "pack1.bin", of the network's bot, asked for as quill.
XDCCOptions firstPackOf(const testing::BotNetwork& net) {
  XDCCOptions o;
  o.Host = net.address();
  o.Port = net.irc.port();
  o.Nick = "quill";
  o.Channel = "#xdcc";
  o.Bot = net.bot->nick();
  o.Package = 1;
  o.Filename = "pack1.bin";
  return o;
}

std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 rng(seed);
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

TEST(XDCCIroffer, ReceivesAndResumesAPack) {
  testing::IrcNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  // Slow enough that a cancellation lands past the first 4 MiB checkpoint.
  testing::BotNetwork net(ns, "tester", 2000);
  ASSERT_TRUE(net.ok()) << net.error();
  const testing::Iroffer& bot = *net.bot;

  const std::string content = randomBytes(12 * 1024 * 1024, 19);
  ASSERT_TRUE(net.addPack("pack1.bin", content));

  testing::TempDir dir;
  std::string dest = dir.path() + "/downloads/pack1.bin";
  const XDCCOptions o = firstPackOf(net);

  // First attempt: cancelled once more than 6 MiB have arrived.
  {
    auto [ctx, cancel] = withCancel(Context::background());
    auto progress = NewProgress(0);
    std::jthread watch([&, cancel = cancel](std::stop_token stop) {
      while (!stop.stop_requested() && progress->Downloaded.load() < 6 * 1024 * 1024)
        std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto out = DownloadXDCCToFile(ctx, dest, 0, progress, o);
    watch.request_stop();
    ASSERT_TRUE(out.error) << "the transfer finished before the cancellation";
    EXPECT_GE(progress->Downloaded.load(), 6 * 1024 * 1024);
    EXPECT_FALSE(fileExists(dest));
  }

  LogCapture log;
  auto out = DownloadXDCCToFile(Context::background(), dest, 0, nullptr, o);
  ASSERT_TRUE(out.result) << out.error->text() << "\n" << bot.log();
  EXPECT_EQ(out.result->Bytes, static_cast<std::int64_t>(content.size()));
  EXPECT_TRUE(contains(log.text(), "DCC resume accepted")) << log.text();
  auto got = readFile(dest);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == content);
}

// A session of ours died once the bot had offered it the pack: the bot keeps that transfer pending and
// answers the next session's request with "You already requested that pack". The new session withdraws the
// old request and asks again; the pack arrives whole, or the job ends retryable, never with the offer
// time-out. (This bot takes no withdrawal of a transfer it has offered: it holds it until its own time-out,
// so here the job ends retryable, and a later attempt finds the bot free.)
TEST(XDCCIroffer, AnEarlierRequestStillPendingIsWithdrawnAndAskedAgain) {
  testing::IrcNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  testing::BotNetwork net(ns, "quill");
  ASSERT_TRUE(net.ok()) << net.error();
  const testing::Ngircd& irc = net.irc;
  const testing::Iroffer& bot = *net.bot;
  const std::string content = randomBytes(256 * 1024, 37);
  const std::string pack = bot.writePack("pack1.bin", content);
  {
    // The session that dies: it is offered the pack and vanishes without a word.
    testing::IrofferAdmin dead;
    ASSERT_TRUE(dead.connect(ns.address(), irc.port(), "quill", IRCConn::Clock::now() + 30s));
    ASSERT_TRUE(dead.addPack(bot.nick(), testing::kBotAdminPassword, pack, IRCConn::Clock::now() + 30s))
        << bot.log();
    ASSERT_TRUE(writeIRCPrivmsg(dead.conn(), bot.nick(), "XDCC SEND 1"));
    ASSERT_TRUE(dead.until(
        [&](const std::string& line, const IRCLine&) {
          return isSelectedDCCOffer(line, bot.nick(), "quill") && contains(line, "DCC SEND");
        },
        IRCConn::Clock::now() + 30s))
        << bot.log();
  }

  testing::TempDir dir;
  const std::string dest = dir.path() + "/downloads/pack1.bin";
  XDCCOptions o = firstPackOf(net);
  o.OfferTimeout = 10s;
  LogCapture log;
  auto out = DownloadXDCCToFile(Context::background(), dest, 0, nullptr, o);
  EXPECT_TRUE(contains(log.text(), "withdrawing it and requesting again")) << log.text() << bot.log();
  if (out.result) {
    EXPECT_EQ(readFile(dest).value_or(""), content);
  } else {
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(is(*out.error, ErrXDCCRequestPending)) << out.error->text() << "\n" << bot.log();
  }
}

}  // namespace
}  // namespace qm::download
