/*
 * Splits raw IRC lines into prefix, command, parameters and trailing text, and uses that split to
 * pick out messages of one bot, normalise service replies and log traffic. The matchers take raw
 * lines and parse them anew, so apart from one cached locale nothing is kept between calls. Text
 * cleaning walks UTF-8 through decodeRune, which advances at least one byte per step, so malformed
 * input cannot stall its loops.
 */
#include "download/irc_line.h"

#include <locale.h>
#include <wctype.h>
#include <cstdint>

#include "base/log.h"
#include "base/text.h"
#include "download/xdcc_errors.h"
#include "download/xdcc_options.h"

namespace qm::download {
namespace {

// Decodes the rune at s[i]; returns its length, with rune = -1 for an invalid byte (length 1).
std::size_t decodeRune(std::string_view s, std::size_t i, std::int32_t& rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  rune = -1;
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  // A stray continuation byte (0x80 to 0xBF) matches no lead pattern and gets length 0, and a
  // sequence cut off by the end of the text is refused before its missing bytes are read.
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 1;
  // The mask keeps the payload bits of the lead byte. For C3 A9 the length is 2 and the mask 0x1F,
  // so r starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
  std::int32_t r = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static const std::int32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past Unicode's end. C0 80 would decode to 0,
  // below the two-byte minimum 0x80, so it counts as an invalid byte and decoding resumes at the
  // next one.
  if (r < minimum[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 1;
  rune = r;
  return len;
}

// Expects a non-negative rune; the -1 that decodeRune reports must be handled by the caller first.
void appendRune(std::string& out, std::int32_t r) {
  auto u = static_cast<std::uint32_t>(r);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

bool isFormattingRune(std::int32_t r) {
  return r == 0x02 || r == 0x03 || r == 0x0F || r == 0x16 || r == 0x1D || r == 0x1F;
}

// The Unicode case tables of the C.UTF-8 locale, independent of the process locale.
locale_t unicodeLocale() {
  // Created once and kept for the life of the process. newlocale returns null when the system
  // lacks this locale, so users must check for that.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string IRCLine::senderNick() const {
  return ircPrefixNick(prefix);
}

// The trailing text counts as the parameter after the last middle one: with two params and a
// trailing text, arg(2) is the trailing text and arg(3) is empty. The view borrows from this line
// and must not outlive it.
std::string_view IRCLine::arg(std::size_t i) const {
  if (i < params.size()) return params[i];
  if (i == params.size() && hasTrailing) return trailing;
  return {};
}

bool IRCLine::isNumeric() const {
  return command.size() == 3 && command[0] >= '0' && command[0] <= '9';
}

// ":Bot!u@h PRIVMSG me :hi there" gives prefix "Bot!u@h", command "PRIVMSG", params {"me"} and
// trailing "hi there". An empty line gives an empty command, not an error.
IRCLine parseIRCLine(std::string_view raw) {
  IRCLine out;
  std::string_view rest = trimSpace(raw);
  if (!rest.empty() && rest[0] == ':') {
    auto blank = rest.find(' ', 1);
    if (blank != std::string_view::npos) {
      out.prefix = std::string(rest.substr(1, blank - 1));
      rest = trimSpace(rest.substr(blank + 1));
    }
  }
  std::string_view params;
  auto blank = rest.find(' ');
  if (blank == std::string_view::npos) {
    out.command = toUpper(trimSpace(rest));
  } else {
    out.command = toUpper(trimSpace(rest.substr(0, blank)));
    params = trimSpace(rest.substr(blank + 1));
  }
  std::string_view middle = params;
  // The first " :" ends the parameters, so later colons stay in the text. In "PING :x" trimming
  // has already removed the blank before the colon, which is why a leading colon needs its own
  // branch. hasTrailing tells an empty trailing text from an absent one.
  if (auto colon = params.find(" :"); colon != std::string_view::npos) {
    out.trailing = trim(params.substr(colon + 2));
    out.hasTrailing = true;
    middle = params.substr(0, colon);
  } else if (!params.empty() && params[0] == ':') {
    out.trailing = trim(params.substr(1));
    out.hasTrailing = true;
    middle = {};
  }
  for (auto& f : split(middle, " ")) {
    // Repeated blanks produce empty pieces; keeping them would shift the parameter indexes.
    if (!f.empty()) out.params.push_back(std::move(f));
  }
  return out;
}

// Without "!" or "@" the cut is npos and the whole prefix is returned, as for a server name.
std::string ircPrefixNick(std::string_view prefix) {
  if (prefix.empty()) return "";
  auto cut = prefix.find_first_of("!@");
  return toLower(trimSpace(prefix.substr(0, cut)));
}

std::string stripIRCFormatting(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::int32_t r;
    std::size_t n = decodeRune(text, i, r);
    if (r < 0) {
      // An invalid byte becomes U+FFFD, three bytes in UTF-8, so the result can be longer than the
      // input.
      appendRune(out, 0xFFFD);
    } else if (!isFormattingRune(r)) {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The lower-case form may take a different number of bytes, so offsets into the input do not carry
// over to the result. Without the locale, non-ASCII runes pass unchanged.
std::string lowerUnicode(std::string_view text) {
  locale_t loc = unicodeLocale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::int32_t r;
    std::size_t n = decodeRune(text, i, r);
    if (r < 0x80) {
      // ASCII and invalid bytes: no table needed, and an invalid byte stays as it was.
      char c = text[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      auto lower = loc != static_cast<locale_t>(nullptr) ? towlower_l(static_cast<wint_t>(r), loc)
                                                         : static_cast<wint_t>(r);
      appendRune(out, static_cast<std::int32_t>(lower));
    }
    i += n;
  }
  return out;
}

std::string nickServText(std::string_view line) {
  IRCLine parsed = parseIRCLine(line);
  std::string text = parsed.trailing.empty() ? std::string(line) : parsed.trailing;
  // Trims again after stripping, because removing a leading control character can expose blanks
  // behind it.
  return lowerUnicode(trimSpace(stripIRCFormatting(trimSpace(text))));
}

qm::Status checkIRCLineOut(std::string_view line) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it. A
  // CR or LF inside the line could make the server read the rest as a second command.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("irc_line_rejected: line contains CR, LF or NUL");
  return ok();
}

// Closed connections and other failures keep the original error wrapped, while timeouts become new
// errors that carry only the phase. A deadline in a phase named "join" would give
// "irc_join_timeout"; waiting for the offer has its own sentinel.
Error phaseReadError(std::string_view phase, std::string_view lastMessage, const Error& failure) {
  if (is(failure, ErrEOF) || is(failure, ErrConnClosed)) {
    if (!lastMessage.empty())
      return Error::wrapText(failure, fmt::format("irc_connection_closed_during_{}: last_message={}: {}",
                                                  phase, quote(lastMessage), failure.text()));
    return Error::wrap(failure, fmt::format("irc_connection_closed_during_{}: %w", phase));
  }
  if (is(failure, ErrReadDeadline) || is(failure, ErrIOTimeout)) {
    if (phase == kPhaseWaitingForOffer) return Error(ErrDCCOfferTimeout);
    return Error(fmt::format("irc_{}_timeout", phase));
  }
  return Error::wrap(failure, fmt::format("irc_{}_failed: %w", phase));
}

void logRelevantIRCLine(std::string_view phase, std::string_view line, std::string_view bot) {
  IRCLine p = parseIRCLine(line);
  if (p.command == "ERROR") {
    log::printf("IRC ERROR during {}: {}", phase, p.trailing);
  } else if (p.command == "NOTICE") {
    ircDebugf("IRC NOTICE during {} from {}: {}", phase, p.senderNick(), p.trailing);
  } else if (p.command == "PRIVMSG") {
    std::string b = toLower(trimSpace(bot));
    // senderNick is already lower case, so the bot name is lowered to match. Private messages from
    // other senders are not logged.
    if (!b.empty() && p.senderNick() == b)
      ircDebugf("IRC PRIVMSG during {} from {}: {}", phase, p.senderNick(), p.trailing);
  } else if (p.isNumeric()) {
    ircDebugf("IRC numeric during {}: {}", phase, trimSpace(line));
  }
}

// Checks only sender and addressee; whether the text really holds a DCC offer is left to the
// caller.
bool isSelectedDCCOffer(std::string_view line, std::string_view bot, std::string_view nick) {
  IRCLine p = parseIRCLine(line);
  if (bot.empty() || p.prefix.empty() || p.command != "PRIVMSG" || p.params.empty()) return false;
  return equalFold(p.senderNick(), bot) && equalFold(p.params[0], nick);
}

BotMessage selectedBotDirectMessage(std::string_view line, std::string_view bot, std::string_view nick) {
  IRCLine p = parseIRCLine(line);
  std::string_view b = trimSpace(bot);
  if (b.empty() || p.prefix.empty() || (p.command != "NOTICE" && p.command != "PRIVMSG") || p.params.empty())
    return {};
  if (!equalFold(p.senderNick(), b) || !equalFold(p.params[0], trimSpace(nick))) return {};
  // The true flag tells a matching message with empty text from no match, which returns the
  // default value.
  return {trim(stripIRCFormatting(p.trailing)), true};
}

}  // namespace qm::download
