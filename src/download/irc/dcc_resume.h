// Asking the bot to continue a transfer: CTCP "DCC RESUME" and the bot's "DCC ACCEPT".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/dcc_offer.h"
#include "download/irc/irc_reader.h"

namespace qm::download {

struct DCCAccept {
  std::string Filename;
  std::int64_t Port = 0;      // 1 to 65535
  std::int64_t Position = 0;  // above 0
};

// The "DCC ACCEPT" inside the CTCP frame of line: a quoted or bare name, then exactly a port and a position.
qm::Result<DCCAccept> parseDCCAccept(std::string_view line);

// A name that may travel inside a CTCP DCC line we send: no CR, LF, NUL, 0x01 or double quote, which could
// end the line, the CTCP frame or the quoted name early.
bool safeDCCName(std::string_view name);

enum class ResumeAnswer {
  NotAsked,    // the offer or the offset allows no resume request; nothing was sent
  Accepted,    // the bot accepted exactly our position
  Unanswered,  // no answer in time: the bot may still accept, so the offer's starting byte is in doubt
  Mismatched,  // accepted for another name, port or position: the bot may send from there, now or later
};

// Sends "DCC RESUME" for offset and waits up to wait (8 s when not positive) for an exact "DCC ACCEPT" from
// the bot. An error for a failed write or read, or the context's end. PINGs are answered while waiting, and a
// NICK from our nick (a server that renames us) moves nick: the bot's answer is addressed to the nick we have
// when it answers.
qm::Result<ResumeAnswer> negotiateDCCResume(const Context& ctx, LineReader& irc, std::string_view bot,
                                            std::string& nick, const DCCOffer& offer, std::int64_t offset,
                                            std::chrono::nanoseconds wait);

}  // namespace qm::download
