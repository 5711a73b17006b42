// The standard Base64 alphabet with padding (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

std::string base64Encode(std::string_view bytes);
// Strict decoding: standard alphabet, padded to a multiple of four, no white space. Anything else gives
// nullopt.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace qm
