// CTCP DCC SEND offers as bots send them: a quoted or bare file name, the peer's address in dotted, mapped or
// 32-bit decimal form, the port (0 in a reverse offer) and the size, then an optional token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::download {

struct DCCOffer {
  std::string Filename;             // as sent: quotes removed, not trimmed
  std::optional<std::uint32_t> IP;  // IPv4, host byte order (first byte highest); absent for other addresses
  std::int64_t Port = 0;            // not range-checked here; 0 in a reverse offer
  std::int64_t Size = 0;            // 0 when absent or not a number
  std::string Token;                // trimmed; empty when none
  // The host part of the sender's prefix (nick!user@host) as the IRC server shows it: the address the bot
  // connected from, a cloak or a name; empty when the line has none.
  std::string BotHost;

  // A reverse (passive) offer: the bot asks us to listen and names port 0 and a token.
  bool isReverse() const;
  // "a.b.c.d", or empty text without an address.
  std::string ipText() const;
};

// The offer in one IRC line; an error when the line holds none (the caller only tells the two apart).
qm::Result<DCCOffer> parseDCCSendLine(std::string_view line);

// Dotted IPv4, IPv6 mapping IPv4 (those give an address), another IPv6 (no address, no error), or the
// address as one decimal number from 0 to 4294967295. Anything else fails.
qm::Result<std::optional<std::uint32_t>> parseDCCIP(std::string_view text);

// "a.b.c.d" of an address in host byte order.
std::string formatIPv4(std::uint32_t ip);

}  // namespace qm::download
