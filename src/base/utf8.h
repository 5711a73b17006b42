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

// Appends the case folding of a code point, for comparing text without regard to case: the lower case of its
// upper case (so that the long s, the final sigma and the Kelvin sign meet s, sigma and k), with the sharp s
// (either case) as "ss" and the Latin ligatures spelled out, as a text upper-cased by a server comes back.
void appendFoldedRune(std::u32string& out, std::int32_t rune);

}  // namespace qm
