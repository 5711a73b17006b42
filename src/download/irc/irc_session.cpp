/*
 * Takes one job from its resolved address to the DCC receive: dial, register, identify, join,
 * request. A phase starts only when the one before it succeeded, and all of them work on one
 * IRCSession, which carries the nick, the reader and the secrets. Registration is a single read
 * loop under one deadline that tries each line in a fixed order: ban, PING, rename, nick
 * collision, SASL, welcome. Bans and collisions count only when the server itself sent them, and a
 * failed write ends the phase with that phase's error.
 */
#include "download/irc/irc_session.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "base/saturate.h"
#include "base/text.h"
#include "download/irc/irc_join.h"
#include "download/irc/rules/nick.h"
#include "download/irc/xdcc_errors.h"
#include "download/irc/xdcc_request.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

// "3days" gives 3 with unit "days"; the number must be whole, decimal and positive.
bool readCount(std::string_view word, std::string_view unit, std::int64_t& n) {
  if (!hasSuffix(word, unit)) return false;
  std::string_view digits = word.substr(0, word.size() - unit.size());
  // A unit standing alone, as in "3 days" written as two words, leaves no digits and is no match.
  if (digits.empty()) return false;
  // from_chars takes no plus sign or blank and reports overflow, so "+3days" and a number beyond
  // 64 bits are refused; the end test refuses "3xdays", where parsing stops at the x.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() && n > 0;
}

// The first word that is a whole count of days or hours decides; zero means the text names no such
// time. The units are compared in lower case, so the caller lowers the text first. "(2days)," is
// stripped to "2days" and gives 2 * 86400 = 172800 s.
std::chrono::nanoseconds retryHint(std::string_view lower) {
  for (const auto& raw : fields(lower)) {
    std::string_view w = raw;
    constexpr std::string_view punct = "()[]{}.,;:!?";
    while (!w.empty() && punct.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && punct.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    std::int64_t n = 0;
    // A word such as "sundays" has the suffix but fails in readCount, and the search goes on with
    // the next word.
    if (hasSuffix(w, "days")) {
      if (readCount(w, "days", n)) return secondsSat(mulSat(n, 24 * 3600));
    } else if (hasSuffix(w, "day")) {
      if (readCount(w, "day", n)) return secondsSat(mulSat(n, 24 * 3600));
    } else if (hasSuffix(w, "hours")) {
      if (readCount(w, "hours", n)) return secondsSat(mulSat(n, 3600));
    } else if (hasSuffix(w, "hour")) {
      if (readCount(w, "hour", n)) return secondsSat(mulSat(n, 3600));
    }
  }
  return 0ns;
}

// What a G-line's message shows of its line.
std::string gLineText(std::string_view line) {
  return trim(stripIRCFormatting(line));
}

// The replies that another nick can cure: in use (433), collision (436), temporarily unavailable
// (437).
bool isCollisionNumeric(const IRCLine& p) {
  return isServerLine(p) && (p.command == "433" || p.command == "436" || p.command == "437");
}

// The candidate cut so that its suffix (what follows the nick it grew from) survives the length limit: a
// nick already at the limit would otherwise come back unchanged from every candidate.
std::string fitNick(std::string_view candidate, std::string_view grewFrom) {
  std::string nick = irc::SanitizeNick(candidate);
  // substr throws when its start lies past the end; with the min, a candidate shorter than
  // grewFrom simply has an empty suffix.
  std::string_view suffix = std::string_view(candidate).substr(std::min(grewFrom.size(), candidate.size()));
  // A suffix as long as the limit leaves no room for the nick, and the unsigned subtraction below
  // would wrap for a longer one.
  if (suffix.empty() || nick.ends_with(suffix) || suffix.size() >= irc::kMaxNickLength) return nick;
  // With a limit of 9, "abcdefghi|2" grown from "abcdefghi" has the suffix "|2"; the nick is cut
  // to 9 - 2 = 7 characters and the result is "abcdefg|2".
  return irc::SanitizeNick(std::string(grewFrom).substr(0, irc::kMaxNickLength - suffix.size()) +
                           std::string(suffix));
}

// The next nick after a collision, never one this registration has sent already; ErrNickUnavailable once
// kMaxNickCollisions have been refused, so that a server that refuses every nick is not flooded with them.
qm::Status takeNextNick(const Context& ctx, IRCSession& s, std::vector<std::string>& sent,
                        IRCConn::TimePoint deadline) {
  // A candidate that repeats a sent nick is passed over; the turns bound that too.
  for (int turn = 0; turn < 2 * kMaxNickCollisions && sent.size() <= std::size_t{kMaxNickCollisions};
       ++turn) {
    // One call sends one nick. sent already holds the first nick of the registration, so ten calls
    // can send another and the eleventh finds 11 entries and gives up.
    std::size_t next = s.candidate + 1;
    if (next >= s.candidates.size()) {
      // The number comes from the index, so at index 4 "moss" becomes "moss|5". It grows from the
      // nick sent last, so a refusal of that one gives "moss|5|6".
      s.candidates.push_back(fitNick(fmt::format("{}|{}", s.nick, next + 1), s.nick));
    }
    // Moved on even when the nick is then passed over; otherwise the next turn would look at the
    // same entry again.
    s.candidate = next;
    std::string nick = irc::SanitizeNick(s.candidates[next]);
    // Compared after sanitising, because sent holds the nicks in the form in which they went out.
    if (nick.empty() || std::find(sent.begin(), sent.end(), nick) != sent.end()) continue;
    if (auto st = s.write(ctx, kPhaseHandshake, "NICK " + nick, deadline); !st) return st;
    // Changed only after the write succeeded, so that s.nick stays the nick last sent.
    s.nick = nick;
    sent.push_back(std::move(nick));
    return ok();
  }
  log::printf("IRC nick refused {} times on {}; giving up", sent.size(), s.host);
  return fail(ErrNickUnavailable);
}

// The stored name is trimmed for the test only and otherwise goes out as it is. The fallback reads
// the nick at the moment of the login, so after a collision it is the new one.
std::string saslUser(const IRCSession& s) {
  std::string_view stored = s.options.SASLUsername;
  return trimSpace(stored).empty() ? s.nick : std::string(stored);
}

// The SASL steps of registration; an error ends the session.
qm::Status saslStep(const Context& ctx, IRCSession& s, const IRCLine& p, bool& capEnded,
                    IRCConn::TimePoint deadline) {
  auto write = [&](std::string_view line) { return s.write(ctx, kPhaseHandshake, line, deadline); };
  // In "CAP * ACK :sasl" the parameters are "*", "ACK" and the list. saslStarted keeps a repeated
  // ACK from starting the exchange twice.
  if (!s.saslStarted && p.command == "CAP" && equalFold(p.arg(1), "ACK")) {
    for (const auto& cap : fields(toLower(p.arg(2)))) {
      if (cap == "sasl") {
        s.saslStarted = true;
        return write("AUTHENTICATE PLAIN");
      }
    }
    return ok();
  }
  // The server's go-ahead, "AUTHENTICATE +" or "AUTHENTICATE :+"; never answered before we asked for SASL.
  if (s.saslStarted && p.command == "AUTHENTICATE" && isServerLine(p) && p.arg(0) == "+") {
    std::string blob = saslPlainBlob(saslUser(s), s.options.SASLPassword);
    // As it went out: a server that quotes our AUTHENTICATE back must not put it into a log.
    s.secrets.add(blob);
    return write("AUTHENTICATE " + blob);
  }
  if (!isServerLine(p)) return ok();
  // A server holds back its welcome until CAP END, so success must send it. Success can be told by
  // both 900 and 903; the first one sends CAP END and capEnded silences the second.
  if (p.command == "903" || p.command == "900") {
    if (capEnded) return ok();
    capEnded = true;
    return write("CAP END");
  } else if (p.command == "904" || p.command == "905" || p.command == "906" || p.command == "907") {
    // The refusal is the news, whether or not the server still hears us.
    (void)s.send("CAP END", deadline);
    return fail(ErrSASLAuthFailed);
  }
  return ok();
}

// The TLS policy and pin matter only for a TLS address; a plain one is dialled without looking at
// them.
qm::Result<std::unique_ptr<IRCConn>> connectSession(const Context& ctx, const XDCCOptions& o,
                                                    const IRCAddress& addr) {
  if (!addr.TLS) return dialTCP(ctx, addr.Host, addr.Port, o.ConnectTimeout);
  if (o.TLSVerification == "unverified")
    log::printf(
        "IRC TLS warning: certificate identity verification disabled by explicit network policy for {}:{}",
        addr.Host, addr.Port);
  return dialTLS(ctx, addr.Host, addr.Port, o.ConnectTimeout,
                 ircTLSConfigForPolicy(addr.Host, o.TLSVerification, o.TLSSPKIPinSHA256));
}

}  // namespace

bool isServerLine(const IRCLine& line) {
  return line.prefix.find('!') == std::string::npos;
}

// Sender and command are checked before the text, so a user's message that quotes a ban is dropped
// early. "ERROR :Closing Link: (Banned, retry in 2days)" matches by "banned" with "closing link"
// and gets a RetryAfter of 172800 s.
std::optional<IRCGLineError> parseIRCGLine(std::string_view line) {
  IRCLine p = parseIRCLine(line);
  if (!isServerLine(p) || (p.command != "NOTICE" && p.command != "ERROR" && p.command != "465"))
    return std::nullopt;
  std::string text = gLineText(line);
  std::string lower = lowerUnicode(text);
  bool gline = contains(lower, "g-lined") || contains(lower, "g:line") ||
               (contains(lower, "banned") && contains(lower, "closing link"));
  if (!gline) return std::nullopt;
  return IRCGLineError{.Message = text, .RetryAfter = retryHint(lower)};
}

bool IRCSession::followNickChange(const IRCLine& line) {
  // The free function called next overwrites nick, so the old one is copied for the log. The call
  // is qualified because the member's own name hides that function.
  const std::string was = nick;
  if (!download::followNickChange(line, nick)) return false;
  log::printf("IRC nick on {} changed by the server: {} -> {}", host, quote(was), quote(secrets(nick)));
  return true;
}

qm::Status IRCSession::write(const Context& ctx, std::string_view phase, std::string_view line,
                             IRCConn::TimePoint limit) {
  auto st = send(line, limit);
  if (st) return st;
  writeFailed = true;
  return fail(ircWriteError(ctx, phase, line, st.error(), limit));
}

// Three results: nothing when the line is no PING, a good status when it was answered, and an
// error that must end the phase. "PING :abc" is answered with "PONG :abc", everything after the
// first five characters.
std::optional<qm::Status> IRCSession::answerPing(const Context& ctx, std::string_view phase,
                                                 std::string_view line, IRCConn::TimePoint limit) {
  if (!hasPrefix(line, "PING ")) return std::nullopt;
  return write(ctx, phase, "PONG " + std::string(line.substr(5)), limit);
}

std::optional<Error> IRCSession::gLine(std::string_view line) const {
  // The ban is recognised on the raw line, so that clearing the secrets cannot change whether it
  // counts as one.
  auto g = parseIRCGLine(line);
  if (!g) return std::nullopt;
  // From the line as sent: stripping keeps a colour's digits, which would hide a secret they split.
  g->Message = gLineText(secrets(line));
  return g->error();
}

qm::Status registerIRCSession(const Context& ctx, IRCSession& s) {
  // A failure here shows in the NICK that follows.
  if (s.options.SASLEnabled) (void)s.send("CAP REQ :sasl");
  // These two writes have no phase deadline yet and are bounded by kIRCWriteTimeout alone.
  if (auto st = s.write(ctx, kPhaseHandshake, "NICK " + s.nick); !st) return st;
  if (auto st = s.write(ctx, kPhaseHandshake,
                        fmt::format("USER {} 0 * :{}", s.options.Username, s.options.Realname));
      !st)
    return st;
  s.candidates = irc::NickCandidates(s.nick);
  s.candidate = 0;
  std::vector<std::string> sentNicks{s.nick};
  // Set once for the whole registration: collisions, PINGs and SASL steps do not extend it.
  auto deadline = addSat(IRCConn::Clock::now(), s.options.ConnectTimeout);
  std::string last;
  bool capEnded = false;
  for (;;) {
    auto line = s.readForPhase(ctx, deadline, last, kPhaseHandshake);
    if (!line) return fail(line.error());
    logRelevantIRCLine(kPhaseHandshake, s.secrets(*line), s.options.Bot);
    // Tested before anything else, so that a banned session sends no further line.
    if (auto g = s.gLine(*line)) return fail(*g);
    if (auto st = s.answerPing(ctx, kPhaseHandshake, *line, deadline)) {
      if (!*st) return *st;
      continue;
    }
    IRCLine p = parseIRCLine(*line);
    if (s.followNickChange(p)) continue;
    if (isCollisionNumeric(p)) {
      if (auto st = takeNextNick(ctx, s, sentNicks, deadline); !st) return st;
      continue;
    }
    if (s.options.SASLEnabled) {
      // There is no continue after a SASL step: the same line still reaches the welcome test, and
      // saslStep lets a 001 pass.
      if (auto st = saslStep(ctx, s, p, capEnded, deadline); !st) return st;
    }
    if (p.command == "001" && isServerLine(p)) break;
  }
  // Reported only after the welcome, so a refused candidate never reaches the callback.
  if (s.options.OnNickSelected) s.options.OnNickSelected(s.nick);
  return ok();
}

DownloadOutcome runXDCCSession(const Context& ctx, const std::string& destination, std::int64_t bytesPerSec,
                               std::shared_ptr<Progress> progress, XDCCOptions options,
                               const DCCReceiver& receiver) {
  DownloadOutcome out;
  // Set first, so that a job that fails before the request still returns the caller's progress.
  out.progress = progress;
  auto addr = resolveIRCAddress(options);
  if (!addr) {
    out.error = addr.error();
    return out;
  }
  if (options.DownloadMethod == "irc_command") {
    log::printf("IRC job: host={} port={} tls={} channel={} bot={} method=irc_command", addr->Host,
                addr->Port, addr->TLS, options.Channel, options.Bot);
  } else {
    log::printf("IRC job: host={} port={} tls={} channel={} bot={} method=xdcc_numeric package={}",
                addr->Host, addr->Port, addr->TLS, options.Channel, options.Bot, options.Package);
  }
  auto conn = connectSession(ctx, options, *addr);
  if (!conn) {
    out.error = conn.error();
    return out;
  }
  IRCSession s;
  s.options = std::move(options);
  // Must stand before registration, which logs each line it reads through these secrets. It reads
  // s.options, since options has been moved from.
  s.secrets = ircSecrets(s.options, s.options.Nick);
  s.host = addr->Host;
  s.conn = std::move(*conn);
  s.reader = std::make_unique<LineReader>(*s.conn);
  s.nick = s.options.Nick;
  // Stopped before the connection goes, on every way out.
  struct Watch {
    ConnCloser closer;
    ~Watch() { closer.stop(); }
  } watch{closeConnOnContext(ctx, *s.conn)};

  // Keeps the error of the phase that failed; the && chain below then skips the later phases.
  auto step = [&](qm::Status st) {
    if (!st) out.error = st.error();
    return st.has_value();
  };
  if (step(registerIRCSession(ctx, s)) && step(identifyAfterRegistration(ctx, s)) &&
      step(joinRequiredChannels(ctx, s)))
    out = requestAndReceive(ctx, s, destination, bytesPerSec, std::move(progress), receiver);
  return out;
}

}  // namespace qm::download
