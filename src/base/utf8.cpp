/*
 * Turns UTF-8 bytes into code points and back, and maps their case. decodeRune drives the loop in
 * lowerUnicode, which sends mapped code points back through appendRune, while appendFoldedRune
 * takes one code point already decoded. Both case functions share one locale object, created on
 * first use and kept for the life of the process.
 */
#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace qm {

// i must be below s.size(), since the first byte is read unchecked.
std::size_t decodeRune(std::string_view s, std::size_t i, std::int32_t& rune) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // Set before any test, so each early return of 1 below reports an invalid byte and the caller
  // can step on by one.
  rune = -1;
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 1;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07. E2 82 AC starts as
  // 0x2, then grows to 0x82 and 0x20AC.
  std::int32_t r = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static const std::int32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // minimum, indexed by length, refuses overlong forms: C0 80 decodes to 0, below the 0x80 that
  // two bytes must reach.
  if (r < minimum[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 1;
  rune = r;
  return len;
}

// Does not check the range: -1 would land in the four-byte branch, so callers must handle it
// first, as lowerUnicode does.
void appendRune(std::string& out, std::int32_t r) {
  auto u = static_cast<std::uint32_t>(r);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

namespace {

// The case tables of the C.UTF-8 locale, whatever locale the process runs in.
locale_t unicodeLocale() {
  // Null when the locale cannot be created; both callers then keep non-ASCII code points as they
  // are.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string lowerUnicode(std::string_view text) {
  locale_t loc = unicodeLocale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::int32_t r;
    std::size_t n = decodeRune(text, i, r);
    // The -1 of an invalid byte also passes this test, which keeps it away from appendRune.
    if (r < 0x80) {
      // ASCII and invalid bytes: no table needed, and an invalid byte stays as it was.
      char c = text[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      auto lower = loc != static_cast<locale_t>(nullptr) ? towlower_l(static_cast<wint_t>(r), loc)
                                                         : static_cast<wint_t>(r);
      appendRune(out, static_cast<std::int32_t>(lower));
    }
    i += n;
  }
  return out;
}

void appendFoldedRune(std::u32string& out, std::int32_t rune) {
  if (rune >= 'A' && rune <= 'Z') {
    out.push_back(static_cast<char32_t>(rune - 'A' + 'a'));
    return;
  }
  if (rune < 0x80) {
    out.push_back(static_cast<char32_t>(rune));
    return;
  }
  if (rune == 0xDF || rune == 0x1E9E) {  // sharp s: its upper case is "SS"
    out.append(U"ss");
    return;
  }
  static constexpr std::u32string_view ligatures[] = {U"ff", U"fi", U"fl", U"ffi", U"ffl", U"st", U"st"};
  if (rune >= 0xFB00 && rune <= 0xFB06) {
    // The table follows code point order from U+FB00, so U+FB03 picks index 3, "ffi".
    out.append(ligatures[rune - 0xFB00]);
    return;
  }
  locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) {
    out.push_back(static_cast<char32_t>(rune));
    return;
  }
  auto upper = towupper_l(static_cast<wint_t>(rune), loc);
  // Going up and then down merges variants: final sigma U+03C2 becomes U+03A3, then U+03C3.
  out.push_back(static_cast<char32_t>(towlower_l(upper, loc)));
}

}  // namespace qm
