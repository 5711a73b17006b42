/*
 * Reads a "DCC SEND" offer out of a complete IRC line. parseDCCSendLine cuts out the CTCP part,
 * takes the file name off the front and splits the rest into address, port, size and an optional
 * token; the sender's host comes from the line itself. Whether the address and port are acceptable
 * is not decided here.
 */
#include "download/irc/dcc_offer.h"

#include <arpa/inet.h>
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "download/irc/irc_line.h"

namespace qm::download {
namespace {

// The whole text must be a number that fits Int. With allowSign one leading plus is skipped, as
// from_chars does not accept it; without it a minus is refused too.
template <typename Int>
bool parseDecimal(std::string_view s, Int& out, bool allowSign) {
  if (allowSign && !s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty() || (!allowSign && s[0] == '-')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Port 0 alone is not enough: without a token the offer is not reverse.
bool DCCOffer::isReverse() const {
  return Port == 0 && !trimSpace(Token).empty();
}

std::string DCCOffer::ipText() const {
  return IP ? formatIPv4(*IP) : std::string();
}

std::string formatIPv4(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

// Has three outcomes: an address in host byte order, an error for unreadable text, or success
// without a value for an IPv6 address that maps no IPv4 one.
qm::Result<std::optional<std::uint32_t>> parseDCCIP(std::string_view raw) {
  std::string text = trim(raw);
  if (text.empty()) return fail("dcc: empty address");
  if (std::count(text.begin(), text.end(), '.') == 3) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::optional<std::uint32_t>(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::optional<std::uint32_t>();
      const auto* b = v6.s6_addr;
      return std::optional<std::uint32_t>((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                                          (std::uint32_t{b[14]} << 8) | std::uint32_t{b[15]});
    }
    return fail("dcc: invalid address " + quote(text));
  }
  std::uint32_t n = 0;
  if (!parseDecimal(text, n, false)) return fail("dcc: invalid address " + quote(text));
  return std::optional<std::uint32_t>(n);
}

qm::Result<DCCOffer> parseDCCSendLine(std::string_view line) {
  auto first = line.find('\x01');
  auto last = line.rfind('\x01');
  // Equal positions mean a single delimiter, so nothing is framed.
  if (first == std::string_view::npos || first == last) return fail("dcc: no CTCP message");
  std::string_view framed = trimSpace(line.substr(first + 1, last - first - 1));
  if (!hasPrefix(framed, "DCC SEND")) return fail("dcc: not a DCC SEND");
  std::string_view rest = trimSpace(framed.substr(8));
  if (rest.empty()) return fail("dcc: empty DCC SEND");

  DCCOffer offer;
  std::string_view remainder;
  // Quotes let a file name contain blanks; an unquoted one ends at the first blank.
  if (rest[0] == '"') {
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return fail("dcc: unterminated file name");
    offer.Filename = std::string(rest.substr(1, close - 1));
    remainder = rest.substr(close + 1);
  } else {
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail("dcc: DCC SEND without address");
    offer.Filename = std::string(rest.substr(0, blank));
    remainder = trimSpace(rest.substr(blank + 1));
  }
  auto f = fields(remainder);
  if (f.size() < 3) return fail("dcc: DCC SEND needs address, port and size");
  auto ip = parseDCCIP(f[0]);
  if (!ip) return fail(ip.error());
  offer.IP = *ip;
  if (!parseDecimal(f[1], offer.Port, true)) return fail("dcc: invalid port " + quote(f[1]));
  // An unreadable size does not spoil the offer, unlike a bad port. The reset matters because
  // "12x" fails with 12 already stored.
  if (!parseDecimal(f[2], offer.Size, true)) offer.Size = 0;
  if (f.size() > 3) offer.Token = trim(f[3]);
  offer.BotHost = parseIRCLine(line).senderHost();
  return offer;
}

}  // namespace qm::download
