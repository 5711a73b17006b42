// Which peers a DCC transfer may connect to: public unicast IPv4 only. An offer is outside input, and an
// address in it must not turn the client into a probe of the user's own network or of special-use ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "download/irc/dcc_offer.h"

namespace qm::download {

// Why an IPv4 address (host byte order) is no public peer: "" when it is one.
// "not global unicast", "private" or the special range it lies in ("100.64.0.0/10").
std::string nonPublicReason(std::uint32_t ip);
inline bool isPublicIPv4(std::uint32_t ip) {
  return nonPublicReason(ip).empty();
}

// Nothing for an acceptable peer (and for a reverse offer, where the bot connects to us); otherwise
// "dcc_missing_offer", the bare ErrDCCPrivateAddressRejected for a missing address or a port outside 1 to
// 65535, or "dcc_private_address_rejected: <dotted address>".
qm::Status validateDCCDestination(const DCCOffer* offer);

}  // namespace qm::download
