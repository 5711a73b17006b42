// UTF-8 code points: decoding, encoding and lower case, independent of the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Decodes the code point at s[i] and returns its length; a byte that does not start valid UTF-8 (overlong,
// surrogate, beyond U+10FFFF, cut short) gives rune = -1 and length 1.
std::size_t decodeRune(std::string_view s, std::size_t i, std::int32_t& rune);

// Appends the UTF-8 form of a code point.
void appendRune(std::string& out, std::int32_t rune);

// Lower case by Unicode's simple case mapping (the C.UTF-8 tables); bytes that are not valid UTF-8 pass
// unchanged.
std::string lowerUnicode(std::string_view text);

}  // namespace qm
