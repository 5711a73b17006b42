/*
 * Decides whether a TLS flag, a verification mode and a pin fit together, and decodes the pin.
 * Both functions work on their arguments alone and keep no state.
 */
#include "download/irc/rules/tls_policy.h"

#include <algorithm>

#include "base/base64.h"

namespace qm::download {

qm::Status validateIRCTLSPolicy(bool tls, std::string_view mode, std::string_view pin) {
  if (mode.empty()) mode = "strict";
  // Tested after the empty mode has become "strict", so a plain connection passes with either. Any
  // other mode without TLS gets this error, even an unknown one.
  if (!tls && mode != "strict") return fail("irc_tls_policy_requires_tls");
  if (mode == "pinned") {
    if (!decodeSPKIPin(pin)) return fail("irc_tls_invalid_spki_pin");
    return ok();
  }
  if (mode == "strict" || mode == "unverified") {
    // A pin that would have no effect is refused instead of being ignored.
    if (!pin.empty()) return fail("irc_tls_unexpected_pin");
    return ok();
  }
  return fail("irc_tls_unknown_verification_mode");
}

std::optional<std::array<std::uint8_t, 32>> decodeSPKIPin(std::string_view pin) {
  // Strict decoding refuses stray bits and missing padding; only the canonical form of 32 bytes passes.
  auto bytes = base64Decode(pin);
  if (!bytes || bytes->size() != 32 || base64Encode(*bytes) != pin) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace qm::download
