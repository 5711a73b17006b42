// DCC end to end: reverse DCC inside a network namespace of the test's own (public-looking addresses, no
// route out, the public address learned from an echo service inside it), and a 5 GiB transfer whose
// acknowledgements wrap at 4 GiB.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <future>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "dcc_job.h"
#include "dcc_sender.h"
#include "download/irc/dcc_destination.h"
#include "download/irc/dcc_partial.h"
#include "download/irc/dcc_receive.h"
#include "download/irc/irc_line.h"
#include "download/irc/public_address.h"
#include "echo_service.h"
#include "irc_side.h"
#include "support/bot_network.h"
#include "support/fake_irc_peer.h"
#include "support/irc_namespace.h"
#include "support/iroffer_admin.h"
#include "support/ngircd.h"
#include "support/temp_dir.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using testing::DCCSender;
using testing::FakeIrcPeer;
using testing::TempDir;
constexpr std::int64_t GiB = std::int64_t{1} << 30;

using Irc = testing::IrcSide;

int listenAt(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bot at 11.0.0.2 offers by reverse DCC. The client learns its public address 11.0.0.1 from the echo
// service named by QUILLMOSS_DCC_PUBLIC_IP_URL, listens in the range 36080-36090 (36080 is taken), and
// answers naming 36081. A stranger at 11.0.0.1 connects first and is turned away; the bot's connection brings
// the file.
TEST(DCCNamespace, ReverseDCCThroughThePortRange) {
  testing::IrcNamespace ns({"11.0.0.1", "11.0.0.2"});
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  testing::EchoService echo({{"/ip", {200, "11.0.0.1\n"}}}, "11.0.0.1");
  testing::ScopedEnv url("QUILLMOSS_DCC_PUBLIC_IP_URL", echo.url("/ip").c_str());
  const int taken = listenAt("0.0.0.0", 36080);
  ASSERT_GE(taken, 0);

  TempDir dir;
  const std::int64_t size = 3 * (1 << 20) + 5;
  Irc irc;
  auto options = testing::dccJobOptions();
  options.ReverseDCCEnabled = true;
  options.ReverseDCCPortMin = 36090;  // swapped limits: tried in ascending order all the same
  options.ReverseDCCPortMax = 36080;
  DCCOffer offer = testing::dccOfferAt(0, size, "my file.bin", 0x0B000002);
  offer.Token = "t0k";
  ASSERT_TRUE(validateDCCDestination(&offer));
  PublicIPCache cache;
  DCCTuning tuning;
  tuning.publicIPCache = &cache;
  Progress progress;
  progress.Expected.store(size);
  const std::string dest = dir.file("out.bin");
  auto fut = std::async(std::launch::async, [&] {
    return dccDownload(Context::background(), *irc.reader, "tester", offer, progress, options, dest, 0,
                       tuning);
  });
  EXPECT_TRUE(
      irc.peer.expectSent("PRIVMSG xbot :\x01"
                          "DCC SEND \"my file.bin\" 184549377 36081 3145733 t0k\x01"));
  EXPECT_EQ(echo.hits(), 1);
  DCCSender stranger({.size = size, .connectHost = "11.0.0.1", .connectPort = 36081, .bindFrom = "11.0.0.1"});
  while (!stranger.accepted()) std::this_thread::sleep_for(5ms);
  DCCSender bot({.size = size, .connectHost = "11.0.0.1", .connectPort = 36081, .bindFrom = "11.0.0.2"});
  auto got = fut.get();
  ::close(taken);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(sha256File(Context::background(), dest)->hex, testing::dccPatternSha256(size));
  EXPECT_EQ(stranger.acked(), 0);
  EXPECT_TRUE(bot.waitAcked(size));
}

TEST(DCCLarge, FiveGiBWithAcknowledgementsWrappingAt4GiB) {
  TempDir dir;
  const std::int64_t size = 5 * GiB;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  const auto avail = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  if (avail < 8 * GiB)
    GTEST_SKIP() << "needs 8 GiB free in " << dir.path() << ", has " << avail / (1 << 20) << " MiB";

  DCCSender sender({.size = size});
  Irc irc;
  Progress progress;
  progress.Expected.store(size);
  const std::string dest = dir.file("big.bin");
  auto expected = std::async(std::launch::async, [&] { return testing::dccPatternSha256(size); });
  auto got =
      dccDownload(Context::background(), *irc.reader, "tester", testing::dccOfferAt(sender.port(), size),
                  progress, testing::dccJobOptions(), dest, 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Bytes, size);
  EXPECT_TRUE(sender.waitAcked(size));
  EXPECT_EQ(sender.acked(), size);
  EXPECT_EQ(sender.ackWraps(), 1);
  EXPECT_EQ(sha256File(Context::background(), dest)->hex, expected.get());
}

// A real bot: iroffer answers our resume request for the verified 4 MiB of a partial file with its DCC
// ACCEPT, and the rest arrives over DCC from its public-looking address.
TEST(DCCIroffer, ResumeAgainstARealBot) {
  testing::IrcNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  testing::BotNetwork net(ns, "tester");
  ASSERT_TRUE(net.ok()) << net.error();
  const testing::Ngircd& irc = net.irc;
  const testing::Iroffer& bot = *net.bot;
  const std::int64_t size = 6 * (1 << 20) + 17;
  const std::string content = testing::dccPatternBytes(0, size);
  const std::string pack = bot.writePack("pack1.bin", content);

  // The administrator's nick is also the one the pack is sent to.
  testing::IrofferAdmin admin;
  ASSERT_TRUE(admin.connect(ns.address(), irc.port(), "tester", IRCConn::Clock::now() + 30s));
  ASSERT_TRUE(admin.addPack(bot.nick(), testing::kBotAdminPassword, pack, IRCConn::Clock::now() + 30s))
      << bot.log();
  ASSERT_TRUE(writeIRCPrivmsg(admin.conn(), bot.nick(), "XDCC SEND 1"));
  auto offerLine = admin.until(
      [&](const std::string& line, const IRCLine&) {
        return isSelectedDCCOffer(line, bot.nick(), "tester") && line.find("DCC SEND") != std::string::npos;
      },
      IRCConn::Clock::now() + 30s);
  ASSERT_TRUE(offerLine) << bot.log();
  auto offer = parseDCCSendLine(*offerLine);
  ASSERT_TRUE(offer) << *offerLine;
  EXPECT_EQ(offer->Size, size);
  ASSERT_TRUE(validateDCCDestination(&*offer)) << offer->ipText();

  TempDir dir;
  const std::string dest = dir.file("pack1.bin");
  auto options = testing::dccJobOptions();
  options.Bot = bot.nick();
  options.Filename = "pack1.bin";
  options.ResumeAcceptTimeout = 10s;
  ASSERT_TRUE(writeFileSynced(dccPartPath(dest), content.substr(0, 5 << 20)));
  dccPartialMeta m;
  m.source_sha256 = dccSourceFingerprint(options, offer->Filename);
  m.expected_bytes = size;
  m.checkpoint_bytes = 4 << 20;
  m.checkpoint_sha256 = sha256Hex(content.substr(0, 4 << 20));
  ASSERT_TRUE(writeDCCMeta(dccMetaPath(dest), m));

  Progress progress;
  progress.Expected.store(size);
  auto got = dccDownload(Context::background(), admin.reader(), "tester", *offer, progress, options, dest, 0);
  ASSERT_TRUE(got) << got.error().text() << "\n" << bot.log();
  EXPECT_EQ(*readFile(dest), content);
  EXPECT_NE(bot.log().find("Resume"), std::string::npos) << bot.log();
}

}  // namespace
}  // namespace qm::download
