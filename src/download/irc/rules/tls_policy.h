// The TLS choice of an IRC job, checked on its own: no TLS library behind it, so the instruction check can
// use it without the transport. It keeps the transport's namespace, where its callers are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace qm::download {

// "" counts as "strict"; modes are compared exactly. Plain-text errors without a cause.
qm::Status validateIRCTLSPolicy(bool tls, std::string_view mode, std::string_view pin);

// The 32 bytes of a pin in canonical standard Base64 (44 characters with padding), or nothing.
std::optional<std::array<std::uint8_t, 32>> decodeSPKIPin(std::string_view pin);

}  // namespace qm::download
