/*
 * Lower-cases UTF-8 text one code point at a time: ASCII bytes directly, the rest through decode,
 * towlower_l and put. There is no Unicode normalisation, so a letter with a combining accent and
 * its single-code-point form stay different.
 */
#include "archive/name_fold.h"

#include <locale.h>
#include <wctype.h>

namespace qm::archive {
namespace {

// Built once on first use and kept for the life of the process. A separate locale object makes
// folding independent of whatever setlocale has selected.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr) ? l : ::newlocale(LC_CTYPE_MASK, "C", nullptr);
  }();
  return loc;
}

// Writes c as UTF-8 without checking its range. U+00E9 takes the two-byte form, 0xc0 | 0x03 and
// 0x80 | 0x29, giving c3 a9.
void put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// The code point at s[i] and its length; length 0 for a byte that does not start valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b0 = b(0);
  std::size_t len = b0 >= 0xf0 && b0 <= 0xf4 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc2 && b0 < 0xe0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  c = len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3f);
  }
  // Overlong forms and surrogates are refused: e0 80 af would otherwise decode to 0x2f, a plain
  // slash.
  if ((len == 3 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) ||
      (len == 4 && (c < 0x10000 || c > 0x10ffff))) {
    return 0;
  }
  return len;
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : static_cast<char>(byte));
      ++i;
      continue;
    }
    char32_t c = 0;
    std::size_t len = decode(s, i, c);
    if (len == 0) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    put(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8Locale())));
    // Advances by the input's length, as the lower-case form may take a different number of bytes.
    i += len;
  }
  return out;
}

}  // namespace qm::archive
