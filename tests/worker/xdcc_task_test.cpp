// The IRC path of the download task: the job's network is saved before the connection, the nick the server
// accepted is stored once, credentials never go over unverified TLS, and authentication failures name the
// network. The IRC server is the in-process fake peer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"
#include "download/instruction.h"
#include "support/fake_irc_peer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "worker/classify.h"
#include "worker/runner.h"
#include "worker/task.h"

namespace qm::worker {
namespace {

using namespace std::chrono_literals;
using qm::testing::FakeIrcPeer;

struct TaskRig {
  FakeIrcPeer peer;
  qm::testing::TempDir dir;
  config::Config cfg;
  std::mutex mu;
  Runner runner;
  std::atomic<int> persists{0};
  std::vector<config::IRCConfig> persisted;  // what each persist saw, under the lock
  api::LeasedJob job;
  download::ParsedInstruction inst;
  std::unique_ptr<TaskState> state;
  std::jthread task;

  TaskRig() {
    cfg.IRC.DefaultNick = "alice";
    runner.IRCConfig = &cfg;
    runner.ircMu = &mu;
    runner.PersistConfig = [this]() -> Status {
      persisted.push_back(cfg.IRC);
      ++persists;
      return ok();
    };
    job.job_id = "job-1";
    inst.Mode = "xdcc";
    download::IRCInstruction irc;
    irc.Host = "127.0.0.1";
    irc.Port = peer.port();
    irc.Channel = "#chan";
    irc.Bot = "xbot";
    irc.Package = 1;
    irc.Filename = "f.bin";
    irc.DownloadMethod = "xdcc_numeric";
    irc.PrerequisiteChannels = {"#pre", "#chan"};
    inst.IRC = irc;
  }
  ~TaskRig() {
    if (state) cancel();
  }
  std::pair<Context, Canceler> ctx = withCancel(Context::background());
  void cancel() { ctx.second.cancel(); }

  void start() {
    state = std::make_unique<TaskState>(ctx.first);
    state->progress.store(download::NewProgress(0));
    task = std::jthread([this] {
      TaskInput in{.job = &job,
                   .instruction = &inst,
                   .targetPath = dir.path() + "/dl/f.bin",
                   .journalDir = dir.path() + "/journal",
                   .fingerprint = "fp"};
      runner.runDownloadTask(*state, in);
    });
  }
  std::string finish() {
    task.join();
    return state->error ? state->error->text() : "";
  }
};

TEST(XDCCTask, NetworkSavedBeforeConnectingAndTheAcceptedNickStoredOnce) {
  TaskRig r;
  r.start();
  ASSERT_TRUE(r.peer.accept());
  {
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.persists.load(), 1);
    const auto& saved = r.persisted.front();
    ASSERT_EQ(saved.Networks.size(), 1u);
    EXPECT_EQ(saved.Networks[0].Host, "127.0.0.1");
    EXPECT_EQ(saved.Networks[0].Port, r.peer.port());
    EXPECT_EQ(saved.Networks[0].Channels, (std::vector<std::string>{"#chan", "#pre"}));
  }
  ASSERT_TRUE(r.peer.expectSent("NICK alice"));
  ASSERT_TRUE(r.peer.nextSent());
  r.peer.feed(":irc.test 433 * alice :in use");
  ASSERT_TRUE(r.peer.expectSent("NICK alice_"));
  r.peer.feed(":irc.test 001 alice_ :Welcome");
  ASSERT_TRUE(r.peer.expectSent("JOIN #pre"));
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.persists.load(), 2);
    EXPECT_EQ(r.cfg.IRC.Networks[0].Nick, "alice_");
  }
  r.cancel();
  EXPECT_FALSE(r.finish().empty());

  // The next job of the network starts with the stored nick; accepted again, it is not saved again.
  TaskRig again;
  again.cfg = r.cfg;
  again.cfg.IRC.Networks[0].Port = again.peer.port();
  again.cfg.IRC.Networks[0].Nick = "Alice_";
  again.start();
  ASSERT_TRUE(again.peer.accept());
  ASSERT_TRUE(again.peer.expectSent("NICK Alice_"));
  ASSERT_TRUE(again.peer.nextSent());
  again.peer.feed(":irc.test 001 Alice_ :Welcome");
  ASSERT_TRUE(again.peer.expectSent("JOIN #pre"));
  EXPECT_EQ(again.persists.load(), 0);
  again.cancel();
  again.finish();
}

TEST(XDCCTask, UnverifiedTLSRefusesStoredCredentialsBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<void(config::IRCNetwork&)> set;
  } cases[] = {
      {"nickserv password", [](config::IRCNetwork& n) { n.NickServ.Password = "pw"; }},
      {"nickserv switch", [](config::IRCNetwork& n) { n.NickServ.Enabled = true; }},
      {"sasl password", [](config::IRCNetwork& n) { n.SASL.Password = "pw"; }},
      {"sasl switch", [](config::IRCNetwork& n) { n.SASL.Enabled = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRig r;
    r.inst.IRC->TLS = true;
    r.inst.IRC->TLSVerification = "unverified";
    config::IRCNetwork net;
    net.Host = "127.0.0.1";
    net.Port = r.peer.port();
    c.set(net);
    r.cfg.IRC.Networks.push_back(net);
    r.start();
    EXPECT_EQ(r.finish(), "irc_tls_unverified_credentials_not_allowed");
    EXPECT_FALSE(r.peer.accept(200ms));
  }
  // Without credentials the job connects (and fails at the plain peer's missing TLS).
  TaskRig r;
  r.inst.IRC->TLS = true;
  r.inst.IRC->TLSVerification = "unverified";
  r.start();
  EXPECT_TRUE(r.peer.accept(5s));
  r.cancel();
  EXPECT_FALSE(r.finish().empty());
}

TEST(XDCCTask, PendingRegistrationAndAuthenticationFailuresNameTheNetwork) {
  {
    TaskRig r;
    config::IRCNetwork net;
    net.Host = "127.0.0.1";
    net.Port = r.peer.port();
    net.NickServ.RegistrationPending = true;
    r.cfg.IRC.Networks.push_back(net);
    r.start();
    EXPECT_EQ(r.finish(), "irc_registration_pending: complete NickServ registration in local WebUI");
  }
  TaskRig r;
  config::IRCNetwork net;
  net.Host = "127.0.0.1";
  net.Port = r.peer.port();
  net.SASL = {.Enabled = true, .Username = "acct", .Password = "pw"};
  r.cfg.IRC.Networks.push_back(net);
  r.start();
  ASSERT_TRUE(r.peer.accept());
  ASSERT_TRUE(r.peer.expectSent("CAP REQ :sasl"));
  r.peer.feed(":irc.test 904 alice :SASL authentication failed");
  EXPECT_EQ(r.finish(), "sasl_auth_failed; network=127.0.0.1");
}

// A stored NickServ password that NickServ would read as two words fails its network's job before any
// connection, FAILED with its own code (the same password would fail every attempt); with SASL on the
// network is not affected, and another network's job identifies with its own password.
TEST(XDCCTask, ANickServPasswordThatCannotBeSentFailsItsNetworkOnly) {
  qm::testing::LogCapture log;
  FakeIrcPeer good;
  auto add = [](TaskRig& r, const char* host, int port, const char* password) {
    config::IRCNetwork net;
    net.Host = host;
    net.Port = port;
    net.NickServ.Enabled = true;
    net.NickServ.Password = password;
    r.cfg.IRC.Networks.push_back(net);
  };
  {
    TaskRig r;
    add(r, "127.0.0.1", r.peer.port(), "alpha beta");
    add(r, "127.0.0.1", good.port(), "gamma-delta");
    r.start();
    const std::string state = r.finish();
    EXPECT_EQ(state,
              "irc_nickserv_password_unusable: the saved NickServ password contains a blank or other white "
              "space, which NickServ cannot receive as one password; enter it again in the IRC settings; "
              "network=127.0.0.1");
    EXPECT_FALSE(r.peer.accept(200ms)) << "nothing is sent to the network";
    Classification report =
        classifyFailure(*r.state->error, {"127.0.0.1", "#chan", "xbot", "f.bin"}, "", "dk");
    EXPECT_EQ(report.status, StatusFailed);
    EXPECT_EQ(report.code, "irc_nickserv_password_unusable");
    EXPECT_EQ(report.data.at("reason").get<std::string>(), "IRC_NICKSERV_PASSWORD_UNUSABLE");
    EXPECT_EQ(report.data.at("message").get<std::string>(), state);

    // The same configuration serves the other network (another port of the same host).
    TaskRig other;
    other.cfg = r.cfg;
    other.inst.IRC->Port = good.port();
    other.start();
    ASSERT_TRUE(good.accept());
    ASSERT_TRUE(good.expectSent("NICK alice"));
    ASSERT_TRUE(good.nextSent());
    good.feed(":irc.test 001 alice :Welcome");
    EXPECT_TRUE(good.expectSent("PRIVMSG NickServ :IDENTIFY gamma-delta"));
    other.cancel();
    other.finish();
  }
  // SASL PLAIN carries the blank; no IDENTIFY follows it.
  TaskRig r;
  add(r, "127.0.0.1", r.peer.port(), "alpha beta");
  r.cfg.IRC.Networks[0].SASL = {.Enabled = true, .Username = "acct", .Password = "alpha beta"};
  r.start();
  ASSERT_TRUE(r.peer.accept());
  ASSERT_TRUE(r.peer.expectSent("CAP REQ :sasl"));
  r.cancel();
  r.finish();
  for (const char* piece : {"alpha", "beta"})
    EXPECT_EQ(log.text().find(piece), std::string::npos) << log.text();
}

// A NickServ that echoes the password in its refusal: the task's state, the completion report made from it
// and the log show the echo redacted.
TEST(XDCCTask, EchoedNickServPasswordStaysOutOfStateReportAndLog) {
  qm::testing::LogCapture log;
  TaskRig r;
  config::IRCNetwork net;
  net.Host = "127.0.0.1";
  net.Port = r.peer.port();
  net.NickServ.Enabled = true;
  net.NickServ.Password = "Hunter2-Pw";
  r.cfg.IRC.Networks.push_back(net);
  r.start();
  ASSERT_TRUE(r.peer.accept());
  ASSERT_TRUE(r.peer.expectSent("NICK alice"));
  ASSERT_TRUE(r.peer.nextSent());
  r.peer.feed(":irc.test 001 alice :Welcome");
  ASSERT_TRUE(r.peer.expectSent("PRIVMSG NickServ :IDENTIFY Hunter2-Pw"));
  r.peer.feed(":NickServ!s@services NOTICE alice :Password incorrect (you sent: IDENTIFY Hunter2-Pw)");
  const std::string state = r.finish();
  EXPECT_EQ(
      state,
      "nickserv identify failed: :NickServ!s@services NOTICE alice :Password incorrect (you sent: IDENTIFY "
      "[redacted]); network=127.0.0.1");
  Classification report = classifyFailure(*r.state->error, {"127.0.0.1", "#chan", "xbot", "f.bin"}, "", "dk");
  EXPECT_EQ(report.code, "irc_auth_failed");
  EXPECT_EQ(report.data.at("message").get<std::string>(), state);
  EXPECT_EQ(log.text().find("Hunter2-Pw"), std::string::npos) << log.text();
}

// A password that is one of our own words is cleared from the network's text only: the failure keeps its
// code and is classified as we wrote it (a refused password is FAILED, never retried with the same password).
TEST(XDCCTask, APasswordThatIsOneOfOurWordsKeepsTheFailureClass) {
  enum class Auth { NickServ, SASL, Stored };
  struct Row {
    const char* password;
    Auth auth;
    std::string refusal;  // what the network answers
    std::string code;
  } rows[] = {
      {"failed", Auth::NickServ, ":NickServ!s@services NOTICE alice :Password incorrect: failed",
       "irc_auth_failed"},
      {"identify", Auth::NickServ, ":NickServ!s@services NOTICE alice :Identify failed: IDENTIFY identify",
       "irc_auth_failed"},
      {"failed", Auth::SASL, ":irc.test 904 alice :SASL authentication failed", "sasl_auth_failed"},
      {"auth", Auth::SASL, ":irc.test 904 alice :SASL auth failed", "sasl_auth_failed"},
      {"nick", Auth::Stored, ":irc.test 477 alice #pre :You need a registered nick to join",
       "irc_registered_nick_required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.password) + " " + row.code);
    TaskRig r;
    config::IRCNetwork net;
    net.Host = "127.0.0.1";
    net.Port = r.peer.port();
    if (row.auth == Auth::SASL) {
      net.SASL = {.Enabled = true, .Username = "acct", .Password = row.password};
    } else {
      net.NickServ.Enabled = row.auth == Auth::NickServ;
      net.NickServ.Password = row.password;
    }
    r.cfg.IRC.Networks.push_back(net);
    r.start();
    ASSERT_TRUE(r.peer.accept());
    if (row.auth == Auth::SASL) {
      ASSERT_TRUE(r.peer.expectSent("CAP REQ :sasl"));
    } else {
      ASSERT_TRUE(r.peer.expectSent("NICK alice"));
      ASSERT_TRUE(r.peer.nextSent());
      r.peer.feed(":irc.test 001 alice :Welcome");
      ASSERT_TRUE(r.peer.expectSent(row.auth == Auth::NickServ
                                        ? std::string("PRIVMSG NickServ :IDENTIFY ") + row.password
                                        : std::string("JOIN #pre")));
    }
    r.peer.feed(row.refusal);
    const std::string state = r.finish();
    Classification report =
        classifyFailure(*r.state->error, {"127.0.0.1", "#chan", "xbot", "f.bin"}, "", "dk");
    EXPECT_EQ(report.status, StatusFailed) << state;
    EXPECT_EQ(report.code, row.code) << state;
    EXPECT_TRUE(hasSuffix(state, "; network=127.0.0.1")) << state;
  }
}

// Whatever a channel user, the server or NickServ writes is data: our verdicts' phrases in it, wherever an
// error quotes it, never pick the report's class or earn the network suffix. Each phrase in each place goes
// through the session and the classification; the report is that of the drop or refusal itself.
TEST(XDCCTask, OurPhrasesInAPeersTextNeverPickTheClass) {
  // Where the peer speaks: in registration, while #pre is joined, in the offer wait (both channels joined,
  // the request out), or to our IDENTIFY.
  enum class Stage { Registration, Joining, OfferWait, Identify };
  struct Place {
    const char* name;
    Stage stage;
    std::string before, after;  // the peer's line is before + phrase + after
    bool drop;                  // the server closes the connection after it
    std::string_view status;
    std::string_view code;    // empty: the whole text is the code (the last row)
    std::string_view prefix;  // the task's error text begins with it
  } places[] = {
      {"error line before a drop", Stage::Registration, "ERROR :Closing Link: alice (", ")", true,
       StatusRetryable, "", "irc_connection_closed_during_handshake: last_message="},
      {"notice before the welcome", Stage::Registration, ":irc.test NOTICE alice :*** ", "", true,
       StatusRetryable, "", "irc_connection_closed_during_handshake: last_message="},
      {"channel message before a drop", Stage::OfferWait, ":mallory!m@11.0.0.9 PRIVMSG #chan :", "", true,
       StatusRetryable, "", "irc_connection_closed_during_waiting_for_offer: last_message="},
      {"474 reason", Stage::Joining, ":irc.test 474 alice #pre :Cannot join channel (", ")", false,
       StatusRetryable, "", "irc_join_rejected: :irc.test 474 "},
      {"error line while joining", Stage::Joining, "ERROR :Closing Link: alice (", ")", false,
       StatusRetryable, "", "irc_error_during_channel_join: ERROR :"},
      {"k-line message", Stage::OfferWait, "ERROR :Closing Link: alice (K-Lined: ", ")", true,
       StatusRetryable, "", "irc_connection_closed_during_waiting_for_offer: last_message="},
      {"g-line message", Stage::Joining, "ERROR :Closing Link: alice (G-lined: ", ")", false, StatusFailed,
       "irc_glined", "irc_gline: message="},
      // NickServ's refusal, which the identify failure quotes: the refusal's class, whatever it says.
      {"nickserv notice", Stage::Identify, ":NickServ!s@services NOTICE alice :Password incorrect (", ")",
       false, StatusFailed, "irc_auth_failed",
       "nickserv identify failed: :NickServ!s@services NOTICE alice :Password incorrect"},
  };
  const std::string phrases[] = {"sasl_auth_failed", "NickServ identify failed", "nickserv register failed",
                                 "xdcc_offer_timeout"};
  for (const Place& w : places) {
    for (const std::string& phrase : phrases) {
      SCOPED_TRACE(std::string(w.name) + ": " + phrase);
      TaskRig r;
      config::IRCNetwork net;
      net.Host = "127.0.0.1";
      net.Port = r.peer.port();
      net.NickServ.Enabled = w.stage == Stage::Identify;
      net.NickServ.Password = w.stage == Stage::Identify ? "pw" : "";
      r.cfg.IRC.Networks.push_back(net);
      r.start();
      ASSERT_TRUE(r.peer.accept());
      ASSERT_TRUE(r.peer.expectSent("NICK alice"));
      ASSERT_TRUE(r.peer.nextSent());
      if (w.stage != Stage::Registration) {
        r.peer.feed(":irc.test 001 alice :Welcome");
        ASSERT_TRUE(
            r.peer.expectSent(w.stage == Stage::Identify ? "PRIVMSG NickServ :IDENTIFY pw" : "JOIN #pre"));
      }
      if (w.stage == Stage::OfferWait) {
        r.peer.feed(":alice!quill@11.0.0.2 JOIN #pre");
        ASSERT_TRUE(r.peer.expectSent("JOIN #chan"));
        r.peer.feed(":alice!quill@11.0.0.2 JOIN #chan");
        ASSERT_TRUE(r.peer.expectSent("PRIVMSG xbot :XDCC SEND 1"));
      }
      r.peer.feed(w.before + phrase + w.after);
      if (w.drop) r.peer.closeConnection();
      const std::string state = r.finish();
      Classification report =
          classifyFailure(*r.state->error, {"127.0.0.1", "#chan", "xbot", "f.bin"}, "", "dk");
      EXPECT_TRUE(hasPrefix(state, w.prefix)) << state;
      EXPECT_TRUE(contains(state, phrase)) << state;  // the message still quotes the peer
      EXPECT_EQ(report.status, w.status) << state;
      EXPECT_EQ(report.code, w.code.empty() ? state : std::string(w.code)) << state;
      // The suffix belongs to our authentication verdicts only, and then once.
      EXPECT_EQ(hasSuffix(state, "; network=127.0.0.1"), w.stage == Stage::Identify) << state;
      EXPECT_EQ(state.find("; network="), state.rfind("; network=")) << state;
    }
  }
}

// The forms in which a network echoes a password, each against every way its text leaves the job: the
// task's state, the completion report made from it, and the log with the protocol trace (the log is what
// goes to stderr). The password is split by every formatting code a client knows, or upper-cased.
TEST(XDCCTask, EchoFormsOfAPasswordLeaveItNowhere) {
  qm::testing::ScopedEnv trace("QUILLMOSS_IRC_DEBUG", "1");
  const std::string password = "H\u00fcnter2-Pw";
  // A form that escaped redaction shows one of these halves, whatever is left between them.
  auto leaks = [](const std::string& text) {
    std::string lower = lowerUnicode(text);
    return contains(lower, "h\u00fcn") || contains(lower, "ter2-pw");
  };
  auto split = [](const std::string& code) { return "H\u00fcn" + code + "ter2-Pw"; };
  const std::string forms[] = {
      "H\u00fcnter2-Pw",
      "H\u00dcNTER2-PW",
      split("\x02"),
      split("\x03"
            "4"),
      split("\x03"
            "04"),
      split("\x03"
            "04,12"),
      split("\x04"
            "FF0000"),
      split("\x04"
            "ff0000,00FF00"),
      split("\x1e"),
      split("\x11"),
      split("\x1d"),
      split("\x1f"),
      split("\x16"),
      split("\x0f"),
      "H\u00dcN\x03"
      "04,12TER2-PW",
  };
  enum class Ending { NickServRefusal, ClosedAfterEcho, GLine };
  for (Ending ending : {Ending::NickServRefusal, Ending::ClosedAfterEcho, Ending::GLine}) {
    for (const std::string& echo : forms) {
      SCOPED_TRACE(quote(echo) + " ending " + std::to_string(static_cast<int>(ending)));
      qm::testing::LogCapture log;
      TaskRig r;
      config::IRCNetwork net;
      net.Host = "127.0.0.1";
      net.Port = r.peer.port();
      if (ending == Ending::ClosedAfterEcho) {
        net.SASL = {.Enabled = true, .Username = "acct", .Password = password};
      } else {
        net.NickServ.Enabled = ending == Ending::NickServRefusal;
        net.NickServ.Password = password;
      }
      r.cfg.IRC.Networks.push_back(net);
      r.start();
      ASSERT_TRUE(r.peer.accept());
      if (ending == Ending::ClosedAfterEcho) {
        // Registration is written in full first: a write into the closed connection would end the session
        // before it reads the echo.
        ASSERT_TRUE(r.peer.expectSent("CAP REQ :sasl"));
        ASSERT_TRUE(r.peer.expectSent("NICK alice"));
        ASSERT_TRUE(r.peer.nextSent());
        r.peer.feed(":irc.test NOTICE alice :*** you sent " + echo);
        r.peer.feed("ERROR :Closing Link: bad password " + echo);
        r.peer.closeConnection();
      } else {
        ASSERT_TRUE(r.peer.expectSent("NICK alice"));
        ASSERT_TRUE(r.peer.nextSent());
        r.peer.feed(":irc.test 001 alice :Welcome");
        if (ending == Ending::NickServRefusal) {
          ASSERT_TRUE(r.peer.expectSent("PRIVMSG NickServ :IDENTIFY " + password));
          r.peer.feed(":NickServ!s@services NOTICE alice :This nick is registered (you sent " + echo + ")");
          r.peer.feed(":NickServ!s@services NOTICE alice :Password incorrect (you sent: IDENTIFY " + echo +
                      ")");
        } else {
          ASSERT_TRUE(r.peer.expectSent("JOIN #pre"));
          r.peer.feed("ERROR :Closing Link: alice (G-lined: you sent " + echo + ")");
        }
      }
      const std::string state = r.finish();
      Classification report =
          classifyFailure(*r.state->error, {"127.0.0.1", "#chan", "xbot", "f.bin"}, "", "dk");
      const std::string reportText = report.status + " " + report.code + " " + Json(report.data).dump();
      EXPECT_TRUE(contains(state, "[redacted]")) << state;
      EXPECT_FALSE(leaks(state)) << state;
      EXPECT_FALSE(leaks(reportText)) << reportText;
      EXPECT_FALSE(leaks(log.text())) << log.text();
    }
  }
}

}  // namespace
}  // namespace qm::worker
