// Reverse DCC on loopback: the listening range, the answer to the bot, whom the listener accepts, the
// time-out text, and the public-address look-up against local echo services.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "dcc_sender.h"
#include "download/irc/dcc_receive.h"
#include "download/irc/public_address.h"
#include "download/irc/reverse_dcc.h"
#include "download/irc/xdcc_errors.h"
#include "echo_service.h"
#include "irc_side.h"
#include "support/fake_irc_peer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DCCSender;
using testing::EchoService;
using testing::FakeIrcPeer;
using testing::TempDir;

using Irc = testing::IrcSide;

// Holds a listening socket on 127.0.0.1:port (0: any) so that the port is busy.
struct Busy {
  int fd = -1;
  int port = 0;
  explicit Busy(int p) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Busy() { ::close(fd); }
};

// A base port whose next n ports are free on loopback right now. Drawn below the system's range of ephemeral
// ports (32768 and up here): in a busy test run, the ports after one the system hands out are often taken by
// other tests' connections.
int freeRun(int n) {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> from(10000, 32000 - n);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = from(pick);
    bool free = true;
    for (int p = base; p < base + n && free; ++p) free = Busy(p).port == p;
    if (free) return base;
  }
  return 0;
}

XDCCOptions reverseOptions() {
  XDCCOptions o;
  o.Bot = "xbot";
  o.Channel = "#m";
  o.Filename = "file.bin";
  o.ListenHost = "127.0.0.1";
  o.PublicIP = "203.0.113.7";
  o.ReverseDCCEnabled = true;
  return o;
}

DCCOffer reverseOffer(std::string name = "file.bin", std::uint32_t ip = 0x7F000001) {
  DCCOffer o;
  o.Filename = std::move(name);
  o.IP = ip;
  o.Port = 0;
  o.Size = 300000;
  o.Token = "77";
  return o;
}

// The port our answer names: "PRIVMSG xbot :\x01DCC SEND <name> <ip> <port> <size> <token>\x01".
int advertisedPort(const std::string& line) {
  auto f = fields(line.substr(0, line.size() - 1));
  return f.size() >= 3 ? std::stoi(f[f.size() - 3]) : 0;
}

TEST(ReverseDCCListen, PortRange) {
  const int base = freeRun(4);
  ASSERT_GT(base, 0);
  Busy first(base);
  ASSERT_EQ(first.port, base);
  auto o = reverseOptions();
  for (auto [lo, hi] : {std::pair{base, base + 3}, std::pair{base + 3, base}}) {
    o.ReverseDCCPortMin = lo;
    o.ReverseDCCPortMax = hi;
    auto l = listenReverseDCC(o);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_EQ((*l)->port(), base + 1);
  }
  o.ReverseDCCPortMin = base;
  o.ReverseDCCPortMax = base;
  auto none = listenReverseDCC(o);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("reverse_dcc_listen_range_failed: ")) << none.error().text();
  EXPECT_NE(none.error().text().find("address already in use"), std::string::npos) << none.error().text();

  // No range: the system picks. A limit beyond 16 bits is never wrapped onto another port.
  o.ReverseDCCPortMin = 0;
  auto any = listenReverseDCC(o);
  ASSERT_TRUE(any);
  EXPECT_GT((*any)->port(), 0);
  o.ReverseDCCPortMin = 65536 + base;
  o.ReverseDCCPortMax = 70000;
  auto beyond = listenReverseDCC(o);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().text(),
            fmt::format("reverse_dcc_listen_range_failed: invalid port range 70000-{}", 65536 + base));
  o.ReverseDCCPortMin = 65535;
  o.ReverseDCCPortMax = 2000000000;  // clamped to 65535: one port tried, not two billion
  auto start = Clock::now();
  auto top = listenReverseDCC(o);
  EXPECT_LT(Clock::now() - start, 5s);
  if (top) {
    EXPECT_EQ((*top)->port(), 65535);
  }
}

TEST(ReverseDCCReply, NameQuotedOnlyWithABlankAndUnsafeNamesRefused) {
  const std::uint32_t ip = 0xCB007107;  // 203.0.113.7
  EXPECT_EQ(*formatDCCSendReply(reverseOffer("my file.mkv"), ip, 36081),
            "\x01"
            "DCC SEND \"my file.mkv\" 3405803783 36081 300000 77\x01");
  EXPECT_EQ(*formatDCCSendReply(reverseOffer("file.mkv"), ip, 36081),
            "\x01"
            "DCC SEND file.mkv 3405803783 36081 300000 77\x01");
  for (const std::string& bad : std::vector<std::string>{"a\"b",
                                                         "a\x01"
                                                         "DCC",
                                                         "a\rb", "a\nb", std::string("a\0b", 3)}) {
    auto r = formatDCCSendReply(reverseOffer(bad), ip, 36081);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "dcc_unsafe_filename");
  }
}

TEST(ReverseDCC, UnsafeNameIsRefusedBeforeAnythingIsSent) {
  Irc irc;
  auto got = acceptReverseDCC(Context::background(), *irc.conn, reverseOffer("x\x01 PRIVMSG #c :hi"), 5s,
                              reverseOptions());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "dcc_unsafe_filename");
  EXPECT_FALSE(irc.peer.nextSent(300ms));
}

TEST(ReverseDCC, BotConnectsAndTheFileArrives) {
  TempDir dir;
  const std::int64_t size = 300000;
  Irc irc;
  Progress progress;
  progress.Expected.store(size);
  const std::string dest = dir.file("out.bin");
  auto fut = std::async(std::launch::async, [&] {
    return dccDownload(Context::background(), *irc.reader, "tester", reverseOffer(), progress,
                       reverseOptions(), dest, 0);
  });
  auto reply = irc.peer.nextSent();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(
      reply->starts_with("PRIVMSG xbot :\x01"
                         "DCC SEND file.bin 3405803783 "))
      << *reply;
  EXPECT_TRUE(reply->ends_with(" 300000 77\x01")) << *reply;
  DCCSender bot({.size = size, .connectHost = "127.0.0.1", .connectPort = advertisedPort(*reply)});
  auto got = fut.get();
  ASSERT_TRUE(got) << got.error().text();
  auto d = sha256File(Context::background(), dest);
  EXPECT_EQ(d->hex, testing::dccPatternSha256(size));
}

// The offer names the bot's public address; a connection from anywhere else is closed unread, and with no
// other connection the wait ends with the time-out naming the port.
TEST(ReverseDCC, OnlyTheOfferingAddressIsAccepted) {
  Irc irc;
  auto start = Clock::now();
  auto fut = std::async(std::launch::async, [&] {
    return acceptReverseDCC(Context::background(), *irc.conn, reverseOffer("file.bin", 0x08080808), 1500ms,
                            reverseOptions());
  });
  auto reply = irc.peer.nextSent();
  ASSERT_TRUE(reply);
  const int port = advertisedPort(*reply);
  DCCSender stranger({.size = 100000, .connectHost = "127.0.0.1", .connectPort = port});
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_EQ(
      got.error().text(),
      fmt::format("reverse_dcc_timeout: reverse_dcc_port_forward_required: port={} advertised_ip=203.0.113.7",
                  port));
  EXPECT_TRUE(is(got.error(), ErrReverseDCCTimeout));
  EXPECT_TRUE(stranger.accepted());
  EXPECT_EQ(stranger.acked(), 0);
}

// The offer names a private address (a bot behind NAT). The port is drawn from the range, and the bot's
// host as the IRC server shows it decides who may connect: an IPv4 address (plain or mapped) admits only
// itself, so a stranger who connects first is closed unread; a cloak or a name admits the first peer, which
// the log names. The bot connects from 127.0.0.2, the stranger from 127.0.0.1.
TEST(ReverseDCC, PeerOfAnOfferWithAPrivateAddress) {
  const int base = freeRun(40);
  ASSERT_GT(base, 0);
  struct Case {
    const char* botHost;
    const char* taken;
    const char* logged;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2", "reverse dcc connection from 127.0.0.1 refused"},
      {"0::ffff:127.0.0.2", "127.0.0.2", "reverse dcc connection from 127.0.0.1 refused"},
      {"users/xbot", "127.0.0.1",
       "bot host \"users/xbot\" is no address to check against; took the first "
       "connection, from 127.0.0.1"},
      {"bot.example.net", "127.0.0.1", "took the first connection, from 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.botHost);
    testing::LogCapture log;
    Irc irc;
    auto o = reverseOptions();
    o.ReverseDCCPortMin = base;
    o.ReverseDCCPortMax = base + 39;
    DCCOffer offer = reverseOffer("file.bin", 0x0A000005);  // 10.0.0.5
    offer.BotHost = c.botHost;
    auto fut = std::async(std::launch::async,
                          [&] { return acceptReverseDCC(Context::background(), *irc.conn, offer, 5s, o); });
    auto reply = irc.peer.nextSent();
    ASSERT_TRUE(reply);
    const int port = advertisedPort(*reply);
    EXPECT_GE(port, base);
    EXPECT_LE(port, base + 39);
    DCCSender stranger(
        {.size = 1000, .connectHost = "127.0.0.1", .connectPort = port, .bindFrom = "127.0.0.1"});
    for (auto until = Clock::now() + 2s; !stranger.accepted() && Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(stranger.accepted());  // connected, waiting in the backlog before the bot
    DCCSender bot({.size = 1000, .connectHost = "127.0.0.1", .connectPort = port, .bindFrom = "127.0.0.2"});
    auto got = fut.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ((*got)->peerAddress(), c.taken);
    EXPECT_TRUE(contains(log.text(), c.logged)) << log.text();
    if (std::string_view(c.taken) == "127.0.0.2") {
      EXPECT_EQ(stranger.acked(), 0);
    }
  }
}

// A bot behind a cloak offers by reverse DCC; a stranger connects first, sends bytes that are not the file's
// and hangs up. Nothing of them is kept to be resumed, not even while they arrive (a kill then must not
// leave them either), and the log names the peer that was taken. The next attempt, an ordinary offer of
// the same file, asks for no resume and gets the bot's file as it is.
TEST(ReverseDCC, BytesOfAnUncheckedPeerAreNeverResumed) {
  constexpr std::int64_t MiB = 1 << 20;
  const std::int64_t size = MiB;
  TempDir dir;
  const std::string dest = dir.file("file.bin");
  auto o = reverseOptions();
  o.ResumeAcceptTimeout = 5s;
  {
    testing::LogCapture log;
    Irc irc;
    Progress progress;
    progress.Expected.store(size);
    DCCOffer offer = reverseOffer("file.bin", 0x0A000005);  // 10.0.0.5, behind NAT
    offer.Size = size;
    offer.BotHost = "users/xbot";
    auto fut = std::async(std::launch::async, [&] {
      return dccDownload(Context::background(), *irc.reader, "tester", offer, progress, o, dest, 0);
    });
    auto reply = irc.peer.nextSent();
    ASSERT_TRUE(reply);
    // 128 KiB from the middle of the pattern: not the file's first bytes.
    DCCSender stranger({.from = MiB / 2,
                        .size = MiB / 2 + 128 * 1024,
                        .stallAt = MiB / 2 + 64 * 1024,
                        .connectHost = "127.0.0.1",
                        .connectPort = advertisedPort(*reply)});
    ASSERT_TRUE(stranger.waitAcked(64 * 1024));
    EXPECT_FALSE(fileExists(dest + ".part.meta.json"));
    stranger.release();
    auto got = fut.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "xdcc_transfer_incomplete: received=131072 expected=1048576");
    EXPECT_TRUE(contains(log.text(), "took the first connection, from 127.0.0.1")) << log.text();
    EXPECT_TRUE(contains(log.text(), "discarded 131072 bytes from 127.0.0.1")) << log.text();
  }
  EXPECT_FALSE(fileExists(dest + ".part"));
  EXPECT_FALSE(fileExists(dest + ".part.meta.json"));

  DCCSender bot({.size = size});
  Irc irc;
  Progress progress;
  progress.Expected.store(size);
  DCCOffer offer = reverseOffer("file.bin");
  offer.Port = bot.port();
  offer.Token.clear();
  offer.Size = size;
  auto got = dccDownload(Context::background(), *irc.reader, "tester", offer, progress, o, dest, 0);
  ASSERT_TRUE(got) << got.error().text();
  auto sent = irc.peer.nextSent(100ms);
  EXPECT_FALSE(sent) << *sent;
  EXPECT_EQ(sha256File(Context::background(), dest)->hex, testing::dccPatternSha256(size));
}

// Drawn at random: repeated listens over a free range do not all land on its first port.
TEST(ReverseDCCListen, RandomPortWithinTheRange) {
  const int base = freeRun(40);
  ASSERT_GT(base, 0);
  auto o = reverseOptions();
  o.ReverseDCCPortMin = base + 39;
  o.ReverseDCCPortMax = base;
  std::set<int> seen;
  for (int i = 0; i < 10; ++i) {
    auto l = listenReverseDCC(o, true);
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_GE((*l)->port(), base);
    EXPECT_LE((*l)->port(), base + 39);
    seen.insert((*l)->port());
  }
  EXPECT_GT(seen.size(), 1u);
}

// The IRC server resets the connection before our answer to the bot goes out: the failure names its phase
// and the command with its target, as every other IRC write does, and not the answer's text.
TEST(ReverseDCC, AnAnswerThatCannotBeWrittenNamesItsPhase) {
  Busy server(0);
  ASSERT_GT(server.port, 0);
  auto conn = dialTCP(Context::background(), "127.0.0.1", server.port, 5s);
  ASSERT_TRUE(conn) << conn.error().text();
  int accepted = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  linger reset{1, 0};
  ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(accepted);
  // Once a read has seen the reset, every write fails.
  (*conn)->setReadDeadline(IRCConn::Clock::now() + 5s);
  char byte = 0;
  ReadResult seen = (*conn)->read(&byte, 1);
  ASSERT_TRUE(seen.err);
  ASSERT_EQ(seen.err->text(), "read: connection reset by peer");

  auto got = acceptReverseDCC(Context::background(), **conn, reverseOffer(), 5s, reverseOptions());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "irc_reverse_dcc_failed: write PRIVMSG xbot: write: broken pipe");
}

TEST(ReverseDCC, CancellationWhileWaiting) {
  Irc irc;
  auto [ctx, cancel] = withCancel(Context::background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] {
    return acceptReverseDCC(ctx, *irc.conn, reverseOffer(), 30s, reverseOptions());
  });
  ASSERT_TRUE(irc.peer.nextSent());
  auto start = Clock::now();
  cancel();
  auto got = fut.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().text();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(PublicAddress, RefusedAnswersFallThroughAndTheAnswerIsCached) {
  EchoService echo({{"/private", {200, "192.168.1.10"}},
                    {"/loopback", {200, "127.0.0.1\n"}},
                    {"/error", {500, "203.0.113.1"}},
                    {"/garbage", {200, "not an address"}},
                    {"/good", {200, " 203.0.113.9\n"}}});
  PublicIPCache cache;
  const std::vector<std::string> sources = {"",
                                            echo.url("/private"),
                                            echo.url("/loopback"),
                                            echo.url("/error"),
                                            echo.url("/garbage"),
                                            echo.url("/good")};
  auto ip = detectPublicIPv4(Context::background(), sources, cache);
  ASSERT_TRUE(ip) << ip.error().text();
  EXPECT_EQ(formatIPv4(*ip), "203.0.113.9");
  EXPECT_EQ(echo.hits(), 5);
  auto again = detectPublicIPv4(Context::background(), sources, cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ip);
  EXPECT_EQ(echo.hits(), 5);  // from the cache

  PublicIPCache fresh;
  auto none = detectPublicIPv4(Context::background(), {echo.url("/error"), echo.url("/private")}, fresh);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), echo.url("/private") + " returned non-public IPv4 \"192.168.1.10\"");
  auto status = detectPublicIPv4(Context::background(), {echo.url("/error")}, fresh);
  EXPECT_EQ(status.error().text(), echo.url("/error") + " returned HTTP 500");
}

TEST(PublicAddress, AdvertisedAddressInOrderOfPreference) {
  Irc irc;
  EchoService echo({{"/good", {200, "198.51.100.20"}}});
  auto o = reverseOptions();
  PublicIPCache cache;
  DCCTuning t;
  t.publicIPSources = std::vector<std::string>{echo.url("/good")};
  t.publicIPCache = &cache;
  // A configured address wins without a look-up.
  auto configured = detectReverseDCCAdvertiseIP(*irc.conn, o, t);
  EXPECT_EQ(configured.ip, 3405803783u);
  EXPECT_EQ(configured.text, "203.0.113.7");
  EXPECT_EQ(echo.hits(), 0);
  // An invalid one is skipped (and logged); the look-up answers.
  o.PublicIP = "::ffff:not";
  EXPECT_EQ(detectReverseDCCAdvertiseIP(*irc.conn, o, t).text, "198.51.100.20");
  o.PublicIP = "::ffff:203.0.113.8";  // the IPv6 form of an IPv4 address counts
  EXPECT_EQ(detectReverseDCCAdvertiseIP(*irc.conn, o, t).text, "203.0.113.8");
  // Every source failing: the IRC connection's own address.
  o.PublicIP.clear();
  PublicIPCache empty;
  t.publicIPCache = &empty;
  t.publicIPSources = std::vector<std::string>{echo.url("/missing")};
  EXPECT_EQ(detectReverseDCCAdvertiseIP(*irc.conn, o, t).text, "127.0.0.1");
}

}  // namespace
}  // namespace qm::download
