/*
 * Asks the bot to continue a file from a given byte and sorts the outcome into four answers. The
 * request goes out as a PRIVMSG, then lines are read from the same connection until the bot's DCC
 * ACCEPT comes, the wait runs out, or the context ends. Name, port and position must all match,
 * because a sender starting at another byte would not fit the partial file. Other lines read
 * meanwhile are dropped.
 */
#include "download/irc/dcc_resume.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "download/irc/irc_line.h"

namespace qm::download {
namespace {

// Names the negotiation in the error of a failed write.
constexpr std::string_view kPhaseResumeNegotiation = "resume_negotiation";

// Succeeds only when the whole text is one number: from_chars stops at the first foreign
// character, so "12x" ends early and is refused, as is a value beyond 64 bits.
bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool safeDCCName(std::string_view name) {
  // The explicit length keeps the NUL in the set; a view of the bare literal would stop there and
  // lose 0x01 and the quote.
  return name.find_first_of(std::string_view("\r\n\0\x01\"", 5)) == std::string_view::npos;
}

qm::Result<DCCAccept> parseDCCAccept(std::string_view line) {
  auto first = line.find('\x01');
  auto last = line.rfind('\x01');
  if (first == std::string_view::npos || first == last) return fail("dcc: no CTCP message");
  std::string_view framed = trimSpace(line.substr(first + 1, last - first - 1));
  if (!hasPrefix(framed, "DCC ACCEPT ")) return fail("dcc: not a DCC ACCEPT");
  std::string_view rest = trimSpace(framed.substr(11));
  DCCAccept a;
  std::string_view remainder;
  if (!rest.empty() && rest[0] == '"') {
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return fail("dcc: unterminated file name");
    a.Filename = std::string(rest.substr(1, close - 1));
    remainder = rest.substr(close + 1);
  } else {
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail("dcc: DCC ACCEPT without port");
    a.Filename = std::string(rest.substr(0, blank));
    remainder = rest.substr(blank + 1);
  }
  auto f = fields(remainder);
  if (f.size() != 2) return fail("dcc: DCC ACCEPT needs a port and a position");
  if (!parseInt(f[0], a.Port) || a.Port < 1 || a.Port > 65535) return fail("dcc: invalid port");
  if (!parseInt(f[1], a.Position) || a.Position <= 0) return fail("dcc: invalid position");
  return a;
}

qm::Result<ResumeAnswer> negotiateDCCResume(const Context& ctx, LineReader& irc, std::string_view bot,
                                            std::string& nick, const DCCOffer& offer, std::int64_t offset,
                                            std::chrono::nanoseconds wait) {
  // The offset must lie strictly inside the file, so an offer without a positive size is never
  // asked about.
  if (offer.Port < 1 || offer.Port > 65535 || offset <= 0 || offset >= offer.Size ||
      !safeDCCName(offer.Filename))
    return ResumeAnswer::NotAsked;
  IRCConn& conn = irc.conn();
  const std::string request = fmt::format(
      "\x01"
      "DCC RESUME {} {} {}\x01",
      quote(offer.Filename), offer.Port, offset);
  if (auto st = writeIRCPrivmsg(conn, bot, request); !st)
    return fail(ircWriteError(ctx, kPhaseResumeNegotiation, "PRIVMSG " + std::string(bot), st.error()));
  if (wait <= std::chrono::nanoseconds::zero()) wait = std::chrono::seconds(8);
  // One deadline covers the whole wait, so channel chatter cannot prolong it.
  const auto deadline = IRCConn::Clock::now() + std::chrono::duration_cast<IRCConn::Clock::duration>(wait);
  struct ClearDeadline {
    IRCConn& c;
    ~ClearDeadline() { c.setReadDeadline({}); }
  } clear{conn};
  for (;;) {
    if (ctx.canceled()) return fail(ctx.errOrCanceled());
    if (IRCConn::Clock::now() >= deadline) return ResumeAnswer::Unanswered;
    auto line = readIRCLineWithDeadline(ctx, irc, deadline);
    if (!line) {
      if (ctx.canceled()) return fail(ctx.errOrCanceled());
      if (is(line.error(), ErrReadDeadline)) return ResumeAnswer::Unanswered;
      return fail(line.error());
    }
    // Everything after "PING " is echoed, so "PING :abc" gets "PONG :abc".
    if (hasPrefix(*line, "PING ")) {
      if (auto st = writeIRCLine(conn, "PONG " + line->substr(5), deadline); !st)
        return fail(ircWriteError(ctx, kPhaseResumeNegotiation, "PONG", st.error()));
      continue;
    }
    if (followNickChange(parseIRCLine(*line), nick)) continue;
    if (!isSelectedDCCOffer(*line, bot, nick) || !contains(*line, "DCC ACCEPT")) continue;
    // The first matching line settles it: even an ACCEPT that fails to parse counts as Mismatched.
    auto accept = parseDCCAccept(*line);
    if (accept && accept->Filename == offer.Filename && accept->Port == offer.Port &&
        accept->Position == offset)
      return ResumeAnswer::Accepted;
    return ResumeAnswer::Mismatched;
  }
}

}  // namespace qm::download
