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

// Sends "DCC RESUME" for offset and waits up to wait (8 s when not positive) for an exact "DCC ACCEPT" from
// the bot. true when accepted; false when the request is not possible or no answer came in time; an error for
// a mismatching answer ("dcc_resume_accept_mismatch"), a failed write or read, or the context's end. PINGs
// are answered while waiting.
qm::Result<bool> negotiateDCCResume(const Context& ctx, LineReader& irc, std::string_view bot,
                                    std::string_view nick, const DCCOffer& offer, std::int64_t offset,
                                    std::chrono::nanoseconds wait);

}  // namespace qm::download
