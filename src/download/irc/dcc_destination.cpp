/*
 * Sorts an IPv4 address into public or not by walking three tables of address ranges, and applies
 * the answer to a DCC offer. validateDCCDestination first deals with a missing offer, a reverse
 * one and a bad port, and only then asks nonPublicReason about the address.
 */
#include "download/irc/dcc_destination.h"

#include <array>

#include "download/irc/xdcc_errors.h"

namespace qm::download {
namespace {

// An address block: its first address, the prefix length in bits, and the text returned for a
// match.
struct Range {
  std::uint32_t base;
  int bits;
  const char* name;
};

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool inRange(std::uint32_t ip, const Range& r) {
  std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
  return (ip & mask) == (r.base & mask);
}

// Tested in this order; the first match names the reason.
constexpr std::array kNotGlobalUnicast{
    Range{ip4(127, 0, 0, 0), 8, "not global unicast"},
    Range{ip4(169, 254, 0, 0), 16, "not global unicast"},
    Range{ip4(224, 0, 0, 0), 4, "not global unicast"},
};
constexpr std::array kPrivate{
    Range{ip4(10, 0, 0, 0), 8, "private"},
    Range{ip4(172, 16, 0, 0), 12, "private"},
    Range{ip4(192, 168, 0, 0), 16, "private"},
};
constexpr std::array kSpecial{
    Range{ip4(0, 0, 0, 0), 8, "0.0.0.0/8"},           Range{ip4(100, 64, 0, 0), 10, "100.64.0.0/10"},
    Range{ip4(192, 0, 0, 0), 24, "192.0.0.0/24"},     Range{ip4(192, 0, 2, 0), 24, "192.0.2.0/24"},
    Range{ip4(198, 18, 0, 0), 15, "198.18.0.0/15"},   Range{ip4(198, 51, 100, 0), 24, "198.51.100.0/24"},
    Range{ip4(203, 0, 113, 0), 24, "203.0.113.0/24"}, Range{ip4(224, 0, 0, 0), 4, "224.0.0.0/4"},
    Range{ip4(240, 0, 0, 0), 4, "240.0.0.0/4"},
};

}  // namespace

std::string nonPublicReason(std::uint32_t ip) {
  if (ip == 0 || ip == 0xFFFFFFFFu) return "not global unicast";
  for (const auto& r : kNotGlobalUnicast)
    if (inRange(ip, r)) return r.name;
  for (const auto& r : kPrivate)
    if (inRange(ip, r)) return r.name;
  for (const auto& r : kSpecial)
    if (inRange(ip, r)) return r.name;
  return "";
}

qm::Status validateDCCDestination(const DCCOffer* offer) {
  if (offer == nullptr) return fail("dcc_missing_offer");
  // This must precede the port test, because a reverse offer carries port 0.
  if (offer->isReverse()) return ok();
  if (!offer->IP || offer->Port < 1 || offer->Port > 65535) return fail(ErrDCCPrivateAddressRejected);
  if (isPublicIPv4(*offer->IP)) return ok();
  return fail(Error::wrap(Error(ErrDCCPrivateAddressRejected), "%w: " + formatIPv4(*offer->IP)));
}

}  // namespace qm::download
