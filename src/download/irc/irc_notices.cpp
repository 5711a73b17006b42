/*
 * Decides what NickServ or a server is telling us, mostly by looking for fixed phrases. For
 * NickServ's words, nickServNotice first checks sender and target, then hands over cleaned
 * lower-case text, which classify searches. The phrase lists overlap, so one line can pass several
 * tests and the order in which a caller asks decides. isAuthRequiredMessage and parseWaitDuration
 * look at bare text and leave the sender to the caller.
 */
#include "download/irc/irc_notices.h"

#include <charconv>
#include <initializer_list>
#include <string>

#include "base/saturate.h"
#include "base/text.h"
#include "download/irc/irc_line.h"
#include "download/irc/xdcc_errors.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

// The text must be lower case already, as the phrases are; a phrase may also match inside a longer
// word.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool isNickServMessage(const IRCLine& p, std::string_view nick) {
  if (p.command != "NOTICE" && p.command != "PRIVMSG") return false;
  // The target must be our nick, so what is said in a channel is not taken for a verdict.
  if (p.params.empty() || trimSpace(nick).empty() || !equalFold(p.params[0], trimSpace(nick))) return false;
  // NickServ is a nick that services hold for themselves; "services", "service" or "atheme" are nicks any
  // user may take, and a notice from one of them must not identify us or fail a job.
  return p.senderNick() == "nickserv";
}

// nickServText of the line when it is a NickServ message to nick; found false otherwise.
bool nickServNotice(std::string_view line, std::string_view nick, std::string& text) {
  if (!isNickServMessage(parseIRCLine(line), nick)) return false;
  text = nickServText(line);
  return true;
}

bool classify(std::string_view line, std::string_view nick, std::initializer_list<std::string_view> phrases) {
  std::string text;
  return nickServNotice(line, nick, text) && containsAny(text, phrases);
}

}  // namespace

bool isNickServSource(std::string_view line, std::string_view nick) {
  return isNickServMessage(parseIRCLine(line), nick);
}

bool isNickServIdentifySuccess(std::string_view line, std::string_view nick) {
  // "you are not identified" fits none of these: it differs from "now identified" in one letter.
  return classify(line, nick,
                  {"you are now identified", "you are now logged in", "password accepted", "now identified",
                   "successfully identified", "successfully logged in", "you are now logged in as"});
}

bool isNickServIdentifyFailure(std::string_view line, std::string_view nick) {
  return classify(line, nick,
                  {"incorrect password", "password incorrect", "invalid password", "authentication failed",
                   "identify failed", "you are not identified", "you are not logged in"});
}

bool isNickServPromptToIdentify(std::string_view line, std::string_view nick) {
  // "this nickname is registered" also passes isNickServAlreadyRegistered, so the caller has to
  // know which answer it is waiting for.
  return classify(line, nick,
                  {"identify", "authenticate", "registered nick", "this nickname is registered",
                   "please choose a different nick"});
}

bool isNickServAlreadyRegistered(std::string_view line, std::string_view nick) {
  return classify(line, nick,
                  {"already registered", "already exists", "nickname is registered", "nick is registered"});
}

bool isNickServRegisterFailure(std::string_view line, std::string_view nick) {
  return classify(line, nick,
                  {"invalid email", "registration failed", "cannot register", "not enough parameters",
                   "too many registrations", "email address is invalid"});
}

bool isNickServRegisterSuccess(std::string_view line, std::string_view nick) {
  std::string text;
  if (!nickServNotice(line, nick, text)) return false;
  // The denial is tested first: "nickname foo isn't registered." has both "nickname " and "
  // registered." and would pass the last test.
  if (containsAny(text, {"isn't registered", "is not registered"})) return false;
  if (containsAny(text,
                  {"nickname is now registered", "nick is now registered", "nickname registered.",
                   "nick registered.", "nickname registered ", "nick registered ", "has been registered",
                   "account registered", "registration successful", "registered successfully"}))
    return true;
  // This pair allows a name in between, as in "nickname foo registered."
  return containsAny(text, {"nickname ", "nick "}) && containsAny(text, {" registered.", " registered "});
}

bool isIdentifiedModeLine(std::string_view line, std::string_view nick) {
  IRCLine p = parseIRCLine(line);
  if (p.command != "MODE" || trimSpace(nick).empty() || !equalFold(p.arg(0), trimSpace(nick))) return false;
  // The server (a prefix without a user's "!") or NickServ; a user's MODE line is never one.
  if (p.prefix.find('!') != std::string::npos && p.senderNick() != "nickserv") return false;
  // The mode string follows the target, as a middle or a trailing parameter: "+r", "+ir", "+i-x+r".
  std::string_view modes = p.arg(1);
  // The last sign seen governs the letters after it: in "+i-x+r" the r follows a plus and counts,
  // in "+i-r" it does not.
  bool adding = false;
  for (char c : modes) {
    if (c == '+' || c == '-') {
      adding = c == '+';
    } else if (c == 'r' && adding) {
      return true;
    }
  }
  return false;
}

RegisterWait nickServRegisterWait(std::string_view line, std::string_view nick) {
  std::string text;
  if (!nickServNotice(line, nick, text)) return {};
  if (!containsAny(text, {"using this nick for at least", "wait"})) return {};
  auto wait = parseWaitDuration(text, 30s);
  // A parsed zero or negative wait becomes 30 s as well, so found never comes with a wait that is
  // not positive. "wait 2 minutes" gives 120 s.
  if (wait <= 0s) wait = 30s;
  return {wait, true};
}

// No sender is checked here; waitForChannelJoins asks only after it knows that a server sent the
// line.
bool isAuthRequiredMessage(std::string_view text) {
  return containsAny(
      toLower(trimSpace(text)),
      {"registered nick", "must be identified", "identify with nickserv", "only identified users",
       "you need to be identified", "you are not identified", "this channel requires",
       "you must be logged in", "identify to a registered nick", "private message this user"});
}

Error joinAuthRequiredError(std::string_view line) {
  Error sentinel(ErrRegisteredNickRequired);
  // The text grows by the server's line, while the error can still be recognised as
  // ErrRegisteredNickRequired.
  return Error::wrapText(sentinel, fmt::format("{}: {}", sentinel.text(), trimSpace(line)));
}

std::chrono::nanoseconds parseWaitDuration(std::string_view text, std::chrono::nanoseconds fallback) {
  auto words = fields(lowerUnicode(text));
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::string_view w = words[i];
    // from_chars accepts a minus but no plus, so one plus is removed by hand.
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    // The whole word must be a number: "30s" is passed over, and so is one too large for 64 bits.
    // "+-5" is refused, since without its plus it would read as -5.
    if (w.empty() || ec != std::errc() || end != w.data() + w.size() || (words[i][0] == '+' && w[0] == '-'))
      continue;
    const std::string& unit = words[i + 1];
    // The unit must be the very next word; after "5 times" the search goes on. mulSat keeps a huge
    // count of minutes from overflowing.
    if (unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes")
      return secondsSat(mulSat(n, 60));
    if (unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds") return secondsSat(n);
  }
  return fallback;
}

}  // namespace qm::download
