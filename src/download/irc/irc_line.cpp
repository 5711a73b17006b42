/*
 * Splits raw IRC lines into parts, cleans their text and tells callers what a line or a failed
 * read means. parseIRCLine is the base: the tests for offers, bot messages and renames judge its
 * parts. Nothing is kept between calls, and functions that need the sender or command of a raw
 * line parse it themselves. The nick belongs to the caller; followNickChange moves it, so it has
 * to run before later lines are compared with that nick.
 */
#include "download/irc/irc_line.h"

#include <cstdint>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "download/irc/xdcc_errors.h"
#include "download/irc/xdcc_options.h"

namespace qm::download {
namespace {

bool isFormattingRune(std::int32_t r) {
  return r == 0x02 || r == 0x03 || r == 0x0F || r == 0x16 || r == 0x1D || r == 0x1F;
}

}  // namespace

std::string IRCLine::senderNick() const {
  return ircPrefixNick(prefix);
}

std::string IRCLine::senderHost() const {
  auto at = prefix.find('@');
  return at == std::string::npos ? std::string() : prefix.substr(at + 1);
}

// For "PRIVMSG #c :hi", arg(0) is "#c", arg(1) is "hi" and arg(2) is empty. The views point into
// this object and die with it.
std::string_view IRCLine::arg(std::size_t i) const {
  if (i < params.size()) return params[i];
  if (i == params.size() && hasTrailing) return trailing;
  return {};
}

bool IRCLine::isNumeric() const {
  return command.size() == 3 && command[0] >= '0' && command[0] <= '9';
}

IRCLine parseIRCLine(std::string_view raw) {
  IRCLine out;
  std::string_view rest = trimSpace(raw);
  if (!rest.empty() && rest[0] == ':') {
    auto blank = rest.find(' ', 1);
    // A leading colon without a blank after it leaves prefix empty, and the word becomes the
    // command with its colon.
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
  // The first " :" starts the text, so "me :a :b" gives the parameter "me" and the text "a :b".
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
    // Repeated blanks give empty pieces, which would shift the numbering that arg relies on.
    if (!f.empty()) out.params.push_back(std::move(f));
  }
  return out;
}

std::string ircPrefixNick(std::string_view prefix) {
  if (prefix.empty()) return "";
  // Without either mark substr takes the whole prefix, so a server name comes back entire.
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
      appendRune(out, 0xFFFD);
    } else if (!isFormattingRune(r)) {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::size_t ircFormattingCodeLength(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  // Up to max characters from j that pass the test.
  auto run = [&](std::size_t j, std::size_t max, auto test) {
    std::size_t n = 0;
    while (n < max && j + n < text.size() && test(static_cast<unsigned char>(text[j + n]))) ++n;
    return n;
  };
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto hex = [](unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
  };
  switch (text[i]) {
    case 0x02:
    case 0x0F:
    case 0x11:
    case 0x16:
    case 0x1D:
    case 0x1E:
    case 0x1F:
      return 1;
    case 0x03: {
      // For the byte 0x03 followed by "04,12x", fg is 2, end moves to i + 3, and the comma with
      // two more digits makes the length 6. Followed by "4,x", the length is 2 and the comma stays
      // text.
      std::size_t fg = run(i + 1, 2, digit);
      if (fg == 0) return 1;
      std::size_t end = i + 1 + fg;
      // The comma belongs to the code only with a background number after it.
      if (end < text.size() && text[end] == ',') {
        if (std::size_t bg = run(end + 1, 2, digit); bg > 0) end += 1 + bg;
      }
      return end - i;
    }
    case 0x04: {
      // Fewer than six hex digits make 0x04 a code on its own, of length 1; a full colour takes 7
      // bytes, a background another 7.
      if (run(i + 1, 6, hex) != 6) return 1;
      std::size_t end = i + 7;
      if (end < text.size() && text[end] == ',' && run(end + 1, 6, hex) == 6) end += 7;
      return end - i;
    }
    default:
      return 0;
  }
}

std::string stripIRCFormattingCodes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = ircFormattingCodeLength(text, i); n > 0) {
      i += n;
    } else {
      // Copying single bytes is enough: no byte of a multi-byte UTF-8 character equals a code, and
      // invalid bytes pass unchanged.
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string ircNoticeText(std::string_view line) {
  IRCLine parsed = parseIRCLine(line);
  return trim(parsed.trailing.empty() ? line : std::string_view(parsed.trailing));
}

std::string nickServText(std::string_view line) {
  // Formatting goes before the trim, so blanks hidden behind a leading bold code are removed too.
  return lowerUnicode(trimSpace(stripIRCFormatting(ircNoticeText(line))));
}

qm::Status checkIRCLineOut(std::string_view line) {
  // The length 3 is given because the set ends in a NUL, which a view made from the literal alone
  // would leave out.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return fail("irc_line_rejected: line contains CR, LF or NUL");
  return ok();
}

Error phaseReadError(std::string_view phase, std::string_view lastMessage, const Error& failure) {
  if (is(failure, ErrEOF) || is(failure, ErrConnClosed)) {
    if (!lastMessage.empty())
      return Error::wrapText(failure, fmt::format("irc_connection_closed_during_{}: last_message={}: {}",
                                                  phase, quote(lastMessage), failure.text()));
    return Error::wrap(failure, fmt::format("irc_connection_closed_during_{}: %w", phase));
  }
  // A time-out drops the original failure. While waiting for the offer, callers get a sentinel
  // they can test with is; the phase channel_join, for one, becomes the text
  // irc_channel_join_timeout.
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
    if (!b.empty() && p.senderNick() == b)
      ircDebugf("IRC PRIVMSG during {} from {}: {}", phase, p.senderNick(), p.trailing);
  } else if (p.isNumeric()) {
    ircDebugf("IRC numeric during {}: {}", phase, trimSpace(line));
  }
}

bool isSelectedDCCOffer(std::string_view line, std::string_view bot, std::string_view nick) {
  IRCLine p = parseIRCLine(line);
  if (bot.empty() || p.prefix.empty() || p.command != "PRIVMSG" || p.params.empty()) return false;
  // The target must be our nick, so what the bot says in a channel is not an offer.
  return equalFold(p.senderNick(), bot) && equalFold(p.params[0], nick);
}

std::string renamedNick(const IRCLine& p, std::string_view nick) {
  // The blank test matters: a NICK line without a prefix has an empty sender, which would equal an
  // empty nick.
  if (p.command != "NICK" || trimSpace(nick).empty() || !equalFold(p.senderNick(), trimSpace(nick)))
    return "";
  // arg(0) covers both "NICK new" and "NICK :new".
  return std::string(trimSpace(p.arg(0)));
}

bool followNickChange(const IRCLine& line, std::string& nick) {
  std::string renamed = renamedNick(line, nick);
  // A NICK line of ours without a new name counts as no rename, so nick is not emptied.
  if (renamed.empty()) return false;
  nick = std::move(renamed);
  return true;
}

BotMessage selectedBotDirectMessage(std::string_view line, std::string_view bot, std::string_view nick) {
  IRCLine p = parseIRCLine(line);
  std::string_view b = trimSpace(bot);
  if (b.empty() || p.prefix.empty() || (p.command != "NOTICE" && p.command != "PRIVMSG") || p.params.empty())
    return {};
  if (!equalFold(p.senderNick(), b) || !equalFold(p.params[0], trimSpace(nick))) return {};
  // found is true even when no text is left after the formatting is gone.
  return {trim(stripIRCFormatting(p.trailing)), true};
}

}  // namespace qm::download
