// The manual NickServ exchange against the in-process fake IRC peer over TLS, trusted the way the client's
// IRC TLS layer reads trust (the default verify paths, which honour SSL_CERT_FILE); the redaction of
// notices; the password generator and the e-mail check.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "base/text.h"
#include "download/irc/email_address.h"
#include "download/irc/nickserv_exchange.h"
#include "support/fake_irc_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeIrcPeer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCA;

// The scripts and expected lines below spell out this password and the address again, so a change
// here has to be made there too. The mixed case matters to the redaction tests, which send it back
// upper-cased.
constexpr const char* kPassword = "Pw7!secretXyz";
constexpr const char* kEmail = "quill@example.org";
// The start of a NOTICE from NickServ to our nick; a test appends the text. Both the sender and
// the addressed nick count in the exchange, as the conversations with other senders and with a
// renamed nick show.
constexpr const char* kNS = ":NickServ!services@services.test NOTICE quilluser :";

// Runs the exchange on a task of its own while the test plays the server. The members depend on
// their order: the CA is built on the directory, the certificate comes from the CA, and the peer
// needs the certificate. Progress reports are collected in one list that both tasks reach.
class ExchangeTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestCA ca{dir};
  testing::CertFiles leaf = ca.issue("irc", {});
  // Set before the peer's task starts, so no other task reads the environment while it changes.
  ScopedEnv trust{"SSL_CERT_FILE", ca.certPath().c_str()};
  FakeIrcPeer peer{{leaf.chain, leaf.key}};

  // Guards events, which the exchange's task appends to while the test reads it.
  std::mutex mu;
  std::vector<NickServProgress> events;

  // Builds a request that is valid for the given action, so a test changes just the field it is
  // about. The callback holds a pointer to the fixture, so the exchange must end before the
  // fixture goes.
  NickServRequest request(std::string action) {
    // An address, not a name: the name look-up runs on a resolver task of the C library that the thread
    // sanitizer cannot follow. The end-to-end tests connect by name.
    return NickServRequest{.Host = "127.0.0.1",
                           .Port = peer.port(),
                           .Nick = "quilluser",
                           .Password = kPassword,
                           .Email = kEmail,
                           .Code = "ab12cd",
                           .Action = std::move(action),
                           .OnProgress = [this](const NickServProgress& p) {
                             std::lock_guard lock(mu);
                             events.push_back(p);
                           }};
  }
  // Runs the blocking exchange on another thread. The request and context are held by the task
  // itself, so the caller's copies may go. The future of std::async waits in its destructor, so a
  // test that returns early still stays until the exchange is over, and the callback never
  // outlives the fixture.
  std::future<NickServOutcome> start(NickServRequest req, Context ctx = Context::background()) {
    return std::async(std::launch::async, [req = std::move(req), ctx] { return ManualNickServ(ctx, req); });
  }
  // Returns a copy made under the lock, so it can be called while the exchange is still running.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.Kind);
    return out;
  }
  // Returns copies in the order they were reported; an index into the result, such as the second
  // notice, therefore follows the conversation.
  std::vector<NickServProgress> eventsOf(std::string_view kind) {
    std::lock_guard lock(mu);
    std::vector<NickServProgress> out;
    for (auto& e : events)
      if (e.Kind == kind) out.push_back(e);
    return out;
  }
  // Up to the welcome; returns when the peer sent it.
  void welcome() {
    // The client has to speak first, with NICK before USER. Once the 001 is fed, the registration
    // phase is over and the client may turn to NickServ; the waiting periods are counted from this
    // point.
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(peer.expectSent("NICK quilluser"));
    ASSERT_TRUE(peer.expectSent("USER quillmoss 0 * :quillmoss manual registration"));
    peer.feed(":irc.test 001 quilluser :Welcome to TestNet");
  }
};

// Each row starts from a valid request and breaks it in one place, so the expected text belongs to
// that field. The action is compared with its case. The empty code needs the action "confirm" as
// well, because the code has no part in the other actions.
TEST_F(ExchangeTest, InvalidRequestsFailBeforeAnyConnection) {
  struct Row {
    const char* name;
    std::function<void(NickServRequest&)> edit;
    const char* want;
  } rows[] = {
      {"action in other case", [](auto& r) { r.Action = "Register"; }, "invalid NickServ action"},
      {"nick with colon", [](auto& r) { r.Nick = "quill:user"; }, "invalid NickServ configuration"},
      {"empty password", [](auto& r) { r.Password = ""; }, "invalid NickServ configuration"},
      {"password of 129 bytes", [](auto& r) { r.Password = std::string(129, 'a'); },
       "invalid NickServ configuration"},
      {"password with a blank", [](auto& r) { r.Password = "alpha beta"; }, "invalid NickServ configuration"},
      {"password with a CTCP marker", [](auto& r) { r.Password = "alpha\x01"; },
       "invalid NickServ configuration"},
      {"e-mail with a no-break space", [](auto& r) { r.Email = "quill\u00a0x@example.org"; },
       "valid registration email required"},
      {"host with blank", [](auto& r) { r.Host = "irc .test"; }, "invalid NickServ configuration"},
      {"port 0", [](auto& r) { r.Port = 0; }, "invalid NickServ configuration"},
      {"port 65536", [](auto& r) { r.Port = 65536; }, "invalid NickServ configuration"},
      {"display-name e-mail", [](auto& r) { r.Email = "Quill <quill@example.org>"; },
       "valid registration email required"},
      {"empty code", [](auto& r) { r.Action = "confirm", r.Code = ""; }, "invalid confirmation code"},
  };
  for (auto& row : rows) {
    // A fresh request per row keeps one row's edit from reaching the next.
    auto req = request("register");
    row.edit(req);
    // Called directly and not through start(): the answer has to come without any peer taking
    // part.
    NickServOutcome out = ManualNickServ(Context::background(), req);
    ASSERT_TRUE(out.err) << row.name;
    EXPECT_EQ(out.err->text(), row.want) << row.name;
    EXPECT_FALSE(out.identified || out.pending) << row.name;
  }
  // A started connection would have reported "connecting", as the next test shows.
  EXPECT_TRUE(kinds().empty()) << "nothing is reported before a connection";
  EXPECT_FALSE(peer.accept(100ms));
}

TEST_F(ExchangeTest, UntrustedCertificateFailsBeforeAnythingIsSent) {
  // A second CA under its own file name. The peer keeps the certificate issued by the fixture's
  // CA, so pointing the trust at this one makes the chain unknown to the client.
  TestCA other(dir, "other");
  ASSERT_TRUE(other.ok());
  ScopedEnv distrust("SSL_CERT_FILE", other.certPath().c_str());
  NickServOutcome out = ManualNickServ(Context::background(), request("verify"));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(hasPrefix(out.err->text(), "secure IRC connection failed: ")) << out.err->text();
  EXPECT_FALSE(out.pending);
  // "connecting" without "connected": the failure falls between the two, before NICK, USER or the
  // password could go out.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"connecting"}));
  EXPECT_FALSE(peer.accept(100ms)) << "the handshake must not complete";
}

// The waiting demand: REGISTER again 2 s after the period counted from the welcome, then identified after the
// registration succeeded and IDENTIFY was accepted.
TEST_F(ExchangeTest, RegisterWaitsOnceRetriesThenIdentifies) {
  auto result = start(request("register"));
  welcome();
  // Taken right after the welcome is fed, as the start of the 3 s checked below.
  auto welcomed = Clock::now();
  ASSERT_TRUE(peer.expectSent("PRIVMSG NickServ :REGISTER Pw7!secretXyz quill@example.org"));
  peer.feed(std::string(kNS) + "You must have been using this nick for at least 1 seconds to register.");
  // The limit of 15 s leaves room for the wait of about 3 s and for a slow machine.
  ASSERT_TRUE(peer.expectSent("PRIVMSG NickServ :REGISTER Pw7!secretXyz quill@example.org", 15s));
  EXPECT_GE(Clock::now() - welcomed, 3s) << "1 s period + 2 s margin after the welcome";
  // The \x02 bytes are bold marks around the nick. The notice has to be recognised in spite of
  // them, and the message checked at the end shows them removed and the text in lower case.
  peer.feed(std::string(kNS) + "Nickname \x02quilluser\x02 registered.");
  ASSERT_TRUE(peer.expectSent("PRIVMSG NickServ :IDENTIFY Pw7!secretXyz"));
  peer.feed(std::string(kNS) + "Password accepted - you are now recognized.");
  NickServOutcome out = result.get();
  EXPECT_FALSE(out.err) << out.err->text();
  EXPECT_TRUE(out.identified);
  EXPECT_FALSE(out.pending);
  // The three notices are the demand, the registration and the accepted password. The first
  // REGISTER is reported as "sent" and the second as "retry"; the IDENTIFY adds no event of its
  // own.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"connecting", "connected", "ready", "sent", "notice",
                                               "waiting", "retry", "notice", "notice", "identified"}));
  auto waiting = eventsOf("waiting");
  ASSERT_EQ(waiting.size(), 1u);
  // The wait is what remains of 1 + 2 = 3 s since the welcome, so it can't exceed 3 and shrinks
  // with the time the notice took.
  EXPECT_GE(waiting[0].WaitSeconds, 1);
  EXPECT_LE(waiting[0].WaitSeconds, 3);
  EXPECT_EQ(eventsOf("notice")[1].Message, "nickname quilluser registered.");
}

// Checks the announced wait without sitting through it: as soon as the "waiting" event is there,
// the caller cancels.
TEST_F(ExchangeTest, ThirtySecondDemandWaitsUntil32sAfterWelcome) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto result = start(request("register"), ctx);
  welcome();
  // Takes the REGISTER line off the peer; its text is checked in the test above.
  ASSERT_TRUE(peer.nextSent());
  peer.feed(std::string(kNS) + "You must have been using this nick for at least 30 seconds to register.");
  // Bounds the polling, so that an event that never comes fails the size check below and doesn't
  // hang the test.
  auto deadline = Clock::now() + 10s;
  while (eventsOf("waiting").empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  cancel();
  NickServOutcome out = result.get();
  auto waiting = eventsOf("waiting");
  ASSERT_EQ(waiting.size(), 1u);
  // The target is 30 + 2 = 32 s after the welcome. Up to 10 s of polling may have passed by then,
  // which leaves at least 22.
  EXPECT_GE(waiting[0].WaitSeconds, 22) << "counted from the welcome, not from the notice";
  EXPECT_LE(waiting[0].WaitSeconds, 32);
  ASSERT_TRUE(out.err);
  // The REGISTER was already out when the caller stopped, so the result can't be a plain
  // cancellation: the nick may or may not be registered. The last notice is added for the user, in
  // its redacted lower-case form.
  EXPECT_TRUE(hasPrefix(out.err->text(), "NickServ registration outcome unconfirmed.")) << out.err->text();
  EXPECT_TRUE(hasSuffix(out.err->text(),
                        "Last NickServ notice: you must have been using this nick for at "
                        "least 30 seconds to register."))
      << out.err->text();
}

// Covers a service that gives no answer at all. The error then has to warn against registering
// again, and say that no reply was recognised where the test above quotes the last notice.
TEST_F(ExchangeTest, SilentNickServEndsWithTheUnconfirmedErrorWhenTheCallerStops) {
  // The caller stops only once the identification is out, however long a loaded machine takes to get there.
  auto [ctx, cancel] = withCancel(Context::background());
  auto result = start(request("verify"), ctx);
  welcome();
  ASSERT_TRUE(peer.expectSent("PRIVMSG NickServ :IDENTIFY Pw7!secretXyz"));
  // Holds the words of a success but comes from another user, as a PRIVMSG.
  peer.feed(":someone!u@h PRIVMSG quilluser :NickServ says: Password accepted");  // not NickServ
  // A timeout is the wanted result: the exchange is still waiting half a second after that line.
  EXPECT_EQ(result.wait_for(500ms), std::future_status::timeout)
      << "only NickServ's answer ends the exchange";
  cancel();
  NickServOutcome out = result.get();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(
      out.err->text(),
      "NickServ registration outcome unconfirmed. Do not register again; return to IRC setup and use Verify "
      "for the saved nick. No NickServ reply was recognized.");
  EXPECT_FALSE(out.identified || out.pending);
}

// One conversation per row: "> line" is what the client must write next, "< line" what the peer feeds,
// "close" ends the connection from the server's side.
struct Conversation {
  // Becomes the end of the test's name, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  const char* action;
  std::vector<std::string> script;
  // Both false means that the exchange failed outright. Pending can stand with an empty error,
  // when a confirmation is still due, and also beside an error, when a registration went through
  // before the rejection.
  bool identified, pending;
  std::string err;  // the exact error text, or empty
};

// Each conversation is a test of its own, with a new fixture and so a new peer and connection;
// nothing carries over from one row to the next.
class ConversationTest : public ExchangeTest, public ::testing::WithParamInterface<Conversation> {};

// Plays the server's side of the script step by step. A ">" step blocks until the client has sent
// the line, which keeps both sides in step; "<" lines in a row go out without waiting for the
// client. Nobody cancels the context, so the script itself has to bring the exchange to its end,
// by a verdict, an error or a closed connection.
TEST_P(ConversationTest, EndsAsScripted) {
  const Conversation& c = GetParam();
  auto result = start(request(c.action));
  ASSERT_TRUE(peer.accept());
  for (const std::string& step : c.script) {
    // Compared as a whole word first, since every step without a leading '>' is otherwise fed to
    // the client.
    if (step == "close") {
      peer.closeConnection();
    } else if (step[0] == '>') {
      // Two characters are skipped, the marker and the blank after it, so "> PONG :irc.test" waits
      // for "PONG :irc.test".
      ASSERT_TRUE(peer.expectSent(step.substr(2))) << step;
    } else {
      peer.feed(step.substr(2));
    }
  }
  NickServOutcome out = result.get();
  // Compared in full: an empty expected text also demands that there is no error.
  EXPECT_EQ(out.err ? out.err->text() : "", c.err);
  EXPECT_EQ(out.identified, c.identified);
  EXPECT_EQ(out.pending, c.pending);
}

// The opening shared by the conversations that get as far as the welcome. Rows that end earlier,
// or put a PING in between, write these steps out themselves.
const std::string kHello[] = {"> NICK quilluser", "> USER quillmoss 0 * :quillmoss manual registration",
                              "< :irc.test 001 quilluser :Welcome"};
// Puts the three opening steps before the given ones, so a row lists just what happens after the
// welcome.
std::vector<std::string> afterWelcome(std::initializer_list<std::string> rest) {
  std::vector<std::string> s(std::begin(kHello), std::end(kHello));
  s.insert(s.end(), rest);
  return s;
}
std::string ns(std::string_view text) {
  return std::string("< ") + kNS + std::string(text);
}
// The full command with the password and address from the constants above. A row that lists it
// twice expects the one retry after a waiting demand.
const std::string kRegister = "> PRIVMSG NickServ :REGISTER Pw7!secretXyz quill@example.org";
const std::string kIdentify = "> PRIVMSG NickServ :IDENTIFY Pw7!secretXyz";

// The rows cover failures before the welcome, the verdicts, and what counts as NickServ speaking.
// After a registration has succeeded, a lost connection leaves the nick pending and not failed;
// the same loss without any recognised reply gives the unconfirmed error. The wait limits show in
// two rows: 2 minutes are 120 s, over the limit of 65, and fail at once, while 1 second is waited
// out and a second demand then ends the exchange. CONFIRM follows IDENTIFY without waiting for its
// answer.
INSTANTIATE_TEST_SUITE_P(
    Exchange, ConversationTest,
    ::testing::Values(
        Conversation{"nick_taken",
                     "register",
                     {"> NICK quilluser", "> USER quillmoss 0 * :quillmoss manual registration",
                      "< :irc.test 433 * quilluser :Nickname is already in use"},
                     false,
                     false,
                     "nickname is not available; choose another nick"},
        Conversation{"server_error",
                     "verify",
                     {"> NICK quilluser", "> USER quillmoss 0 * :quillmoss manual registration",
                      "< ERROR :Closing link: (quillmoss@127.0.0.1) [banned]"},
                     false,
                     false,
                     "IRC network rejected connection"},
        Conversation{"closed_before_welcome",
                     "verify",
                     {"> NICK quilluser", "> USER quillmoss 0 * :quillmoss manual registration", "close"},
                     false,
                     false,
                     "IRC registration handshake failed: EOF"},
        Conversation{"ping_answered_in_both_phases",
                     "verify",
                     {"> NICK quilluser", "> USER quillmoss 0 * :quillmoss manual registration",
                      "< PING :irc.test", "> PONG :irc.test", "< :irc.test 001 quilluser :Welcome", kIdentify,
                      "< PING :again ", "> PONG :again", ns("Password accepted - you are now recognized.")},
                     true,
                     false,
                     ""},
        Conversation{
            "mail_confirmation_pending", "register",
            afterWelcome({kRegister, ns("Nickname quilluser registered."), kIdentify,
                          ns("A passcode has been sent to quill@example.org, please type /msg NickServ "
                             "CONFIRM <passcode> to confirm your email address.")}),
            false, true, ""},
        Conversation{"registered_then_connection_lost", "register",
                     afterWelcome({kRegister, ns("Nickname quilluser registered."), kIdentify, "close"}),
                     false, true, ""},
        Conversation{
            "confirm_identifies_first", "confirm",
            afterWelcome({kIdentify, "> PRIVMSG NickServ :CONFIRM ab12cd",
                          ns("Password accepted - you are now recognized."),
                          ns("Your email address is not confirmed. To confirm it, follow the instructions "
                             "that were emailed to you."),
                          ns("Your email address of quilluser has been confirmed.")}),
            true, false, ""},
        Conversation{
            "confirm_with_wrong_code_stays_pending", "confirm",
            afterWelcome({kIdentify, "> PRIVMSG NickServ :CONFIRM ab12cd",
                          ns("Password accepted - you are now recognized."), ns("Invalid passcode.")}),
            false, true, ""},
        Conversation{"registered_and_already_identified", "register",
                     afterWelcome({kRegister, ns("Nickname quilluser registered."), kIdentify,
                                   ns("You are already identified.")}),
                     true, false, ""},
        Conversation{"identified_by_plus_r_text", "verify", afterWelcome({kIdentify, ns("+r")}), true, false,
                     ""},
        // Services rename a nick left unidentified: their verdict goes to the new nick, whatever still
        // comes addressed to the old one; another user's change of nick changes nothing of ours.
        Conversation{"renamed_nick_gets_the_verdict", "verify",
                     afterWelcome({kIdentify, "< :quilluser!q@h NICK :Guest1", ns("Password incorrect."),
                                   "< :irc.test MODE Guest1 :+r"}),
                     true, false, ""},
        Conversation{"another_users_nick_change_is_nobody", "verify",
                     afterWelcome({kIdentify, "< :bob!b@h NICK :Guest1", "< :irc.test MODE Guest1 :+r",
                                   ns("Password accepted - you are now recognized.")}),
                     true, false, ""},
        Conversation{"identified_by_mode_from_the_server", "verify",
                     afterWelcome({kIdentify, "< :irc.test MODE quilluser :+ir"}), true, false, ""},
        Conversation{"identified_by_mode_from_nickserv", "verify",
                     afterWelcome({kIdentify, "< :NickServ!services@services.test MODE quilluser +r"}), true,
                     false, ""},
        Conversation{
            "service_like_nicks_and_user_modes_are_nobody", "verify",
            afterWelcome({kIdentify,
                          "< :atheme!a@h NOTICE quilluser :Password accepted - you are now recognized.",
                          "< :Services!s@h NOTICE quilluser :+r",
                          "< :service!s@h NOTICE quilluser :Password incorrect.",
                          "< :mallory!m@h MODE quilluser +r", "close"}),
            false, false,
            "NickServ registration outcome unconfirmed. Do not register again; return to IRC setup and use "
            "Verify for the saved nick. No NickServ reply was recognized."},
        Conversation{
            "verify_of_unregistered_nick", "verify",
            afterWelcome({kIdentify, ns("Nick \x02quilluser\x02 isn't registered.")}), false, false,
            "NickServ confirms this nick is not registered. The saved credentials have not been changed; "
            "do not use Verify until registration succeeds."},
        Conversation{"wrong_password", "verify", afterWelcome({kIdentify, ns("Password incorrect.")}), false,
                     false, "NickServ rejected the request. Notice: password incorrect."},
        Conversation{"already_registered", "register",
                     afterWelcome({kRegister, ns("Nickname \x02quilluser\x02 is already registered.")}),
                     false, false, "nick is already registered; use existing NickServ credentials"},
        Conversation{"wait_too_long", "register",
                     afterWelcome({kRegister, ns("You must wait 2 minutes before registering.")}), false,
                     false,
                     "NickServ requires more than 65 seconds of connection time, exceeding this registration "
                     "session limit. Notice: you must wait 2 minutes before registering."},
        Conversation{
            "second_wait_after_retry", "register",
            afterWelcome({kRegister, ns("You must wait 1 seconds before registering."), kRegister,
                          ns("You must wait 1 seconds before registering.")}),
            false, false,
            "NickServ still requires a waiting period after one retry. The existing nick and password "
            "are unchanged. Notice: you must wait 1 seconds before registering."},
        Conversation{
            "verify_pending_then_connection_lost", "verify",
            afterWelcome({kIdentify, ns("Your account is not confirmed; check your email for the code."),
                          "close"}),
            false, true, ""},
        Conversation{"rejected_after_acceptance_keeps_pending", "register",
                     afterWelcome({kRegister, ns("Nickname quilluser registered."), kIdentify,
                                   ns("Password incorrect.")}),
                     false, true, "NickServ rejected the request. Notice: password incorrect."}),
    [](const auto& info) { return std::string(info.param.name); });

// The shown text comes out in lower case with control bytes turned to blanks or dropped, and
// secrets are found whatever their case. A labelled value takes its surroundings along: "is" and
// the comma vanish after "your password", while the bare password after "Hello" is replaced alone.
// "confirm abc" stays, as three letters there are taken for an ordinary word and not a code.
TEST(NickServRedaction, HidesSecretsLinksAddressesAndCodes) {
  struct Row {
    // Some texts below are split into two literals on purpose: a \x escape swallows all hex digits
    // that follow, so "\x03" and "04" written together would become one escape.
    std::string text, want;
  } rows[] = {
      {"Your password is PW7!SECRETXYZ, keep it", "your password [redacted] keep it"},
      {"Hello PW7!SECRETXYZ there", "hello [redacted] there"},
      {"your code is ab12cd", "your code [redacted]"},
      {"token: zz", "token [redacted]"},
      {"Visit HTTPS://example.org/confirm?x=1 now", "visit [link redacted] now"},
      {"mail sent to Other.Person@Example.COM today", "mail sent to [email redacted] today"},
      {"type /msg NickServ CONFIRM Q1W2E3R4", "type /msg nickserv confirm [redacted]"},
      {"confirm abc", "confirm abc"},
      {"line\x01with\x7f"
       "controls\xc2\x85here",
       "line with controls here"},
      {"  padded  ", "padded"},
      // Formatting codes split the password, or it comes back upper-cased: the codes go with it.
      {"you sent PW7!\x03"
       "04,12secret\x0fXYZ \x02ok\x02",
       "you sent [redacted] ok"},
      {"you sent Pw7!\x04"
       "FF0000secret\x1eXyz",
       "you sent [redacted]"},
      {"your nick is \x03"
       "04quilluser",
       "your nick is quilluser"},
  };
  // The fourth argument is the confirmation code, given in lower case while the row with CONFIRM
  // carries it in upper case.
  for (auto& row : rows)
    EXPECT_EQ(redactedNickServNotice(row.text, kPassword, kEmail, "q1w2e3r4"), row.want) << row.text;
}

TEST(NickServRedaction, CutsTo240CharactersAfterRedacting) {
  // Empty secrets must be skipped: an empty string is found at every position, and replacing it
  // would litter the text with marks.
  EXPECT_EQ(redactedNickServNotice(std::string(300, 'x'), "", "", ""), std::string(240, 'x'));
  // Characters, not bytes.
  std::string umlauts;
  // Each letter takes two bytes in UTF-8, so 240 characters are the first 480 bytes, and the cut
  // can't fall inside a letter.
  for (int i = 0; i < 300; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(redactedNickServNotice(umlauts, "", "", ""), umlauts.substr(0, 480));
}

// Server text of any length: the secrets go before anything is cut, and a cut never leaves a piece of an
// address or a code behind for the patterns to miss.
TEST(NickServRedaction, LongNoticesNeverShowAPartOfASecret) {
  // A long link shrinks to a short text, so what lies near the cut is shown.
  std::string link = "https://x.test/" + std::string(2000, 'a');
  // Builds a text of exactly the given length, so what is appended starts at that byte. The link
  // has 15 + 2000 = 2015 bytes; for 2030 that leaves 13 letters b between two blanks. The length
  // must be at least 2017, or the unsigned subtraction wraps round.
  auto upTo = [&](std::size_t at) { return link + " " + std::string(at - link.size() - 2, 'b') + " "; };
  const std::string longPassword = "Secret-Across-The-Cut-0123456789";
  // The password has 32 bytes and so covers bytes 2030 to 2061 of the raw notice.
  std::string shown = redactedNickServNotice(upTo(2030) + longPassword + " tail", longPassword, "", "");
  // Searched in lower case because the shown text is lower-cased.
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  EXPECT_TRUE(hasSuffix(shown, "b [redacted] tail")) << "replaced before the cut: " << shown;

  // No e-mail is passed in, so the address can be caught by its pattern alone. It covers bytes
  // 2030 to 2058, and a piece without its end might no longer look like an address; hence the
  // searches for both the name and the '@'.
  shown = redactedNickServNotice(upTo(2030) + "someone.else@mail.example.org tail", "", "", "");
  EXPECT_EQ(shown.find("someone"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('@'), std::string::npos) << shown;

  // A megabyte of one letter is the worst case for a pattern that tries again from each position:
  // about 5 * 10^11 steps if each try runs over the rest of the word.
  std::string huge(1 << 20, 'a');  // one endless word: nothing of it is worth matching
  auto began = Clock::now();
  EXPECT_LE(redactedNickServNotice(huge, kPassword, kEmail, "").size(), 240u);
  // A match that went back over the word at every character would take hours here; a linear one takes
  // 0.2 s in a release build and about 5 s under the thread sanitizer on a busy machine.
  EXPECT_LT(Clock::now() - began, 30s);
}

TEST(NickServPassword, EighteenCharactersFromTheSetWithoutLookAlikes) {
  std::set<std::string> seen;
  std::set<char> used;
  // 500 passwords of 18 characters make the 9000 draws. With 64 characters each is expected about
  // 140 times, so one that is missing points to the generator and not to chance.
  for (int i = 0; i < 500; ++i) {
    auto pw = NewNickServPassword();
    ASSERT_TRUE(pw) << pw.error().text();
    ASSERT_EQ(pw->size(), 18u);
    EXPECT_EQ(pw->find_first_not_of(kNickServPasswordAlphabet), std::string::npos) << *pw;
    // Checked apart from the alphabet, so that adding one of these characters to the constant
    // fails here as well.
    EXPECT_EQ(pw->find_first_of("lIO01"), std::string::npos) << *pw;
    // The password is sent as one word of a REGISTER or IDENTIFY line, so it must hold nothing
    // that would split it or end the line.
    EXPECT_TRUE(validIRCAtom(*pw));
    seen.insert(*pw);
    used.insert(pw->begin(), pw->end());
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(used.size(), 64u) << "9000 draws reach every character of the set";

  // Uses a random source that fails. The generator has to hand that error on and must not return a
  // password made from an unfilled buffer.
  auto failed =
      generateRegistrationPassword([](unsigned char*, std::size_t) -> Status { return fail("no entropy"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no entropy");
}

TEST(RegistrationEmail, AcceptsABareAddressOnly) {
  // Letters beyond ASCII are allowed as UTF-8, and the domain needs no dot: "a@b" passes.
  for (const char* good : {"quill@example.org", "a.b+tag@sub.example.org", "o'brien@example.org",
                           "j\xc3\xb6rg@example.org", "a@b"})
    EXPECT_TRUE(isBareEmailAddress(good)) << good;
  // Forms that mail headers allow, such as a display name, a comment, a quoted name or a list, are
  // refused, because the address goes into the REGISTER line as a single word. Dots at either end
  // of a part or in a row, an address in brackets and a byte that is not valid UTF-8 are refused
  // too.
  for (const char* bad :
       {"Quill <quill@example.org>", "<quill@example.org>", "quill@example.org (home)",
        "\"quill\"@example.org", "quill@@example.org", ".quill@example.org", "quill.@example.org",
        "qu..ill@example.org", "quill@", "@example.org", "quill example@example.org", "quill@example.org.",
        "quill@exa mple.org", "quill", "quill@example.org,other@example.org", "quill@[127.0.0.1]",
        "quill\xff@example.org", ""})
    EXPECT_FALSE(isBareEmailAddress(bad)) << bad;
}

}  // namespace
}  // namespace qm::download
