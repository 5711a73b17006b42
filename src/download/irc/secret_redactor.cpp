#include "download/irc/secret_redactor.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "download/irc/irc_line.h"

namespace qm::download {
namespace {

// quote() escapes rune by rune, so the escaped secret is what stands in a quoted text that holds it.
std::string escaped(std::string_view secret) {
  std::string q = quote(secret);
  return q.substr(1, q.size() - 2);
}

// A byte that is not valid UTF-8 folds to a value no code point has, so it matches only itself.
constexpr char32_t kInvalidByteBase = 0x110000;

// One way of reading a text: its case-folded characters, each with the bytes of the text it came from.
struct View {
  std::u32string folded;
  std::vector<std::pair<std::size_t, std::size_t>> source;  // [begin, end) in the text, per folded unit
};

enum class Formatting { Kept, CodesOnly, CodesAndNumbers };

View read(std::string_view text, Formatting formatting) {
  View v;
  v.folded.reserve(text.size());
  v.source.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (formatting != Formatting::Kept) {
      if (std::size_t code = ircFormattingCodeLength(text, i); code > 0) {
        i += formatting == Formatting::CodesOnly ? 1 : code;
        continue;
      }
    }
    std::int32_t rune;
    std::size_t n = decodeRune(text, i, rune);
    if (rune < 0) {
      v.folded.push_back(kInvalidByteBase + static_cast<unsigned char>(text[i]));
    } else {
      appendFoldedRune(v.folded, rune);
    }
    v.source.resize(v.folded.size(), {i, i + n});
    i += n;
  }
  return v;
}

std::u32string folded(std::string_view text) {
  return read(text, Formatting::Kept).folded;
}

}  // namespace

void SecretRedactor::add(std::string_view secret) {
  std::string_view s = trimSpace(secret);
  if (s.empty()) return;
  for (std::u32string form : {folded(s), folded(escaped(s))}) {
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
  }
  // Longest first, so that a secret inside another one does not leave the rest of the longer one standing.
  std::sort(forms_.begin(), forms_.end(), [](const std::u32string& a, const std::u32string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
}

std::string SecretRedactor::operator()(std::string_view text) const {
  if (forms_.empty()) return std::string(text);
  // Byte ranges of the text to replace, found in each reading: as sent, without the formatting codes (a
  // colour's numbers left standing, as some clients show them), and without the codes and their numbers.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (Formatting f : {Formatting::Kept, Formatting::CodesOnly, Formatting::CodesAndNumbers}) {
    View v = read(text, f);
    for (std::size_t i = 0; i < v.folded.size();) {
      auto at = std::find_if(forms_.begin(), forms_.end(), [&](const std::u32string& form) {
        return v.folded.compare(i, form.size(), form) == 0;
      });
      if (at == forms_.end()) {
        ++i;
        continue;
      }
      spans.emplace_back(v.source[i].first, v.source[i + at->size() - 1].second);
      i += at->size();
    }
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t k = 0; k < spans.size();) {
    auto [begin, end] = spans[k];
    // Overlapping finds of the readings make one replacement.
    for (++k; k < spans.size() && spans[k].first < end; ++k) end = std::max(end, spans[k].second);
    out.append(text.substr(done, begin - done));
    out += kRedacted;
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

std::string saslPlainBlob(std::string_view user, std::string_view password) {
  std::string plain;
  plain.push_back('\0');
  plain += user;
  plain.push_back('\0');
  plain += password;
  return base64Encode(plain);
}

SecretRedactor ircSecrets(const XDCCOptions& o, std::string_view nick) {
  SecretRedactor r;
  r.add(o.NickServPassword);
  r.add(o.SASLPassword);
  if (o.SASLEnabled)
    r.add(saslPlainBlob(trimSpace(o.SASLUsername).empty() ? nick : o.SASLUsername, o.SASLPassword));
  return r;
}

}  // namespace qm::download
