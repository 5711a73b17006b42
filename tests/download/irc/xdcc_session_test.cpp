// The XDCC session against the in-process fake IRC peer, for what no real server or bot produces: nick
// collision chains, each SASL refusal, G-lines, hostile channel users, refusals while joining, the bot's
// queue, acceptance and channel-time notices, name mismatches and the offer time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "download/irc/irc_session.h"
#include "download/irc/rules/nick.h"
#include "download/irc/xdcc_entry.h"
#include "download/irc/xdcc_request.h"
#include "support/fake_irc_peer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeIrcPeer;

const char* const kOffer =
    ":xbot!bot@11.0.0.1 PRIVMSG alice :\x01"
    "DCC SEND movie.mkv 184549377 5000 1234\x01";

using testing::LogCapture;

XDCCOptions baseOptions(int port) {
  XDCCOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.Nick = "alice";
  o.Username = "quill";
  o.Realname = "Quill Moss";
  o.Channel = "#chan";
  o.Bot = "xbot";
  o.Package = 5;
  o.Filename = "movie.mkv";
  o.ConnectTimeout = 5s;
  o.OfferTimeout = 10s;
  return o;
}

// An "irc_command" job for movie.mkv in #chan in place of the numeric request.
void useCommandMethod(XDCCOptions& o) {
  o.DownloadMethod = "irc_command";
  o.Package = 0;
  o.SourceID = "123e4567-e89b-12d3-a456-426614174000";
  o.CommandTargetKind = "channel";
  o.CommandTarget = "#chan";
  o.DownloadCommand = "!xbot movie.mkv";
}

// One session in a task of its own against the fake peer; the receiver records the offer it is handed.
struct Session {
  FakeIrcPeer peer;
  testing::TempDir dir;
  XDCCOptions options = baseOptions(peer.port());
  std::optional<DCCOffer> handed;
  std::string handedNick;             // the nick the DCC receive is told we have
  std::optional<Error> receiveError;  // what the DCC receive ends with instead of a file
  std::vector<std::string> selectedNicks;
  DownloadOutcome out;
  std::pair<Context, Canceler> ctx = withCancel(Context::background());
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::jthread task;  // last: it uses the members above until it is joined

  ~Session() { ctx.second.cancel(); }

  void start() {
    options.OnNickSelected = [this](const std::string& n) { selectedNicks.push_back(n); };
    DCCReceiver receiver{.validateDestination = [](const DCCOffer&) { return ok(); },
                         .download = [this](const DCCHandOver& h) -> qm::Result<Result> {
                           handed = h.offer;
                           handedNick = h.nick;
                           if (receiveError) return fail(*receiveError);
                           return Result{.FilePath = h.destination, .Bytes = h.offer.Size};
                         }};
    task = std::jthread([this, receiver] {
      out = DownloadXDCCToFile(ctx.first, dir.path() + "/out/movie.mkv", 0, nullptr, options, receiver);
      std::lock_guard lk(doneMu);
      done = true;
      doneCv.notify_all();
    });
    ASSERT_TRUE(peer.accept());
  }
  // Registration and the join of #chan.
  void welcome() {
    ASSERT_TRUE(peer.expectSent("NICK alice"));
    ASSERT_TRUE(peer.expectSent("USER quill 0 * :Quill Moss"));
    peer.feed(":irc.test 001 alice :Welcome");
    ASSERT_TRUE(peer.expectSent("JOIN #chan"));
    peer.feed(":alice!quill@11.0.0.2 JOIN #chan");
  }
  void toRequest() {
    start();
    welcome();
    ASSERT_TRUE(peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
  }
  DownloadOutcome finish() {
    task.join();
    return out;
  }
  // The session has ended within the limit (its outcome is then ready for finish).
  bool endsWithin(std::chrono::milliseconds limit) {
    std::unique_lock lk(doneMu);
    return doneCv.wait_for(lk, limit, [&] { return done; });
  }
  // With the peer no longer reading, long PINGs until the client reads no more: it is stuck answering one
  // (or already gone). False when it kept reading. Its kernel takes bytes beyond what it reads until its
  // receive buffer, which grows while the client reads fast, reaches its largest size (tcp_rmem's third
  // field), so the bound leaves room for that.
  bool pingUntilStuck() {
    const std::string ping = "PING :" + std::string(8000, 'p');
    std::int64_t rmemMax = 32 << 20;
    if (std::ifstream rmem("/proc/sys/net/ipv4/tcp_rmem"); rmem) {
      std::int64_t least = 0, initial = 0;
      rmem >> least >> initial >> rmemMax;
    }
    const std::int64_t bound = (rmemMax + (8 << 20)) / 8000 + 100;
    std::int64_t fed = 0;
    while (fed < bound && peer.feedWithin(ping, 500ms)) ++fed;
    return fed < bound;
  }
  // Nothing more was written within a short while.
  void expectQuiet() {
    auto extra = peer.nextSent(300ms);
    EXPECT_FALSE(extra) << *extra;
  }
};

std::string errText(const DownloadOutcome& out) {
  return out.error ? out.error->text() : "(no error)";
}

TEST(XDCCSession, NickCollisionChainAndPingDuringRegistration) {
  Session s;
  s.start();
  ASSERT_TRUE(s.peer.expectSent("NICK alice"));
  ASSERT_TRUE(s.peer.expectSent("USER quill 0 * :Quill Moss"));
  s.peer.feed("PING :tok123");
  EXPECT_TRUE(s.peer.expectSent("PONG :tok123"));
  // A user's text with the digits does not count; neither do digits without blanks around them.
  s.peer.feed(":mallory!m@h PRIVMSG #chan :433 436 437 433");
  std::vector<std::string> nicks;
  for (const char* numeric : {"433", "436", "437", "433", "433", "433"}) {
    s.peer.feed(fmt::format(":irc.test {} * x :Nickname is already in use", numeric));
    auto line = s.peer.nextSent();
    ASSERT_TRUE(line);
    ASSERT_TRUE(line->starts_with("NICK ")) << *line;
    nicks.push_back(line->substr(5));
  }
  ASSERT_EQ(nicks.size(), 6u);
  EXPECT_EQ(nicks[0], "alice_");
  EXPECT_TRUE(std::regex_match(nicks[1], std::regex(R"(alice_\d\d)"))) << nicks[1];
  EXPECT_EQ(nicks[2], "alice|2");
  EXPECT_TRUE(std::regex_match(nicks[3], std::regex(R"(alice\|\d+)"))) << nicks[3];
  EXPECT_EQ(nicks[4], nicks[3] + "|6");
  EXPECT_EQ(nicks[5], nicks[3] + "|6|7");
  s.peer.feed(":irc.test 001 " + nicks[5] + " :Welcome");
  ASSERT_TRUE(s.peer.expectSent("JOIN #chan"));
  EXPECT_EQ(s.selectedNicks, std::vector<std::string>{nicks[5]});
  s.peer.closeConnection();
  EXPECT_TRUE(contains(errText(s.finish()), "irc_connection_closed_during_channel_join"));
}

// A server that refuses every nick gets a bounded number of them, each one new, and then the nick error;
// also for a nick at the length limit, whose every grown candidate the cut would make the same again.
TEST(XDCCSession, EveryNickRefusedEndsAfterABoundedNumberOfNewNicks) {
  for (std::string nick : {"alice", "abcdefghijklmnopqrstuvwxyz0123456789"}) {
    SCOPED_TRACE(nick);
    Session s;
    s.options.Nick = nick;
    s.options.ConnectTimeout = 30s;
    s.start();
    std::vector<std::string> nicks;
    while (auto line = s.peer.nextSent(3s)) {
      if (!line->starts_with("NICK ")) continue;
      nicks.push_back(line->substr(5));
      if (nicks.size() > 100) break;
      s.peer.feed(":irc.test 433 * " + nicks.back() + " :Nickname is already in use");
    }
    ASSERT_TRUE(s.endsWithin(5s)) << nicks.size() << " nicks";
    auto out = s.finish();
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(is(*out.error, ErrNickUnavailable)) << errText(out);
    EXPECT_EQ(errText(out), "nickname is not available; choose another nick");
    EXPECT_EQ(nicks.size(), 1u + kMaxNickCollisions);
    EXPECT_EQ(nicks.front(), irc::SanitizeNick(nick));
    std::set<std::string> distinct(nicks.begin(), nicks.end());
    EXPECT_EQ(distinct.size(), nicks.size()) << fmt::format("{}", fmt::join(nicks, " "));
    for (const auto& n : nicks) EXPECT_LE(n.size(), irc::kMaxNickLength) << n;
  }
}

TEST(XDCCSession, SASLPlainWithAnAcknowledgedCapability) {
  Session s;
  s.options.SASLEnabled = true;
  s.options.SASLPassword = "pa55";
  s.start();
  ASSERT_TRUE(s.peer.expectSent("CAP REQ :sasl"));
  ASSERT_TRUE(s.peer.expectSent("NICK alice"));
  ASSERT_TRUE(s.peer.nextSent());
  s.peer.feed(":irc.test 433 * alice :in use");
  ASSERT_TRUE(s.peer.expectSent("NICK alice_"));
  s.peer.feed(":irc.test CAP * ACK :sasl");
  ASSERT_TRUE(s.peer.expectSent("AUTHENTICATE PLAIN"));
  s.peer.feed("AUTHENTICATE :+");
  // A blank SASL user name means the current nick, after the collision.
  ASSERT_TRUE(s.peer.expectSent("AUTHENTICATE " + base64Encode(std::string("\0alice_\0pa55", 12))));
  s.peer.feed(":irc.test 900 alice_ alice_!q@h alice_ :You are now logged in");
  ASSERT_TRUE(s.peer.expectSent("CAP END"));
  s.peer.feed(":irc.test 903 alice_ :SASL authentication successful");
  s.peer.feed(":irc.test 001 alice_ :Welcome");
  // No second CAP END, and no IDENTIFY although a NickServ password would be there.
  EXPECT_TRUE(s.peer.expectSent("JOIN #chan"));
  s.ctx.second.cancel();
  s.finish();
}

TEST(XDCCSession, EachSASLRefusalEndsTheSession) {
  for (const char* numeric : {"904", "905", "906", "907"}) {
    SCOPED_TRACE(numeric);
    Session s;
    s.options.SASLEnabled = true;
    s.options.SASLUsername = "account";
    s.options.SASLPassword = "wrong";
    s.start();
    ASSERT_TRUE(s.peer.expectSent("CAP REQ :sasl"));
    ASSERT_TRUE(s.peer.nextSent());
    ASSERT_TRUE(s.peer.nextSent());
    s.peer.feed(":irc.test CAP alice ACK :multi-prefix sasl");
    ASSERT_TRUE(s.peer.expectSent("AUTHENTICATE PLAIN"));
    s.peer.feed("AUTHENTICATE +");
    ASSERT_TRUE(s.peer.expectSent("AUTHENTICATE " + base64Encode(std::string("\0account\0wrong", 14))));
    s.peer.feed(fmt::format(":irc.test {} alice :SASL authentication failed", numeric));
    EXPECT_TRUE(s.peer.expectSent("CAP END"));
    auto out = s.finish();
    EXPECT_EQ(errText(out), "sasl_auth_failed");
    EXPECT_TRUE(out.error && is(*out.error, ErrSASLAuthFailed));
  }
}

TEST(XDCCSession, NoSASLMeansNoCapAndNoUnaskedCredentials) {
  Session s;
  s.options.SASLPassword = "secret";  // stored but switched off
  s.start();
  ASSERT_TRUE(s.peer.expectSent("NICK alice"));
  ASSERT_TRUE(s.peer.nextSent());
  s.peer.feed("AUTHENTICATE +");
  s.peer.feed(":irc.test 001 alice :Welcome");
  EXPECT_TRUE(s.peer.expectSent("JOIN #chan"));
  s.ctx.second.cancel();
  s.finish();
}

TEST(ParseIRCGLine, OnlyServerLinesBan) {
  struct Case {
    const char* line;
    bool gline;
    std::chrono::nanoseconds retry;
  } cases[] = {
      {":irc.test NOTICE alice :You are banned from this server: Closing Link: 3days", true, 72h},
      {":irc.test NOTICE alice :\x02G-lined\x02 (7 days)", true, 0h},
      {"ERROR :Closing Link: alice[11.0.0.2] (G-lined: [spam] 12hours)", true, 12h},
      {":irc.test 465 alice :You are banned (g:line) for 1day", true, 24h},
      {"NOTICE * :*** g-lined for 0days", true, 0h},
      // A user can write anything: never a ban, in a channel or to us.
      {":mallory!m@h PRIVMSG #chan :you got G-lined (1 day) lol", false, 0h},
      {":mallory!m@h NOTICE alice :banned, closing link", false, 0h},
      {":irc.test PRIVMSG alice :g:line", false, 0h},
      {":irc.test NOTICE alice :you are banned", false, 0h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto g = parseIRCGLine(c.line);
    ASSERT_EQ(g.has_value(), c.gline);
    if (g) {
      EXPECT_EQ(g->RetryAfter, c.retry);
    }
  }
  auto g = parseIRCGLine(":irc.test NOTICE alice :\x02You are BANNED\x02: Closing Link: 3days ");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Message, ":irc.test NOTICE alice :You are BANNED: Closing Link: 3days");
}

TEST(XDCCSession, GLineDuringRegistrationAndOfferWait) {
  {
    Session s;
    s.start();
    ASSERT_TRUE(s.peer.expectSent("NICK alice"));
    s.peer.feed(":irc.test NOTICE * :*** You are banned from this server: Closing Link: 2days");
    auto out = s.finish();
    ASSERT_TRUE(out.error);
    const auto* g = as<IRCGLineError>(*out.error);
    ASSERT_NE(g, nullptr) << errText(out);
    EXPECT_EQ(g->RetryAfter, 48h);
  }
  Session s;
  s.toRequest();
  s.peer.feed("ERROR :Closing Link: alice (G-lined)");
  auto out = s.finish();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrIRCGLine)) << errText(out);
}

TEST(XDCCSession, IdentifyPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    bool ok;
  } cases[] = {
      {"prompt then accepted",
       {":NickServ!svc@services NOTICE alice :This nickname is registered. Please identify.",
        ":NickServ!svc@services NOTICE alice :Password accepted - you are now recognized."},
       true},
      {"mode from the server", {":irc.test MODE alice :+ir"}, true},
      {"mode from NickServ", {":NickServ!svc@services MODE alice +r"}, true},
      // Failure before prompt: the text contains "identify".
      {"identify failed", {":NickServ!svc@services NOTICE alice :Identify failed: bad password"}, false},
      {"password incorrect", {":NickServ!svc@services NOTICE alice :Password incorrect."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.options.NickServEnabled = true;
    s.options.NickServPassword = "ns-pass";
    s.start();
    ASSERT_TRUE(s.peer.expectSent("NICK alice"));
    ASSERT_TRUE(s.peer.nextSent());
    s.peer.feed(":irc.test 001 alice :Welcome");
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG NickServ :IDENTIFY ns-pass"));
    // Nobody but NickServ and the server can end the handshake.
    s.peer.feed(":mallory!m@h PRIVMSG #chan :+r");
    s.peer.feed(":mallory!m@h NOTICE alice :Password accepted");
    s.peer.feed(":mallory!m@h MODE alice +r");
    s.peer.feed("PING :keep");
    ASSERT_TRUE(s.peer.expectSent("PONG :keep"));
    for (const auto& r : c.replies) s.peer.feed(r);
    if (c.ok) {
      EXPECT_TRUE(s.peer.expectSent("JOIN #chan"));
      s.ctx.second.cancel();
      s.finish();
    } else {
      auto out = s.finish();
      EXPECT_EQ(errText(out), "nickserv identify failed: " + c.replies.back());
      EXPECT_TRUE(out.error && is(*out.error, ErrNickServIdentifyFailed));
    }
  }
}

TEST(XDCCSession, NoIdentifyWithSASLOrABlankPasswordAndCustomCommandsGoOutAfterTwoSeconds) {
  for (bool sasl : {true, false}) {
    Session s;
    s.options.NickServEnabled = true;
    s.options.NickServPassword = sasl ? "pw" : "  ";
    s.options.SASLEnabled = sasl;
    s.start();
    if (sasl) {
      ASSERT_TRUE(s.peer.expectSent("CAP REQ :sasl"));
    }
    ASSERT_TRUE(s.peer.expectSent("NICK alice"));
    ASSERT_TRUE(s.peer.nextSent());
    if (sasl) s.peer.feed(":irc.test 903 alice :ok");
    if (sasl) {
      ASSERT_TRUE(s.peer.expectSent("CAP END"));
    }
    s.peer.feed(":irc.test 001 alice :Welcome");
    EXPECT_TRUE(s.peer.expectSent("JOIN #chan"));
    s.ctx.second.cancel();
    s.finish();
  }
  Session s;
  s.options.NickServEnabled = true;
  s.options.NickServPassword = "pw";
  s.options.NickServCommand = " LOGIN ";
  s.start();
  ASSERT_TRUE(s.peer.expectSent("NICK alice"));
  ASSERT_TRUE(s.peer.nextSent());
  s.peer.feed(":irc.test 001 alice :Welcome");
  auto welcomed = Clock::now();
  ASSERT_TRUE(s.peer.expectSent("PRIVMSG NickServ :LOGIN pw"));
  EXPECT_GE(Clock::now() - welcomed, 1900ms);
  EXPECT_TRUE(s.peer.expectSent("JOIN #chan"));  // without an answer from NickServ
  s.ctx.second.cancel();
  s.finish();
}

// A NickServ password that services would read as two words ("alpha beta": account alpha, password beta)
// is never sent, on every path that would send it: the identification after registration, a custom command,
// and the identification a bot demands during the offer wait. The session ends with its own error at once,
// and no line sent, log line or error holds a piece of the password.
TEST(XDCCSession, APasswordNickServCannotReadWholeIsNeverSent) {
  testing::ScopedEnv debug("QUILLMOSS_IRC_DEBUG", "1");
  enum class Path { AfterRegistration, CustomCommand, BotDemand };
  for (Path path : {Path::AfterRegistration, Path::CustomCommand, Path::BotDemand}) {
    SCOPED_TRACE(static_cast<int>(path));
    LogCapture log;
    Session s;
    s.options.NickServPassword = "alpha beta";
    s.options.NickServEnabled = path != Path::BotDemand;
    if (path == Path::CustomCommand) s.options.NickServCommand = "LOGIN";
    Clock::time_point started;
    if (path == Path::BotDemand) {
      s.toRequest();
      started = Clock::now();
      s.peer.feed(":xbot!b@h NOTICE alice :You must be identified to request packs");
    } else {
      s.start();
      ASSERT_TRUE(s.peer.expectSent("NICK alice"));
      ASSERT_TRUE(s.peer.nextSent());
      started = Clock::now();
      s.peer.feed(":irc.test 001 alice :Welcome");
    }
    ASSERT_TRUE(s.endsWithin(5s)) << "the session waited for a verdict on a password it cannot send";
    EXPECT_LT(Clock::now() - started, 1900ms) << "not even a custom command's wait";
    auto out = s.finish();
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(is(*out.error, ErrNickServPasswordUnusable)) << errText(out);
    EXPECT_TRUE(
        errText(out).starts_with("irc_nickserv_password_unusable: the saved NickServ password contains "
                                 "a blank"))
        << errText(out);
    EXPECT_EQ(log.text().find("nickserv identify"), std::string::npos) << "no identification is attempted";
    std::string sent;
    while (auto line = s.peer.nextSent(200ms)) sent += *line + "\n";
    for (const std::string& text : {sent, log.text(), errText(out)}) {
      EXPECT_EQ(text.find("IDENTIFY"), std::string::npos) << text;
      EXPECT_EQ(text.find("LOGIN"), std::string::npos) << text;
      EXPECT_EQ(text.find("alpha"), std::string::npos) << text;
      EXPECT_EQ(text.find("beta"), std::string::npos) << text;
    }
  }
}

TEST(XDCCSession, ChannelsAreJoinedOneAfterTheOtherAndOnce) {
  Session s;
  s.options.Channels = {"#a", "#B", "#chan"};
  s.options.Channel = "#Chan";
  s.start();
  ASSERT_TRUE(s.peer.expectSent("NICK alice"));
  ASSERT_TRUE(s.peer.nextSent());
  s.peer.feed(":irc.test 001 alice :Welcome");
  ASSERT_TRUE(s.peer.expectSent("JOIN #a"));
  s.expectQuiet();                                              // #B waits for #a
  s.peer.feed(":bob!b@h JOIN #a");                              // another user's join does not count
  s.peer.feed(":irc.test 366 alice #ab :End of /NAMES list.");  // nor another channel's names
  s.expectQuiet();
  s.peer.feed(":irc.test 366 alice #A :End of /NAMES list.");
  ASSERT_TRUE(s.peer.expectSent("JOIN #B"));
  s.peer.feed(":alice!q@h JOIN :#b");
  ASSERT_TRUE(s.peer.expectSent("JOIN #chan"));
  s.peer.feed(":alice!q@h JOIN #chan");
  ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));  // #Chan was not joined a second time
  s.ctx.second.cancel();
  s.finish();
}

TEST(XDCCSession, RefusalsWhileJoining) {
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {":irc.test 474 alice #chan :Cannot join channel (+b)",
       "irc_join_rejected: :irc.test 474 alice #chan :Cannot join channel (+b)"},
      {":irc.test 477 alice #chan :You need to be identified to a registered account to join this channel",
       "irc_registered_nick_required: :irc.test 477 alice #chan :You need to be identified to a registered "
       "account to join this channel; channel=#chan"},
      {":irc.test 477 alice #chan :Cannot join channel (+M)",
       "irc_join_rejected: :irc.test 477 alice #chan :Cannot join channel (+M)"},
      {":irc.test 403 alice #other :No such channel",
       "irc_join_rejected: :irc.test 403 alice #other :No such channel"},
      {"ERROR :Closing Link: alice (Quit)",
       "irc_error_during_channel_join: ERROR :Closing Link: alice (Quit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Session s;
    s.start();
    ASSERT_TRUE(s.peer.expectSent("NICK alice"));
    ASSERT_TRUE(s.peer.nextSent());
    s.peer.feed(":irc.test 001 alice :Welcome");
    ASSERT_TRUE(s.peer.expectSent("JOIN #chan"));
    // Users cannot refuse a join for the server.
    s.peer.feed(":mallory!m@h PRIVMSG #chan :474 477 you need to be identified");
    s.peer.feed(c.line);
    auto out = s.finish();
    EXPECT_EQ(errText(out), c.error);
    if (contains(c.error, "registered_nick")) {
      EXPECT_TRUE(is(*out.error, ErrRegisteredNickRequired));
    }
  }
}

TEST(XDCCSession, OfferHandedOverAfterUsersAndStrangersAreIgnored) {
  LogCapture log;
  Session s;
  s.toRequest();
  // None of this may fail, delay or ban the job.
  s.peer.feed(":mallory!m@h PRIVMSG #chan :You must be in the channel for at least 1 sec");
  s.peer.feed(":mallory!m@h PRIVMSG #chan :you must be identified to request packs");
  s.peer.feed(":mallory!m@h NOTICE alice :You need to be identified");
  s.peer.feed(":mallory!m@h PRIVMSG #chan :G-lined (1 day), banned, closing link");
  // Offers from another nick, to a channel, or unreadable are ignored.
  s.peer.feed(
      ":mallory!m@h PRIVMSG alice :\x01"
      "DCC SEND evil.exe 184549377 5000 10\x01");
  s.peer.feed(
      ":xbot!bot@h PRIVMSG #chan :\x01"
      "DCC SEND movie.mkv 184549377 5000 10\x01");
  s.peer.feed(
      ":xbot!bot@h PRIVMSG alice :\x01"
      "DCC SEND\x01");
  s.peer.feed(":xbot!bot@h NOTICE alice :** Sending you pack #5 (\"movie.mkv\")");
  s.peer.feed(kOffer);
  auto out = s.finish();
  ASSERT_TRUE(out.result) << errText(out);
  ASSERT_TRUE(s.handed);
  EXPECT_EQ(s.handed->Port, 5000);
  ASSERT_TRUE(out.progress);
  EXPECT_EQ(out.progress->Expected.load(), 1234);
  EXPECT_EQ(out.result->Bytes, 1234);
  s.expectQuiet();
  EXPECT_TRUE(contains(log.text(), "XDCC request accepted: bot=xbot")) << log.text();
}

TEST(XDCCSession, NegativeOfferedSizeIsUnknownToTheCounter) {
  Session s;
  s.toRequest();
  s.peer.feed(
      ":xbot!bot@11.0.0.1 PRIVMSG alice :\x01"
      "DCC SEND movie.mkv 184549377 5000 -5\x01");
  auto out = s.finish();
  ASSERT_TRUE(s.handed);
  EXPECT_EQ(s.handed->Size, -5);  // handed over as offered
  ASSERT_TRUE(out.progress);
  EXPECT_EQ(out.progress->Expected.load(), 0);
}

// The bot left our resume request unanswered, or answered it for another position, and may still hold its
// offer, which was not read: the numeric request is withdrawn, so that the next attempt's request is not
// refused as one already made.
TEST(XDCCSession, UnansweredResumeWithdrawsTheRequest) {
  for (const Sentinel* unread :
       {&ErrDCCResumeNotAcknowledged, &ErrDCCResumeAcceptMismatch, &ErrDCCResumeInDoubtUnsized}) {
    SCOPED_TRACE(unread->text);
    Session s;
    s.receiveError = Error(*unread);
    s.toRequest();
    s.peer.feed(kOffer);
    EXPECT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC CANCEL"));
    auto out = s.finish();
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(is(*out.error, *unread)) << errText(out);
  }
}

// An offer of another file does not end the wait: it is reported only when the wait ends without ours,
// after the withdrawal of a numeric request, and without a progress.
TEST(XDCCSession, NameMismatchIsReportedWhenNoMatchingOfferCame) {
  for (bool command : {false, true}) {
    SCOPED_TRACE(command);
    Session s;
    s.options.OfferTimeout = 1s;
    if (command) useCommandMethod(s.options);
    s.start();
    s.welcome();
    ASSERT_TRUE(s.peer.expectSent(command ? "PRIVMSG #chan :!xbot movie.mkv" : "PRIVMSG xbot :XDCC SEND 5"));
    // Only letter case differs: a command job compares byte for byte; a numeric job calls this a match.
    s.peer.feed(
        ":xbot!bot@h PRIVMSG alice :\x01"
        "DCC SEND Movie.MKV 184549377 5000 10\x01");
    if (!command) {
      EXPECT_TRUE(s.finish().result);
      continue;
    }
    auto out = s.finish();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(OfferedFilename(*out.error), "Movie.MKV");
    EXPECT_EQ(out.progress, nullptr);
    s.expectQuiet();
  }
  Session s;
  s.options.OfferTimeout = 1s;
  s.toRequest();
  const auto requested = Clock::now();
  s.peer.feed(
      ":xbot!bot@h PRIVMSG alice :\x01"
      "DCC SEND other.file.zip 184549377 5000 10\x01");
  EXPECT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC CANCEL"));
  auto out = s.finish();
  EXPECT_GE(Clock::now() - requested, 900ms);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrXDCCFilenameMismatch)) << errText(out);
  EXPECT_EQ(OfferedFilename(*out.error), "other.file.zip");
  EXPECT_EQ(out.progress, nullptr);
}

// The bot's queued offer for a request of a session that died reaches this one first: ours still counts.
TEST(XDCCSession, StaleOfferForAnotherFileIsSetAsideForOurOwn) {
  LogCapture log;
  Session s;
  s.toRequest();
  s.peer.feed(
      ":xbot!bot@11.0.0.1 PRIVMSG alice :\x01"
      "DCC SEND other.file.zip 184549377 4000 99\x01");
  s.peer.feed(":xbot!bot@h NOTICE alice :** Sending you pack #5 (\"movie.mkv\")");
  s.peer.feed(kOffer);
  auto out = s.finish();
  ASSERT_TRUE(out.result) << errText(out);
  ASSERT_TRUE(s.handed);
  EXPECT_EQ(s.handed->Filename, "movie.mkv");
  EXPECT_EQ(s.handed->Port, 5000);
  s.expectQuiet();  // nothing withdrawn: that would cancel our own request too
  EXPECT_TRUE(contains(log.text(), "offered=\"other.file.zip\"")) << log.text();
}

TEST(XDCCSession, TimeOutWithdrawsOnlyANumericRequest) {
  for (bool command : {false, true}) {
    SCOPED_TRACE(command);
    Session s;
    s.options.OfferTimeout = 1s;
    if (command) useCommandMethod(s.options);
    s.start();
    s.welcome();
    ASSERT_TRUE(s.peer.nextSent());  // the request
    auto sent = Clock::now();
    if (!command) {
      EXPECT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC CANCEL"));
    }
    auto out = s.finish();
    EXPECT_GE(Clock::now() - sent, 900ms);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(is(*out.error, ErrDCCOfferTimeout)) << errText(out);
    s.expectQuiet();
  }
}

// A server that stops reading while we wait for the offer, its receive buffer full: the PONG that can no
// longer be written gives up at the offer deadline, which ends the wait as it would have without the PINGs.
TEST(XDCCSession, ServerThatStopsReadingCannotHoldTheOfferWait) {
  Session s;
  s.options.OfferTimeout = 2s;
  s.peer.shrinkReceiveBuffer(4096);
  s.toRequest();
  const auto requested = Clock::now();
  s.peer.stopReading();
  ASSERT_TRUE(s.pingUntilStuck()) << "the client kept reading";
  if (!s.endsWithin(8s)) {
    s.ctx.second.cancel();  // the closer frees the blocked write, so the test can end
    FAIL() << "the offer wait did not end at its deadline";
  }
  auto out = s.finish();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrDCCOfferTimeout)) << errText(out);
  EXPECT_LT(Clock::now() - requested, 2s + 3s);
}

// A PONG that cannot be written well before the offer deadline ends the wait at once, naming the phase: the
// server will never hear the bot's offer answered either.
TEST(XDCCSession, FailedWriteInTheOfferWaitEndsItAtOnce) {
  Session s;
  s.options.OfferTimeout = 60s;
  s.peer.shrinkReceiveBuffer(4096);
  s.toRequest();
  s.peer.stopReading();
  ASSERT_TRUE(s.pingUntilStuck()) << "the client kept reading";
  const auto stuck = Clock::now();
  // The write gives up after kIRCWriteTimeout; waiting on towards the offer deadline is the fault.
  if (!s.endsWithin(kIRCWriteTimeout + 15s)) {
    s.ctx.second.cancel();
    FAIL() << "the offer wait went on after its PONG failed";
  }
  auto out = s.finish();
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(is(*out.error, ErrDCCOfferTimeout));
  EXPECT_EQ(errText(out), "irc_waiting_for_offer_failed: write PONG: i/o timeout");
  EXPECT_LT(Clock::now() - stuck, 30s);
}

// A bot that still holds a request of a session of ours that died answers "already requested" and sends
// nothing: the request is withdrawn and sent again, a bounded number of times, and a wait that still ends
// without an offer is a retryable failure, not the offer time-out.
TEST(XDCCSession, AlreadyRequestedIsWithdrawnAndAskedAgain) {
  {
    Session s;
    s.toRequest();
    s.peer.feed(":mallory!m@h NOTICE alice :You already requested that pack");  // not the bot
    s.peer.feed(":xbot!bot@h NOTICE alice :** You already requested that pack");
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC CANCEL"));
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
    s.peer.feed(kOffer);
    auto out = s.finish();
    ASSERT_TRUE(out.result) << errText(out);
  }
  {
    // A bot that takes no withdrawal: after the two rounds the request is made again now and then within
    // the wait (a quarter of it apart), without a withdrawal, until the bot has let go of the old one.
    Session s;
    s.options.OfferTimeout = 8s;
    s.toRequest();
    for (int round = 0; round < 2; ++round) {
      s.peer.feed(":xbot!bot@h NOTICE alice :** You already requested that pack");
      ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC CANCEL"));
      ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
    }
    s.peer.feed(":xbot!bot@h NOTICE alice :** You already requested that pack");
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
    s.peer.feed(kOffer);
    auto out = s.finish();
    ASSERT_TRUE(out.result) << errText(out);
  }
  Session s;
  s.options.OfferTimeout = 1s;
  s.toRequest();
  for (const char* notice : {"You already requested that pack", "** DCC pending, try again later"}) {
    s.peer.feed(fmt::format(":xbot!bot@h PRIVMSG alice :{}", notice));
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC CANCEL"));
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
  }
  s.peer.feed(":xbot!bot@h NOTICE alice :You already requested that pack");
  // No third round: only the withdrawal at the time-out.
  EXPECT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC CANCEL"));
  auto out = s.finish();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrXDCCRequestPending)) << errText(out);
  EXPECT_FALSE(is(*out.error, ErrDCCOfferTimeout));
  s.expectQuiet();
}

TEST(XDCCSession, QueueNoticeMovesTheDeadline) {
  Session s;
  s.options.OfferTimeout = 1s;
  s.toRequest();
  s.peer.feed(":xbot!bot@h NOTICE alice :You are QUEUED for pack #5 in position 2");
  std::this_thread::sleep_for(2500ms);  // past the base time-out, well before 7.5 s
  s.peer.feed(kOffer);
  auto out = s.finish();
  EXPECT_TRUE(out.result) << errText(out);
}

TEST(IRCOfferWait, NoticesMoveTheDeadline) {
  XDCCOptions o;
  o.Bot = "xbot";
  o.Package = 5;
  auto t0 = Clock::now();
  auto bot = [](std::string_view text) { return fmt::format(":XBot!b@h NOTICE alice :{}", text); };
  {
    IRCOfferWait w(0s, t0);  // the default base, 120 s
    EXPECT_EQ(w.deadline() - t0, 120s);
    EXPECT_EQ(w.observe(bot("You are queued   in position 3"), "alice", o), "queued");
    EXPECT_EQ(w.deadline() - t0, 900s);
    EXPECT_EQ(w.observe(bot("You are in queue"), "alice", o), "");
    EXPECT_EQ(w.observe(bot("** Sending you pack #5"), "alice", o), "");
    EXPECT_EQ(w.state(), "queued");
  }
  {
    IRCOfferWait w(0s, t0);
    EXPECT_EQ(w.observe(bot("** sending  YOU pack #6"), "alice", o), "");
    EXPECT_EQ(w.observe(":xbot!b@h PRIVMSG #chan :** Sending you pack #5", "alice", o), "");
    EXPECT_EQ(w.observe(bot("\x02** Sending  You PACK #5\x02 (\"movie.mkv\")"), "alice", o), "accepted");
    EXPECT_EQ(w.deadline() - t0, 180s);
  }
  o.DownloadMethod = "irc_command";
  o.Filename = "movie.mkv";
  {
    IRCOfferWait w(0s, t0);
    EXPECT_EQ(w.observe(bot("Sending you pack #3"), "alice", o), "");
    EXPECT_EQ(w.observe(bot("Sending you movie.mkv now"), "alice", o), "accepted");
  }
  IRCOfferWait huge(std::chrono::nanoseconds::max(), t0);
  EXPECT_EQ(huge.observe(bot("all slots are full"), "alice", o), "queued");
  EXPECT_GE(huge.deadline(), t0);
}

TEST(XDCCSession, BotDemandsIdentificationBoundedRetries) {
  // With a stored password (NickServ switched off) and SASL off: IDENTIFY, then the request again.
  Session s;
  s.options.NickServPassword = "pw";
  s.toRequest();
  s.peer.feed(":xbot!b@h NOTICE alice :You must be identified to request packs");
  ASSERT_TRUE(s.peer.expectSent("PRIVMSG NickServ :IDENTIFY pw"));
  s.peer.feed(":NickServ!s@services NOTICE alice :Password accepted - you are now recognized.");
  ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
  for (int i = 0; i < 2; ++i) {
    s.peer.feed(":irc.test 477 alice xbot :You need to be identified");
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG NickServ :IDENTIFY pw"));
    s.peer.feed(":irc.test MODE alice +r");
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
  }
  // The fourth demand is one too many.
  s.peer.feed(":xbot!b@h NOTICE alice :You must be identified to request packs");
  auto out = s.finish();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrRegisteredNickRequired));
  EXPECT_EQ(errText(out),
            "irc_registered_nick_required: :xbot!b@h NOTICE alice :You must be identified to request packs");

  Session without;
  without.toRequest();
  without.peer.feed(":xbot!b@h NOTICE alice :You must be identified to request packs");
  out = without.finish();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrRegisteredNickRequired));
  without.expectQuiet();
}

TEST(XDCCSession, ChannelTimeWaitKeepsReadingAndResendsWithAFreshWait) {
  LogCapture log;
  Session s;
  s.options.OfferTimeout = 1s;
  s.toRequest();
  auto demanded = Clock::now();
  s.peer.feed(":xbot!b@h NOTICE alice :You must be in the channel for at least 3 seconds to request");
  s.peer.feed("PING :during-wait");
  EXPECT_TRUE(s.peer.expectSent("PONG :during-wait"));  // answered while waiting
  std::this_thread::sleep_for(1500ms);
  // An acceptance notice long after the first request's start must not end the wait in the past.
  s.peer.feed(":xbot!b@h NOTICE alice :** Sending you pack #5");
  ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
  EXPECT_GE(Clock::now() - demanded, 2900ms);
  std::this_thread::sleep_for(500ms);
  s.peer.feed(kOffer);
  auto out = s.finish();
  EXPECT_TRUE(out.result) << errText(out);

  // Capped at 15 minutes, however long the bot asks for; a G-line still ends the wait.
  Session capped;
  capped.toRequest();
  capped.peer.feed(":xbot!b@h PRIVMSG alice :you must be in the channel for at least 99999999999999 minutes");
  capped.peer.feed(":irc.test NOTICE alice :G-lined");
  out = capped.finish();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrIRCGLine));
  EXPECT_TRUE(contains(log.text(), "requesting again in 15m0s")) << log.text();
}

TEST(XDCCSession, ChannelTimeDemandsAreCounted) {
  LogCapture log;
  Session s;
  s.toRequest();
  for (int i = 0; i < 3; ++i) {
    s.peer.feed(":xbot!b@h NOTICE alice :You must be in the channel for at least 0 seconds");
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
  }
  s.peer.feed(":xbot!b@h NOTICE alice :You must be in the channel for at least 0 seconds");
  s.expectQuiet();  // no fourth request
  EXPECT_TRUE(contains(log.text(), "not waiting a further time"));
  s.ctx.second.cancel();
  s.finish();
}

TEST(XDCCSession, RefusedOffers) {
  {
    // A reverse offer while reverse DCC is off: no XDCC CANCEL.
    Session s;
    s.toRequest();
    s.peer.feed(
        ":xbot!b@h PRIVMSG alice :\x01"
        "DCC SEND movie.mkv 184549377 0 1234 77\x01");
    auto out = s.finish();
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(errText(out).starts_with("reverse_dcc_disabled")) << errText(out);
    EXPECT_TRUE(is(*out.error, ErrReverseDCCDisabled));
    s.expectQuiet();
  }
  // The destination check refuses: the request is withdrawn.
  FakeIrcPeer peer;
  testing::TempDir dir;
  XDCCOptions o = baseOptions(peer.port());
  DCCReceiver refusing{
      .validateDestination = [](const DCCOffer&) -> qm::Status { return fail(ErrDCCPrivateAddressRejected); },
      .download = {}};
  DownloadOutcome out;
  std::jthread t(
      [&] { out = DownloadXDCCToFile(Context::background(), dir.path() + "/f", 0, nullptr, o, refusing); });
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.expectSent("NICK alice"));
  ASSERT_TRUE(peer.nextSent());
  peer.feed(":irc.test 001 alice :hi");
  ASSERT_TRUE(peer.expectSent("JOIN #chan"));
  peer.feed(":irc.test 366 alice #chan :End");
  ASSERT_TRUE(peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
  peer.feed(kOffer);
  EXPECT_TRUE(peer.expectSent("PRIVMSG xbot :XDCC CANCEL"));
  t.join();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrDCCPrivateAddressRejected));
}

// Only NickServ is services. A user who holds a nick like "atheme", "service" or "services" can neither
// demand identification in the offer wait (which would fail the job for good) nor answer our IDENTIFY.
TEST(XDCCSession, OnlyNickServSpeaksForServices) {
  struct Case {
    const char* sender;
    bool services;
  } cases[] = {
      {"NickServ!s@services", true}, {"nickserv!s@services", true}, {"atheme!a@h", false},
      {"service!s@h", false},        {"Services!s@h", false},       {"mallory!m@h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    Session s;
    s.toRequest();
    s.peer.feed(
        fmt::format(":{} NOTICE alice :You need to be identified to a registered nick first", c.sender));
    if (!c.services) s.peer.feed(kOffer);
    auto out = s.finish();
    if (c.services) {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(is(*out.error, ErrRegisteredNickRequired)) << errText(out);
    } else {
      EXPECT_TRUE(out.result) << errText(out);
    }
  }

  Session s;
  s.options.NickServEnabled = true;
  s.options.NickServPassword = "ns-pass";
  s.start();
  ASSERT_TRUE(s.peer.expectSent("NICK alice"));
  ASSERT_TRUE(s.peer.nextSent());
  s.peer.feed(":irc.test 001 alice :Welcome");
  ASSERT_TRUE(s.peer.expectSent("PRIVMSG NickServ :IDENTIFY ns-pass"));
  for (const char* nick : {"atheme", "service", "Services"}) {
    s.peer.feed(fmt::format(":{}!u@h NOTICE alice :Password incorrect.", nick));
    s.peer.feed(fmt::format(":{}!u@h NOTICE alice :Password accepted", nick));
  }
  s.expectQuiet();  // still waiting for NickServ's verdict
  s.peer.feed(":NickServ!s@services NOTICE alice :Password accepted - you are now recognized.");
  EXPECT_TRUE(s.peer.expectSent("JOIN #chan"));
  s.ctx.second.cancel();
  s.finish();
}

// Services rename a nick left unidentified, and a server may change ours: the session follows a NICK line
// whose source is its nick, so the join, NickServ's verdict and the bot's offer to the new nick count. The
// nick stored for the network stays the one the server welcomed.
TEST(XDCCSession, FollowsTheNickTheServerGivesUs) {
  {
    Session s;
    s.options.Channels = {"#pre", "#chan"};
    s.start();
    ASSERT_TRUE(s.peer.expectSent("NICK alice"));
    ASSERT_TRUE(s.peer.nextSent());
    s.peer.feed(":irc.test 001 alice :Welcome");
    ASSERT_TRUE(s.peer.expectSent("JOIN #pre"));
    s.peer.feed(":alice!quill@h NICK :Guest31337");
    s.peer.feed(":alice!quill@h JOIN #pre");  // the old nick is nobody now
    s.expectQuiet();
    s.peer.feed(":Guest31337!quill@h JOIN #pre");
    ASSERT_TRUE(s.peer.expectSent("JOIN #chan"));
    s.peer.feed(":guest31337!quill@h JOIN #chan");
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG xbot :XDCC SEND 5"));
    s.peer.feed(":bob!b@h NICK alice");  // another user taking the old nick is not us
    s.peer.feed(kOffer);                 // to alice: not ours any more
    s.peer.feed(":Guest31337 NICK Guest4");
    s.peer.feed(
        ":xbot!bot@11.0.0.1 PRIVMSG Guest4 :\x01"
        "DCC SEND movie.mkv 184549377 5001 1234\x01");
    auto out = s.finish();
    ASSERT_TRUE(out.result) << errText(out);
    ASSERT_TRUE(s.handed);
    EXPECT_EQ(s.handed->Port, 5001);
    EXPECT_EQ(s.handedNick, "Guest4");
    EXPECT_EQ(s.selectedNicks, std::vector<std::string>{"alice"});
  }
  // Renamed while identifying: NickServ's verdict goes to the new nick.
  Session s;
  s.options.NickServEnabled = true;
  s.options.NickServPassword = "ns-pass";
  s.start();
  ASSERT_TRUE(s.peer.expectSent("NICK alice"));
  ASSERT_TRUE(s.peer.nextSent());
  s.peer.feed(":irc.test 001 alice :Welcome");
  ASSERT_TRUE(s.peer.expectSent("PRIVMSG NickServ :IDENTIFY ns-pass"));
  s.peer.feed(":alice!quill@h NICK :Guest7");
  s.peer.feed(":irc.test MODE Guest7 :+r");
  EXPECT_TRUE(s.peer.expectSent("JOIN #chan"));
  s.ctx.second.cancel();
  s.finish();
}

// What the network echoes of our secrets leaves the session redacted: the NickServ password in a refusal,
// the SASL password and the AUTHENTICATE blob in a notice and a closing ERROR, a password in a G-line. The
// log, the debug trace and the error (the job's report and state are made from it) are all checked.
TEST(XDCCSession, EchoedSecretsLeaveTheSessionRedacted) {
  testing::ScopedEnv debug("QUILLMOSS_IRC_DEBUG", "1");
  auto expectClean = [](const LogCapture& log, const DownloadOutcome& out,
                        std::initializer_list<std::string> secrets) {
    ASSERT_TRUE(out.error);
    const std::string logText = toLower(log.text());
    const std::string err = toLower(out.error->text());
    for (const auto& secret : secrets) {
      for (const std::string& form : {secret, quote(secret).substr(1, quote(secret).size() - 2)}) {
        EXPECT_EQ(logText.find(toLower(form)), std::string::npos) << form << "\n" << log.text();
        EXPECT_EQ(err.find(toLower(form)), std::string::npos) << form << "\n" << out.error->text();
      }
    }
    EXPECT_TRUE(contains(log.text(), "[redacted]")) << log.text();
  };

  {
    SCOPED_TRACE("NickServ refusal");
    LogCapture log;
    Session s;
    s.options.NickServEnabled = true;
    s.options.NickServPassword = "Ns-S3cret!x";
    s.start();
    ASSERT_TRUE(s.peer.expectSent("NICK alice"));
    ASSERT_TRUE(s.peer.nextSent());
    s.peer.feed(":irc.test 001 alice :Welcome");
    ASSERT_TRUE(s.peer.expectSent("PRIVMSG NickServ :IDENTIFY Ns-S3cret!x"));
    s.peer.feed(
        ":NickServ!s@services NOTICE alice :You sent IDENTIFY \x02Ns-S3\x02"
        "cret!x; please identify");
    s.peer.feed(":NickServ!s@services NOTICE alice :Password incorrect (you sent: IDENTIFY Ns-S3cret!x)");
    auto out = s.finish();
    EXPECT_EQ(errText(out),
              "nickserv identify failed: :NickServ!s@services NOTICE alice :Password incorrect (you sent: "
              "IDENTIFY [redacted])");
    expectClean(log, out, {"Ns-S3cret!x"});
  }
  {
    SCOPED_TRACE("SASL echo before the server closes");
    LogCapture log;
    Session s;
    s.options.SASLEnabled = true;
    s.options.SASLUsername = "acct";
    s.options.SASLPassword = "pa\"ss\\word";
    const std::string blob = base64Encode(std::string("\0acct\0pa\"ss\\word", 16));
    s.start();
    ASSERT_TRUE(s.peer.expectSent("CAP REQ :sasl"));
    ASSERT_TRUE(s.peer.nextSent());
    ASSERT_TRUE(s.peer.nextSent());
    s.peer.feed(":irc.test CAP alice ACK :sasl");
    ASSERT_TRUE(s.peer.expectSent("AUTHENTICATE PLAIN"));
    s.peer.feed("AUTHENTICATE +");
    ASSERT_TRUE(s.peer.expectSent("AUTHENTICATE " + blob));
    s.peer.feed(":irc.test NOTICE alice :*** Got AUTHENTICATE " + blob + " for acct / pa\"ss\\word");
    s.peer.feed("ERROR :Closing Link: bad AUTHENTICATE " + blob + " (pa\"ss\\word)");
    s.peer.closeConnection();
    auto out = s.finish();
    EXPECT_EQ(errText(out),
              "irc_connection_closed_during_handshake: last_message=\"ERROR :Closing Link: bad AUTHENTICATE "
              "[redacted] ([redacted])\": EOF");
    expectClean(log, out, {blob, "pa\"ss\\word"});
  }
  {
    SCOPED_TRACE("G-line");
    LogCapture log;
    Session s;
    s.options.NickServPassword = "stored-pw";  // stored for a bot's demand, never sent
    s.toRequest();
    s.peer.feed("ERROR :Closing Link: alice (G-lined: IDENTIFY stored-pw) 2days");
    auto out = s.finish();
    ASSERT_TRUE(out.error);
    const auto* g = as<IRCGLineError>(*out.error);
    ASSERT_NE(g, nullptr) << errText(out);
    EXPECT_EQ(g->Message, "ERROR :Closing Link: alice (G-lined: IDENTIFY [redacted]) 2days");
    EXPECT_EQ(g->RetryAfter, 48h);
    expectClean(log, out, {"stored-pw"});
  }
}

// A password that is one of our own words is cleared from what the network said, never from our codes,
// prefixes and numbers: the job's failure must be classified as we wrote it (a refused password FAILED, not
// RETRYABLE and retried with the same password; a short transfer with its byte counts).
TEST(XDCCSession, APasswordThatIsOneOfOurWordsLeavesOurErrorsIntact) {
  enum class Ending { NickServRefusal, SASLRefusal, JoinRefusal, ClosedInRegistration, Receive };
  struct Row {
    const char* password;
    Ending ending;
    std::string peerLine;          // the server's or NickServ's last word, holding the password
    std::optional<Error> receive;  // Receive: what the DCC receive ends with
    std::string want;
  } rows[] = {
      {"failed", Ending::NickServRefusal, ":NickServ!s@services NOTICE alice :Password incorrect: failed",
       std::nullopt,
       "nickserv identify failed: :NickServ!s@services NOTICE alice :Password incorrect: [redacted]"},
      {"identify", Ending::NickServRefusal,
       ":NickServ!s@services NOTICE alice :Password incorrect (IDENTIFY identify)", std::nullopt,
       "nickserv identify failed: :NickServ!s@services NOTICE alice :Password incorrect ([redacted] "
       "[redacted])"},
      {"sasl", Ending::SASLRefusal, ":irc.test 904 alice :SASL authentication failed", std::nullopt,
       "sasl_auth_failed"},
      {"failed", Ending::SASLRefusal, ":irc.test 904 alice :SASL authentication failed", std::nullopt,
       "sasl_auth_failed"},
      {"nick", Ending::JoinRefusal, ":irc.test 477 alice #chan :You need a registered nick to join",
       std::nullopt,
       "irc_registered_nick_required: :irc.test 477 alice #chan :You need a registered [redacted] to join; "
       "channel=#chan"},
      {"join", Ending::JoinRefusal, ":irc.test 474 alice #chan :Cannot join channel (+b)", std::nullopt,
       "irc_join_rejected: :irc.test 474 alice #chan :Cannot [redacted] channel (+b)"},
      {"closed", Ending::ClosedInRegistration, "ERROR :Closing Link: closed", std::nullopt,
       "irc_connection_closed_during_handshake: last_message=\"ERROR :Closing Link: [redacted]\": EOF"},
      {"incomplete", Ending::Receive, "",
       XDCCTransferIncompleteError{.Received = 1234, .Expected = 5000}.error(),
       "xdcc_transfer_incomplete: received=1234 expected=5000"},
      {"1234", Ending::Receive, "", XDCCTransferIncompleteError{.Received = 1234, .Expected = 5000}.error(),
       "xdcc_transfer_incomplete: received=1234 expected=5000"},
      {"announced", Ending::Receive, "", Error("dcc_received_more_than_announced"),
       "dcc_received_more_than_announced"},
      {"private", Ending::Receive, "", Error::wrap(Error(ErrDCCPrivateAddressRejected), "%w: 11.0.0.1"),
       "dcc_private_address_rejected: 11.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.password) + " -> " + row.want);
    Session s;
    s.receiveError = row.receive;
    s.options.NickServPassword = row.password;  // stored: the session clears it from the network's text
    if (row.ending == Ending::NickServRefusal) s.options.NickServEnabled = true;
    if (row.ending == Ending::SASLRefusal) {
      s.options.SASLEnabled = true;
      s.options.SASLPassword = row.password;
    }
    if (row.ending == Ending::Receive) {
      s.toRequest();
      s.peer.feed(kOffer);
    } else {
      s.start();
      if (row.ending == Ending::SASLRefusal) {
        ASSERT_TRUE(s.peer.expectSent("CAP REQ :sasl"));
      }
      ASSERT_TRUE(s.peer.expectSent("NICK alice"));
      if (row.ending == Ending::ClosedInRegistration) {
        s.peer.feed(row.peerLine);
        s.peer.closeConnection();
      } else if (row.ending == Ending::SASLRefusal) {
        s.peer.feed(row.peerLine);
      } else {
        ASSERT_TRUE(s.peer.expectSent("USER quill 0 * :Quill Moss"));
        s.peer.feed(":irc.test 001 alice :Welcome");
        ASSERT_TRUE(s.peer.expectSent(row.ending == Ending::NickServRefusal
                                          ? std::string("PRIVMSG NickServ :IDENTIFY ") + row.password
                                          : std::string("JOIN #chan")));
        s.peer.feed(row.peerLine);
      }
    }
    auto out = s.finish();
    EXPECT_EQ(errText(out), row.want);
    if (const auto* sent = row.receive ? as<XDCCTransferIncompleteError>(*row.receive) : nullptr) {
      const auto* got = as<XDCCTransferIncompleteError>(*out.error);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Received, sent->Received);
    }
  }
}

TEST(XDCCEntry, Normalisation) {
  XDCCOptions o;
  o.Host = " irc.example.org ";
  o.Port = 6667;
  o.Bot = " xbot ";
  o.Package = 3;
  o.Filename = " movie.mkv ";
  o.Channel = "releases";
  auto n = normalizeXDCCOptions(o);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->Nick, "guest");
  EXPECT_EQ(n->Username, "guest");
  EXPECT_EQ(n->Realname, "client");
  EXPECT_EQ(n->Host, "irc.example.org");
  EXPECT_EQ(n->Filename, "movie.mkv");
  EXPECT_EQ(n->Channel, "#releases");
  EXPECT_EQ(n->Channels, std::vector<std::string>{"#releases"});
  EXPECT_EQ(n->DownloadMethod, "xdcc_numeric");
  EXPECT_EQ(n->OfferTimeout, 120s);

  o.Channels = {"#Releases"};
  o.Channel = "#releases";
  EXPECT_EQ(normalizeXDCCOptions(o)->Channels, std::vector<std::string>{"#Releases"});

  struct Case {
    const char* name;
    std::function<void(XDCCOptions&)> change;
    const char* error;
  } cases[] = {
      {"pack 0", [](XDCCOptions& x) { x.Package = 0; }, "xdcc_missing_fields"},
      {"no address", [](XDCCOptions& x) { x.Host = " "; }, "xdcc_missing_fields"},
      {"no bot", [](XDCCOptions& x) { x.Bot = ""; }, "xdcc_missing_fields"},
      {"method", [](XDCCOptions& x) { x.DownloadMethod = "ftp"; }, "unsupported irc download_method"},
      // Blanks and commas would change what PRIVMSG and JOIN do.
      {"bot with a blank", [](XDCCOptions& x) { x.Bot = "xbot :XDCC SEND 9"; }, "xdcc_invalid_bot"},
      {"bot with a comma", [](XDCCOptions& x) { x.Bot = "xbot,NickServ"; }, "xdcc_invalid_bot"},
      {"channel with a comma", [](XDCCOptions& x) { x.Channel = "#a,#b"; }, "xdcc_invalid_channel"},
      {"channel with a blank", [](XDCCOptions& x) { x.Channels = {"#a 0"}; }, "xdcc_invalid_channel"},
      {"command source", [](XDCCOptions& x) { x.DownloadMethod = "irc_command"; },
       "invalid irc_command source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XDCCOptions x = o;
    c.change(x);
    auto r = normalizeXDCCOptions(x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(XDCCEntry, ReverseDCCEnvironmentOverride) {
  XDCCOptions o;
  o.Host = "irc";
  o.Port = 1;
  o.Bot = "xbot";
  o.Package = 1;
  o.Filename = "f";
  o.ReverseDCCEnabled = true;
  ::setenv("QUILLMOSS_DCC_REVERSE_ENABLED", " false ", 1);
  ::setenv("QUILLMOSS_DCC_PORT_MIN", "40000", 1);
  ::setenv("QUILLMOSS_DCC_PORT_MAX", "4x", 1);
  auto n = normalizeXDCCOptions(o);
  EXPECT_FALSE(n->ReverseDCCEnabled);
  EXPECT_EQ(n->ReverseDCCPortMin, 40000);
  EXPECT_EQ(n->ReverseDCCPortMax, 0);
  ::setenv("QUILLMOSS_DCC_REVERSE_ENABLED", "maybe", 1);
  EXPECT_TRUE(normalizeXDCCOptions(o)->ReverseDCCEnabled);
  ::unsetenv("QUILLMOSS_DCC_REVERSE_ENABLED");
  ::unsetenv("QUILLMOSS_DCC_PORT_MIN");
  ::unsetenv("QUILLMOSS_DCC_PORT_MAX");
}

}  // namespace
}  // namespace qm::download
