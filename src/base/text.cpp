/*
 * Text helpers for trimming, splitting, comparing, escaping and quoting. Those that care about
 * whitespace or unprintable characters walk the string rune by rune through decodeRune, where a
 * negative rune marks input that is not valid UTF-8; the others work on plain bytes. Case
 * conversion touches ASCII letters alone. The escapers and quote show bad bytes as \xNN instead of
 * dropping them, so odd input stays visible in the result.
 */
#include "base/text.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.h"

namespace qm {
namespace {

// Takes code points, not bytes: 0x85 and 0xA0 match only when properly encoded in UTF-8, and the
// negative rune of a bad byte is never a space.
bool isSpaceRune(std::int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Whether a rune prints as itself inside quotes (letters, marks, numbers, punctuation, symbols, the space).
bool printable(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;  // soft hyphen
  // Spaces other than the plain one are escaped by quote, so a no-break space cannot pass for an
  // ordinary one.
  if (isSpaceRune(r) && r != ' ') return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  return true;
}

// What a terminal or a log reader would act on rather than show: controls, the characters that end a line
// in some readers, and the bidirectional controls that reorder what follows them.
bool escapedInLog(std::int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return true;
  if (r == 0x2028 || r == 0x2029) return true;
  if (r == 0x200E || r == 0x200F || r == 0x061C) return true;
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// With backslashes set, a literal backslash is doubled, so a name holding the four characters \x0a
// comes out as \\x0a and differs from an escaped line feed. Without it the two look alike.
std::string escapeForLog(std::string_view s, bool backslashes) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::int32_t r;
    std::size_t n = decodeRune(s, i, r);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r < 0x80 && escapedInLog(r)) {
      out += fmt::format("\\x{:02x}", r);
    } else if (escapedInLog(r)) {
      out += fmt::format("\\u{:04x}", r);
    } else if (r == '\\' && backslashes) {
      out += "\\\\";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string printableName(std::string_view name) {
  return escapeForLog(name, true);
}

std::string printableText(std::string_view text) {
  return escapeForLog(text, false);
}

// Returns a view into s, so the result must not outlive the caller's text. Input of nothing but
// spaces gives an empty view.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::int32_t r;
    std::size_t n = decodeRune(s, start, r);
    if (!isSpaceRune(r)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Walk back to the start of the last rune.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    std::int32_t r;
    // For a trailing U+3000, bytes E3 80 80, k has stopped at E3 and the decode covers three
    // bytes, which lands exactly on end.
    std::size_t n = decodeRune(s, k, r);
    if (k + n != end) {  // not a whole rune: treat the last byte alone
      // In "a" followed by a stray 0x80, the walk back reaches "a", whose one byte falls short of
      // end. Judging 0x80 alone ends the trim there and keeps the byte.
      k = end - 1;
      decodeRune(s, k, r);
    }
    if (!isSpaceRune(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string trim(std::string_view s) {
  return std::string(trimSpace(s));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Lowering ASCII never changes the length, so unequal sizes settle the answer without making
  // copies. Non-ASCII letters must match exactly.
  return a.size() == b.size() && toLower(a) == toLower(b);
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  // substr clamps to the end of s, so a shorter s simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, as the unsigned subtraction would wrap for a suffix longer than
  // s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at pos again and again without advancing, so the whole text
  // is returned as one part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t pos = 0;
  for (;;) {
    auto next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      // The tail is added even when empty: "a,,b," split at "," gives "a", "", "b", "", and empty
      // input gives one empty part.
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // start is npos while between fields, so runs of spaces and spaces at either end yield no empty
  // entries, unlike split.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::int32_t r;
    std::size_t n = decodeRune(s, i, r);
    if (isSpaceRune(r)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::int32_t r;
    std::size_t n = decodeRune(s, i, r);
    // Tested before the other cases, because printable and the switch expect a real code point.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x80)
            out += fmt::format("\\x{:02x}", r);
          else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", r);
          else
            out += fmt::format("\\U{:08x}", r);
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::int32_t r;
    i += decodeRune(s, i, r);
    if (r < 0) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  // Empty text is refused, and so are signs and spaces. The length is not limited, so a caller
  // converting the digits still has to handle overflow.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace qm
