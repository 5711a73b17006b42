/*
 * Checks how free-text notices from NickServ, servers and bots become decisions: identified or
 * refused, registered or not, how long to wait, whether an account is needed. For NickServ's
 * notices the sender and the target count before the words, so the tests repeat convincing phrases
 * from other nicks and expect them to be ignored. The duration parser is tested on its own as well
 * as through the registration wait, which puts its own default over a result that is not positive.
 */
#include <gtest/gtest.h>

#include "download/irc/irc_notices.h"
#include "download/irc/xdcc_errors.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

TEST(NickServNotices, SourceIsTheServiceNickAddressingUs) {
  struct Row {
    const char* line;
    bool source;
  };
  // Sender and target are compared without case, and a bare ":nickserv" counts as much as a full
  // nick!user@host. Only NOTICE and PRIVMSG carry words, so the MODE line is refused although its
  // sender and target are right.
  const Row rows[] = {
      {":NickServ!s@services. NOTICE bob :hi", true},
      {":nickserv PRIVMSG Bob :hi", true},
      // Only NickServ: any user may hold a nick that merely sounds like services.
      {":Services NOTICE Bob :hi", false},
      {":service PRIVMSG bob :hi", false},
      {":atheme!a@h NOTICE bob :hi", false},
      {":NickServ2!n@h NOTICE bob :hi", false},
      // A user in a channel mentioning NickServ, or quoting it, is not NickServ.
      {":mallory!m@h PRIVMSG #chan :NickServ: Password accepted", false},
      {":mallory!m@h NOTICE bob :[NickServ] Password accepted", false},
      // NickServ's words to someone else, or to a channel, are not for us.
      {":NickServ NOTICE alice :Password accepted", false},
      {":NickServ PRIVMSG #chan :Password accepted", false},
      {":NickServ MODE bob :+r", false},
      {"NOTICE bob :no sender", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(isNickServSource(r.line, "bob"), r.source);
  }
  // An empty nick of our own matches no line, even one that NickServ sent.
  EXPECT_FALSE(isNickServSource(":NickServ NOTICE bob :hi", ""));
}

TEST(NickServNotices, ClassifierTable) {
  using Fn = bool (*)(std::string_view, std::string_view);
  struct Row {
    const char* text;
    // The classifiers share one signature, raw line and own nick, so one loop can run each row
    // through the function it names.
    Fn fn;
    bool want;
  };
  // The false rows hold near misses: "is not registered" and "isn't registered" contain the word
  // that marks success but deny it. The literal with the bold nick is split because "b" is a hex
  // digit and would join the escape before it.
  const Row rows[] = {
      {"\x02Password accepted\x02 - you are now recognized.", isNickServIdentifySuccess, true},
      {"You are now logged in as bob.", isNickServIdentifySuccess, true},
      {"Invalid password for bob.", isNickServIdentifyFailure, true},
      {"Password accepted", isNickServIdentifyFailure, false},
      {"This nickname is registered. Please choose a different nickname, or identify via /msg NickServ "
       "IDENTIFY",
       isNickServPromptToIdentify, true},
      {"Nickname bob is already registered.", isNickServAlreadyRegistered, true},
      {"bob is not a registered nickname.", isNickServAlreadyRegistered, false},
      {"Email address is invalid.", isNickServRegisterFailure, true},
      {"Nickname bob registered.", isNickServRegisterSuccess, true},
      {"Nickname \x02"
       "bob\x02 registered under your account",
       isNickServRegisterSuccess, true},
      {"Nick bob is not registered.", isNickServRegisterSuccess, false},
      {"Nick bob isn't registered.", isNickServRegisterSuccess, false},
      {"Registration successful", isNickServRegisterSuccess, true},
      {"Hello there", isNickServRegisterSuccess, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The classifiers expect a whole raw line, so each phrase is wrapped in a notice to bob from
    // the real service nick.
    std::string fromNickServ = std::string(":NickServ!s@services NOTICE bob :") + r.text;
    EXPECT_EQ(r.fn(fromNickServ, "bob"), r.want);
    // The same words from a user never count, nor from a user holding a service-like nick.
    std::string fromUser = std::string(":mallory!m@h PRIVMSG #chan :NickServ ") + r.text;
    EXPECT_FALSE(r.fn(fromUser, "bob"));
    // These notices are addressed to bob correctly, unlike the channel line above, so the nick
    // alone must get them refused.
    for (const char* nick : {"atheme", "service", "services"}) {
      EXPECT_FALSE(r.fn(fmt::format(":{}!u@h NOTICE bob :{}", nick, r.text), "bob")) << nick;
    }
  }
}

TEST(NickServNotices, IdentifiedModeIsOurNickGainingR) {
  EXPECT_TRUE(isIdentifiedModeLine(":NickServ!s@services MODE bob :+r", "bob"));
  // A prefix without a user part is a server and may set our modes. The "r" is found among several
  // letters, with or without a colon before them.
  EXPECT_TRUE(isIdentifiedModeLine(":srv MODE Bob +ir", "bob"));
  EXPECT_FALSE(isIdentifiedModeLine(":srv MODE bob :-r", "bob"));
  EXPECT_FALSE(isIdentifiedModeLine(":srv MODE alice :+r", "bob"));
  EXPECT_FALSE(isIdentifiedModeLine(":mallory PRIVMSG #chan :+r", "bob"));
  // The target must be our nick; +r on a channel says nothing about our account.
  EXPECT_FALSE(isIdentifiedModeLine(":srv MODE #chan +r", "bob"));
  // From a user's prefix only NickServ's counts.
  EXPECT_FALSE(isIdentifiedModeLine(":mallory!m@h MODE bob +r", "bob"));
  EXPECT_FALSE(isIdentifiedModeLine(":services!s@h MODE bob +r", "bob"));
}

TEST(NickServNotices, RegisterWait) {
  auto w = nickServRegisterWait(
      ":NickServ NOTICE bob :You must have been using this nick for at least 30 seconds to register.", "bob");
  EXPECT_TRUE(w.found);
  EXPECT_EQ(w.wait, 30s);
  w = nickServRegisterWait(":NickServ NOTICE bob :Please wait 2 minutes before registering", "bob");
  // Two minutes differs from the 30 s default, so this value can only have come from the text.
  EXPECT_EQ(w.wait, 2min);
  w = nickServRegisterWait(":NickServ NOTICE bob :Please wait 0 seconds", "bob");
  EXPECT_EQ(w.wait, 30s);  // not positive: the default
  // A wait is believed from NickServ alone, and a notice without one, as in the next check,
  // reports nothing found.
  EXPECT_FALSE(nickServRegisterWait(":mallory PRIVMSG #c :NickServ: wait 5 min", "bob").found);
  EXPECT_FALSE(nickServRegisterWait(":NickServ NOTICE bob :Registered", "bob").found);
}

TEST(NickServNotices, AuthRequired) {
  // Both a raw server line and bare text are accepted, since a bot may state the same demand in
  // its own words. A ban (+b) is a different refusal, which identifying is not assumed to cure.
  EXPECT_TRUE(isAuthRequiredMessage(
      ":srv 477 bob #c :You need to be identified to a registered account to join this channel"));
  EXPECT_TRUE(isAuthRequiredMessage("  Only identified users may message me "));
  EXPECT_FALSE(isAuthRequiredMessage("Cannot join channel (+b)"));
  // The outer blanks are trimmed before the line is quoted, and the sentinel stays matchable
  // behind the text.
  Error e = joinAuthRequiredError("  :srv 477 bob #c :registered nick required  ");
  EXPECT_EQ(e.text(), "irc_registered_nick_required: :srv 477 bob #c :registered nick required");
  EXPECT_TRUE(is(e, ErrRegisteredNickRequired));
  // Outside text is not treated as a format string, so "%w" comes out unchanged.
  EXPECT_EQ(joinAuthRequiredError("100%w").text(), "irc_registered_nick_required: 100%w");
}

TEST(WaitDuration, Table) {
  struct Row {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // A number counts when a known unit follows as a separate word: "3minutes" and "1 hour" both
  // fall back to 120 s. Zero and negative values are returned as they are, so a caller that needs
  // a positive wait must check, as nickServRegisterWait does. The huge row would need about 6e27
  // ns, far above the 64-bit limit of about 9.2e18, and gives the maximum instead.
  const Row rows[] = {
      {"You must be in the channel for at least 5 mins.", 120s},  // unit with punctuation: fallback
      {"must be in the channel for at least 5 mins before asking", 5min},
      {"wait 30 seconds", 30s},
      {"wait +7 SEC", 7s},
      {"wait 1 hour", 120s},
      {"wait 3minutes", 120s},
      {"0 min", 0s},
      {"-4 secs", -4s},
      {"99999999999999999 minutes", std::chrono::nanoseconds::max()},  // held, not wrapped
      {"", 120s},
      {"the 2 of 3 minutes", 3min},  // the first number that is followed by a unit decides
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The fallback is passed in by the caller, so 120 s in the table means that no usable number
    // and unit were found.
    EXPECT_EQ(parseWaitDuration(r.text, 120s), r.want);
  }
}

}  // namespace
}  // namespace qm::download
