#include "download/irc/nickserv_exchange.h"

#include <algorithm>
#include <initializer_list>
#include <regex>

#include <openssl/rand.h>

#include "base/text.h"
#include "config/irc_word.h"
#include "download/irc/email_address.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_line.h"
#include "download/irc/irc_notices.h"
#include "download/irc/irc_reader.h"
#include "download/irc/irc_tls.h"
#include "download/irc/secret_redactor.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDialTimeout = 8s;
// A waiting demand is retried this long after the period has passed, and never sooner than 1 s from now.
constexpr auto kRetryMargin = 2s;
constexpr auto kMinRetryDelay = 1s;

// Redaction matches its patterns on at most this many bytes, taken after the literal secrets are gone: far
// more than the characters shown, so that replacements that shorten the text still leave enough to fill
// them, and little enough that the pattern matching stays cheap whatever a server sends.
constexpr std::size_t kRedactInputCap = 2048;
constexpr std::size_t kNoticeShownChars = 240;

constexpr std::string_view kUnconfirmed =
    "NickServ registration outcome unconfirmed. Do not register again; return to IRC setup and use Verify "
    "for the saved nick.";

Error unconfirmedNickServError(const std::string& lastNotice) {
  if (lastNotice.empty()) return errorf("{} No NickServ reply was recognized.", kUnconfirmed);
  return errorf("{} Last NickServ notice: {}", kUnconfirmed, lastNotice);
}

NickServProgress progress(std::string kind, std::string message = {}, std::int64_t waitSeconds = 0) {
  return NickServProgress{.Kind = std::move(kind), .Message = std::move(message), .WaitSeconds = waitSeconds};
}

NickServOutcome failed(bool pending, Error err) {
  return NickServOutcome{.identified = false, .pending = pending, .err = std::move(err)};
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains(text, p); });
}

// A notice that the account still awaits its confirmation ("your email address is not confirmed").
bool stillUnconfirmed(std::string_view text) {
  return containsAny(text,
                     {"not confirmed", "unconfirmed", "not yet confirmed", "not verified", "not activated"});
}

bool isASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The length of the UTF-8 sequence at s[i] and its code point; an invalid byte counts as one unit of its own
// (code point -1).
std::size_t nextRune(std::string_view s, std::size_t i, long& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = -1;
    return 1;
  }
  cp = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = -1;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

// The first cap bytes at a character boundary, without a word the cut went through: a piece of an address
// or a code would no longer match its pattern and would show.
std::string_view capBeforePatterns(std::string_view s) {
  if (s.size() <= kRedactInputCap) return s;
  std::size_t cut = kRedactInputCap;
  if (!isASCIISpace(s[cut])) {
    while (cut > 0 && !isASCIISpace(s[cut - 1])) --cut;
  }
  return s.substr(0, cut);
}

std::string redactPatterns(std::string text) {
  // The text is lower case already.
  static const std::regex link(R"(https?://[^\s]+)");
  static const std::regex email(R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})");
  static const std::regex announced(R"(\b(code|token|password|passcode|key)\s*(?:is\s+|[:=]\s*)([^\s]+))");
  static const std::regex verb(R"(\b(confirm|verify|activate)\s+([a-z0-9_-]{6,})\b)");
  text = std::regex_replace(text, link, "[link redacted]");
  text = std::regex_replace(text, email, "[email redacted]");
  text = std::regex_replace(text, announced, "$1 [redacted]");
  return std::regex_replace(text, verb, "$1 [redacted]");
}

}  // namespace

bool validIRCAtom(std::string_view s) {
  return config::serviceWordFault(s, kMaxIRCAtomBytes) == config::WordFault::None &&
         s.find(':') == std::string_view::npos;
}

std::string redactedNickServNotice(std::string_view text, std::string_view password, std::string_view email,
                                   std::string_view code) {
  SecretRedactor secrets;
  for (std::string_view secret : {password, email, code}) secrets.add(secret);
  // The secrets go while the formatting codes that may split them are still there to be seen.
  std::string s = lowerUnicode(stripIRCFormattingCodes(secrets(text)));
  s = redactPatterns(std::string(capBeforePatterns(s)));
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < kNoticeShownChars; ++chars) {
    long cp = 0;
    std::size_t n = nextRune(s, i, cp);
    if ((cp >= 0 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F)) {
      out += ' ';
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return trim(out);
}

qm::Result<std::string> generateRegistrationPassword(
    const std::function<Status(unsigned char*, std::size_t)>& random) {
  unsigned char raw[kNickServPasswordLength];
  if (auto st = random(raw, sizeof raw); !st) return fail(st.error());
  static_assert(kNickServPasswordAlphabet.size() == 64);
  std::string out;
  // 64 divides 256, so the low six bits of a uniform byte are uniform over the alphabet.
  for (unsigned char b : raw) out += kNickServPasswordAlphabet[b & 63];
  return out;
}

qm::Result<std::string> NewNickServPassword() {
  return generateRegistrationPassword([](unsigned char* buf, std::size_t n) -> Status {
    if (RAND_bytes(buf, static_cast<int>(n)) != 1) return fail("random source failed");
    return ok();
  });
}

namespace {

Status validate(const NickServRequest& req) {
  bool hostOK =
      !req.Host.empty() && req.Host.find_first_of(std::string_view(" \r\n\t\0", 5)) == std::string::npos;
  if (!validIRCAtom(req.Nick) || !validIRCAtom(req.Password) || !hostOK || req.Port < 1 || req.Port > 65535)
    return fail("invalid NickServ configuration");
  if (req.Action == "register") {
    if (!isBareEmailAddress(trimSpace(req.Email)) || !validIRCAtom(req.Email))
      return fail("valid registration email required");
  } else if (req.Action == "confirm") {
    if (!validIRCAtom(req.Code)) return fail("invalid confirmation code");
  } else if (req.Action != "verify") {
    return fail("invalid NickServ action");
  }
  return ok();
}

std::string nickServCommand(const NickServRequest& req) {
  if (req.Action == "register") return fmt::format("REGISTER {} {}", req.Password, trimSpace(req.Email));
  if (req.Action == "confirm") return "CONFIRM " + req.Code;
  return "IDENTIFY " + req.Password;
}

void answerPing(IRCConn& conn, std::string_view line) {
  // A failed answer shows up as the next read's failure.
  (void)writeIRCLine(conn, "PONG " + trim(line.substr(5)));
}

// Registration with the server: the welcome time, or the failure.
qm::Result<Clock::time_point> registerWithServer(const Context& ctx, IRCConn& conn, LineReader& reader,
                                                 const NickServRequest& req, std::string& nick,
                                                 Clock::time_point deadline) {
  for (;;) {
    auto line = readIRCLineWithDeadline(ctx, reader, deadline);
    if (!line) return fail(Error::wrap(line.error(), "IRC registration handshake failed: %w"));
    if (hasPrefix(*line, "PING ")) {
      answerPing(conn, *line);
      continue;
    }
    IRCLine p = parseIRCLine(*line);
    // Services rename a nick left unidentified, and what they say next goes to the new one.
    if (followNickChange(p, nick)) continue;
    if (p.command == "001") {
      req.report(progress("ready"));
      return Clock::now();
    }
    if (p.command == "433" || p.command == "436" || p.command == "437")
      return fail("nickname is not available; choose another nick");
    if (p.command == "ERROR") return fail("IRC network rejected connection");
  }
}

// Lines are read here on the exchange's own task, in slices that end at the retry time when one is set, so
// the retry needs no timer task: a partial line stays in the reader across the slices.
NickServOutcome manualNickServExchangeContext(const Context& ctx, IRCConn& conn, const NickServRequest& req,
                                              Clock::time_point deadline) {
  LineReader reader(conn);
  if (auto st = writeIRCLine(conn, "NICK " + req.Nick); !st) return failed(false, st.error());
  if (auto st = writeIRCLine(conn, "USER quillmoss 0 * :quillmoss manual registration"); !st)
    return failed(false, st.error());
  std::string nick = req.Nick;  // the nick we are known by, which the server or services may change
  auto welcome = registerWithServer(ctx, conn, reader, req, nick, deadline);
  if (!welcome) return failed(false, welcome.error());

  const bool isRegister = req.Action == "register", isConfirm = req.Action == "confirm",
             isVerify = req.Action == "verify";
  // Services take a confirmation code only from a nick identified to its account (anope answers anything
  // else with "Invalid passcode."), so a confirmation identifies first.
  if (isConfirm) {
    if (auto st = writeIRCPrivmsg(conn, "NickServ", "IDENTIFY " + req.Password); !st)
      return failed(false, st.error());
  }
  const std::string command = nickServCommand(req);
  if (auto st = writeIRCPrivmsg(conn, "NickServ", command); !st) return failed(false, st.error());
  req.report(progress("sent"));

  bool pending = false, retried = false, identifySent = isVerify || isConfirm;
  // For a confirmation: NickServ accepted the password, and it accepted the code. Only both make the nick
  // identified to a confirmed account.
  bool identifiedSeen = false, confirmed = false;
  std::string lastNotice;
  std::optional<Clock::time_point> retryAt;
  for (;;) {
    if (ctx.canceled()) return failed(pending, unconfirmedNickServError(lastNotice));
    auto line = readIRCLineWithDeadline(ctx, reader, retryAt ? std::min(*retryAt, deadline) : deadline);
    if (!line) {
      if (ctx.canceled()) return failed(pending, unconfirmedNickServError(lastNotice));
      if (retryAt && is(line.error(), ErrReadDeadline) && Clock::now() >= *retryAt) {
        retryAt.reset();
        if (auto st = writeIRCPrivmsg(conn, "NickServ", command); !st)
          return failed(pending,
                        Error::wrap(st.error(), "NickServ retry on the existing IRC connection failed: %w"));
        req.report(progress("retry"));
        retried = true;
        continue;
      }
      if (pending) return NickServOutcome{.identified = false, .pending = true, .err = std::nullopt};
      return failed(false, unconfirmedNickServError(lastNotice));
    }
    if (hasPrefix(*line, "PING ")) {
      answerPing(conn, *line);
      continue;
    }
    if (followNickChange(parseIRCLine(*line), nick)) continue;
    // The +r mode set on our nick by the server or NickServ says what NickServ's acknowledgement says.
    const bool identifiedByMode = isIdentifiedModeLine(*line, nick);
    if (!identifiedByMode && !isNickServSource(*line, nick)) continue;

    const std::string text = identifiedByMode ? std::string() : nickServText(*line);
    if (!identifiedByMode) {
      lastNotice = redactedNickServNotice(ircNoticeText(*line), req.Password, req.Email, req.Code);
      if (!lastNotice.empty()) req.report(progress("notice", lastNotice));
    }

    if (isVerify && containsAny(text, {"isn't registered", "is not registered", "not registered"}))
      return failed(pending,
                    Error("NickServ confirms this nick is not registered. The saved credentials have not "
                          "been changed; do not use Verify until registration succeeds."));
    if (isRegister) {
      RegisterWait wait = nickServRegisterWait(*line, nick);
      if (wait.found &&
          (contains(text, "using this nick for at least") ||
           (contains(text, "wait") && containsAny(text, {"before registering", "to register"})))) {
        if (retried)
          return failed(pending,
                        errorf("NickServ still requires a waiting period after one retry. The existing "
                               "nick and password are unchanged. Notice: {}",
                               lastNotice));
        if (wait.wait > kNickServMaxRegisterWait)
          return failed(pending,
                        errorf("NickServ requires more than 65 seconds of connection time, exceeding "
                               "this registration session limit. Notice: {}",
                               lastNotice));
        if (!retryAt) {
          auto now = Clock::now();
          retryAt = std::max(*welcome + wait.wait + kRetryMargin, now + kMinRetryDelay);
          auto delay = *retryAt - now;
          req.report(progress("waiting", "", (delay + 500ms) / 1s));
        }
        continue;
      }
    }
    // Services log a nick in when it registers, and then answer its IDENTIFY with "already identified".
    if (identifiedByMode || isNickServIdentifySuccess(*line, nick) || text == "+r" ||
        containsAny(text, {"already identified", "already logged in"})) {
      if (isConfirm && !confirmed) {
        identifiedSeen = true;
        continue;
      }
      req.report(progress("identified"));
      return NickServOutcome{.identified = true, .pending = false, .err = std::nullopt};
    }
    if (isNickServIdentifyFailure(*line, nick) ||
        (isNickServRegisterFailure(*line, nick) && !isNickServAlreadyRegistered(*line, nick)))
      return failed(pending, errorf("NickServ rejected the request. Notice: {}", lastNotice));
    if (isRegister && isNickServAlreadyRegistered(*line, nick))
      return failed(pending, Error("nick is already registered; use existing NickServ credentials"));
    if (isConfirm && containsAny(text, {"confirmed", "success", "verified", "activated"}) &&
        !stillUnconfirmed(text)) {
      pending = confirmed = true;
      if (identifiedSeen) {
        req.report(progress("identified"));
        return NickServOutcome{.identified = true, .pending = false, .err = std::nullopt};
      }
      continue;
    }
    if (isRegister && isNickServRegisterSuccess(*line, nick)) {
      if (!identifySent) {
        if (auto st = writeIRCPrivmsg(conn, "NickServ", "IDENTIFY " + req.Password); !st)
          return failed(true, st.error());
      }
      pending = identifySent = true;
      continue;
    }
    if (containsAny(text, {"email", "confirmation", "activate", "verify", "code"})) {
      // The reminder that comes with identifying to an unconfirmed account, before the code's answer.
      if (isConfirm && !confirmed && stillUnconfirmed(text)) {
        pending = true;
        continue;
      }
      if (!isVerify) return NickServOutcome{.identified = false, .pending = true, .err = std::nullopt};
      pending = true;
    }
  }
}

}  // namespace

NickServOutcome ManualNickServ(const Context& ctx, const NickServRequest& req) {
  if (auto st = validate(req); !st) return failed(false, st.error());
  const auto limit = req.Action == "register" ? kNickServRegisterLimit : kNickServOtherLimit;
  auto [ectx, cancel] = withTimeout(ctx, limit);
  req.report(progress("connecting"));
  auto conn = dialTLS(ectx, req.Host, req.Port, kDialTimeout, ircTLSConfigWithRoots(req.Host, ""));
  if (!conn) {
    cancel();
    return failed(false, Error::wrap(conn.error(), "secure IRC connection failed: %w"));
  }
  req.report(progress("connected"));
  // Reads and writes end 1 s before the exchange's context does, so a silent server is told apart from the
  // end of the time limit.
  auto deadline = Clock::now() + limit - 1s;
  (*conn)->setWriteDeadline(deadline);
  auto closer = closeConnOnContext(ectx, **conn);
  NickServOutcome out = manualNickServExchangeContext(ectx, **conn, req, deadline);
  closer.stop();
  cancel();
  (*conn)->closeByUs();
  return out;
}

}  // namespace qm::download
