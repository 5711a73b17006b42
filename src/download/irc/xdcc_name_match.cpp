/*
 * Decides whether two file names mean the same file by trying rules from strict to loose and
 * stopping at the first that settles it. Both names are cleaned first, then the extensions must
 * agree, and only then are the bases compared: whole, without bracketed parts and separators, by
 * shared words, and by containment. The later helpers expect cleaned text, as they do not lower
 * the case themselves, except the token split, which cleans its input again.
 */
#include "download/irc/xdcc_name_match.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "download/irc/irc_line.h"

namespace qm::download {
namespace {

void collapseUnderscores(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  s = std::move(out);
}

std::string trimChars(std::string_view s, std::string_view cut) {
  auto b = s.find_first_not_of(cut);
  // Text made only of cut characters ends here, so the length below is never computed from npos.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(cut);
  return std::string(s.substr(b, e - b + 1));
}

// The length of the UTF-8 sequence starting at s[i] (1 for a byte that starts none), so that multi-byte
// characters are walked whole.
std::size_t runeLen(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  // A sequence cut off by the end of the text counts as single bytes, so the walk still advances
  // and never reads past the end.
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::string cleanFilename(std::string_view name) {
  std::string s = trim(lowerUnicode(name));
  std::replace(s.begin(), s.end(), ' ', '_');
  // Must follow the replacement, since blanks next to underscores form new runs: "a _ b" becomes
  // "a___b" and then "a_b".
  collapseUnderscores(s);
  return s;
}

std::string filenameExt(std::string_view cleaned) {
  auto dot = cleaned.rfind('.');
  // A trailing dot counts as no extension, so "name." and "name" pass the extension check and then
  // match as base_exact.
  if (dot == std::string_view::npos || dot + 1 == cleaned.size()) return "";
  return std::string(cleaned.substr(dot + 1));
}

std::string stripFilenameExt(std::string_view cleaned) {
  auto dot = cleaned.rfind('.');
  return std::string(dot == std::string_view::npos ? cleaned : cleaned.substr(0, dot));
}

// Keeps only text outside all brackets, with one depth per kind: "[grp]_my_show_(1080p)" gives
// "my_show". A closer without an opener is dropped, while an opener that is never closed drops the
// rest of the name.
std::string stripBracketSegments(std::string_view name) {
  int round = 0, square = 0, curly = 0;
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = runeLen(name, i);
    char c = name[i];
    if (n == 1 && (c == '(' || c == '[' || c == '{')) {
      ++(c == '(' ? round : c == '[' ? square : curly);
    } else if (n == 1 && (c == ')' || c == ']' || c == '}')) {
      int& depth = c == ')' ? round : c == ']' ? square : curly;
      if (depth > 0) --depth;
    } else if (round == 0 && square == 0 && curly == 0) {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  collapseUnderscores(out);
  return trimChars(out, "_-. ");
}

std::string coreFilenameBase(std::string_view base) {
  std::string s = stripBracketSegments(base);
  // Separators go only after the brackets are stripped, so "my_show_-_01" and "my.show.01" both
  // become "myshow01".
  std::erase_if(s, [](char c) { return c == '_' || c == '-' || c == '.'; });
  return trim(s);
}

std::vector<std::string> significantFilenameTokens(std::string_view base) {
  std::string s = cleanFilename(base);
  for (char& c : s) {
    // Brackets only separate words here, so words inside them still count, unlike in the core.
    if (std::string_view("()[]{}.- ").find(c) != std::string_view::npos) c = '_';
  }
  std::vector<std::string> out;
  for (auto& piece : split(s, "_")) {
    std::string t = trim(piece);
    auto digits = std::count_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Drops pieces of up to two bytes and those at least half digits: "1080p" (8 >= 5) and "x264"
    // (6 >= 4) go, "show2" (2 < 5) stays.
    if (t.size() <= 2 || static_cast<std::size_t>(2 * digits) >= t.size()) continue;
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

NameMatch filenameMatchDetailed(std::string_view expected, std::string_view offered) {
  std::string e = cleanFilename(expected), o = cleanFilename(offered);
  // Comes before the equality test, which would call two empty names exact.
  if (e.empty() || o.empty()) return {false, "empty"};
  if (e == o) return {true, "exact"};
  if (filenameExt(e) != filenameExt(o)) return {false, "extension_mismatch"};
  std::string eb = stripFilenameExt(e), ob = stripFilenameExt(o);
  if (eb == ob) return {true, "base_exact"};
  std::string ec = coreFilenameBase(eb), oc = coreFilenameBase(ob);
  // Names that are wholly bracketed have empty cores, which must not count as equal.
  if (!ec.empty() && ec == oc) return {true, "core_exact"};
  auto et = significantFilenameTokens(eb), ot = significantFilenameTokens(ob);
  std::size_t shared = 0;
  for (const auto& t : ot) shared += std::find(et.begin(), et.end(), t) != et.end() ? 1 : 0;
  std::size_t m = std::min(et.size(), ot.size());
  // Needs four distinct words in the shorter list and forgives one: 3 shared of 4 match, 2 of 4 do
  // not. Extra words in the longer list cost nothing.
  if (m > 3 && shared + 1 >= m) return {true, "token_high_overlap"};
  if (!ec.empty() && !oc.empty()) {
    const std::string& shorter = ec.size() <= oc.size() ? ec : oc;
    const std::string& longer = ec.size() <= oc.size() ? oc : ec;
    // The shorter core needs at least 12 bytes, so a short common title inside a longer name is
    // not enough.
    if (longer.find(shorter) != std::string::npos && shorter.size() > 11) return {true, "core_contains"};
  }
  return {false, "different"};
}

}  // namespace qm::download
