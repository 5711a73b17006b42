// The IRC line rules shared by the XDCC session, the DCC receive, the keep-alive watch and the manual
// NickServ exchange: the split of a line into its parts, formatting removal, the checks on lines we send, the
// phase errors of a read, which lines are logged, and the tests that pick out the selected bot's messages.
//
// Every decision about a line is made on its parsed parts (command, parameters, trailing text), never on a
// substring of the raw line: text in a channel can contain anything, including digits that look like a
// numeric or words that look like a command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"  // lowerUnicode, which every reader of IRC text uses
#include "download/progress.h"

namespace qm::download {

// Failures of a read on an IRC or DCC connection, besides ErrEOF (the peer ended the stream).
inline constexpr Sentinel ErrIOTimeout{"i/o timeout"};
// The connection was closed by this side (the closer on cancellation): never a clean end of stream.
inline constexpr Sentinel ErrConnClosed{"use of closed network connection"};
// A read whose own deadline passed. The text is the deadline signal that callers compare.
inline constexpr Sentinel ErrReadDeadline{"nickserv_handshake_timeout"};
// A peer line longer than kMaxIRCLineBytes.
inline constexpr Sentinel ErrIRCLineTooLong{"irc_line_too_long"};

// No reader keeps more than this many bytes of one line; a longer line is an error, so a peer that never
// sends a line end cannot make us buffer without bound.
inline constexpr std::size_t kMaxIRCLineBytes = 8192;

struct IRCLine {
  std::string prefix;               // the sender without the leading ":"; may be empty
  std::string command;              // upper case
  std::vector<std::string> params;  // the middle parameters (targets, channels, modes)
  std::string trailing;             // the text after " :" (or after a leading ":"), trimmed; may be empty
  bool hasTrailing = false;         // a trailing parameter was present (even an empty one)

  // The sender's nick in lower case.
  std::string senderNick() const;
  // The host part of a "nick!user@host" prefix as the server shows it; empty without one.
  std::string senderHost() const;
  // The i-th parameter counting the trailing one last (as the protocol numbers them), or empty text.
  std::string_view arg(std::size_t i) const;
  bool isNumeric() const;  // three characters, the first a digit
};

IRCLine parseIRCLine(std::string_view line);

// The prefix cut before its first "!" or "@", trimmed and lower-cased; empty for an empty prefix.
std::string ircPrefixNick(std::string_view prefix);

// Removes bold, colour, reset, reverse, italic and underline characters (colour digits stay); invalid UTF-8
// comes out as U+FFFD, one per byte.
std::string stripIRCFormatting(std::string_view text);

// The length of the formatting code that starts at text[i], 0 when none does: bold, italic, underline,
// strikethrough, monospace, reverse and reset are one byte; a colour (\x03) takes up to two digits and, after
// a comma, up to two more; a hex colour (\x04) six hex digits and, after a comma, six more.
std::size_t ircFormattingCodeLength(std::string_view text, std::size_t i);
// The text without any formatting code, colour numbers included, as a reader is shown it.
std::string stripIRCFormattingCodes(std::string_view text);

// The text of a notice as sent: its trailing text, or the whole line when that is empty, trimmed.
std::string ircNoticeText(std::string_view line);
// The lower-case, formatting-free text of a notice (ircNoticeText).
std::string nickServText(std::string_view line);

// A line to be written must contain no CR, LF or NUL, or a name or text taken from a server, a bot or a file
// could end our line early and start a command of its own. The error does not quote the line, which may
// carry a password.
qm::Status checkIRCLineOut(std::string_view line);

// The three phases of a session whose reads have their own errors.
inline constexpr std::string_view kPhaseHandshake = "handshake";
inline constexpr std::string_view kPhaseChannelJoin = "channel_join";
inline constexpr std::string_view kPhaseWaitingForOffer = "waiting_for_offer";

// What a read failure of a phase becomes:
//   end of stream or a closed connection: "irc_connection_closed_during_<phase>[: last_message=%q]: %w";
//   the deadline or another time-out: ErrDCCOfferTimeout while waiting for the offer, else
//   "irc_<phase>_timeout";
//   anything else (a cancellation among them): "irc_<phase>_failed: %w".
Error phaseReadError(std::string_view phase, std::string_view lastMessage, const Error& failure);

// Logs an ERROR line, and traces notices, the bot's private messages and numerics, for a phase.
void logRelevantIRCLine(std::string_view phase, std::string_view line, std::string_view bot);

// A PRIVMSG from the bot to our nick (CTCP offers and answers travel this way). A blank bot matches nothing.
bool isSelectedDCCOffer(std::string_view line, std::string_view bot, std::string_view nick);

// The new nick of a NICK line whose source is nick (compared without regard to case): the server or services
// renamed us, or a change of ours took effect. Empty for every other line.
std::string renamedNick(const IRCLine& line, std::string_view nick);
// Moves nick to its new name when line renames it (renamedNick); false, and nick unchanged, otherwise.
bool followNickChange(const IRCLine& line, std::string& nick);

// The formatting-free, trimmed text of a NOTICE or PRIVMSG from the bot to our nick; found false otherwise.
struct BotMessage {
  std::string text;
  bool found = false;
};
BotMessage selectedBotDirectMessage(std::string_view line, std::string_view bot, std::string_view nick);

}  // namespace qm::download
