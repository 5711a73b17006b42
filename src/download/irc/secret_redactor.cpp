#include "download/irc/secret_redactor.h"

#include <algorithm>
#include <any>

#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"
#include "download/irc/irc_line.h"
#include "download/irc/xdcc_errors.h"

namespace qm::download {
namespace {

// quote() escapes rune by rune, so the escaped secret is what stands in a quoted text that holds it.
std::string escaped(std::string_view secret) {
  std::string q = quote(secret);
  return q.substr(1, q.size() - 2);
}

}  // namespace

void SecretRedactor::add(std::string_view secret) {
  std::string_view s = trimSpace(secret);
  if (s.empty()) return;
  for (std::string form : {std::string(s), lowerUnicode(s), escaped(s)}) {
    form = toLower(form);
    if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
  }
  // Longest first, so that a secret inside another one does not leave the rest of the longer one standing.
  std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
}

std::string SecretRedactor::replaced(std::string_view text) const {
  const std::string lower = toLower(text);  // ASCII only: the same byte offsets as text
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto at = std::find_if(forms_.begin(), forms_.end(),
                           [&](const std::string& f) { return lower.compare(i, f.size(), f) == 0; });
    if (at != forms_.end()) {
      out += kRedacted;
      i += at->size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool SecretRedactor::holdsAsIs(std::string_view text) const {
  const std::string lower = toLower(text);
  return std::any_of(forms_.begin(), forms_.end(),
                     [&](const std::string& f) { return lower.find(f) != std::string::npos; });
}

// A bold or colour code in the middle of an echoed password still shows the password to a reader.
bool SecretRedactor::holds(std::string_view text) const {
  return holdsAsIs(text) || holdsAsIs(stripIRCFormatting(text));
}

std::string SecretRedactor::operator()(std::string_view text) const {
  if (forms_.empty()) return std::string(text);
  std::string out = replaced(text);
  if (std::string plain = stripIRCFormatting(out); holdsAsIs(plain)) return replaced(plain);
  return out;
}

bool SecretRedactor::holds(const Error& err) const {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (holds(e->text())) return true;
    if (const std::any* p = e->payload()) {
      if (const auto* g = std::any_cast<IRCGLineError>(p); g && holds(g->Message)) return true;
      if (const auto* m = std::any_cast<XDCCFilenameMismatchError>(p);
          m && (holds(m->Offered) || holds(m->Expected)))
        return true;
    }
  }
  return false;
}

Error SecretRedactor::rebuilt(const Error& err) const {
  // Only plain wrappers carry a cause; sentinels and payloads sit on the innermost error.
  if (const Error* cause = err.cause()) return Error::wrapText(rebuilt(*cause), (*this)(err.text()));
  if (!holds(err)) return err;
  if (const std::any* p = err.payload()) {
    if (const auto* g = std::any_cast<IRCGLineError>(p)) {
      IRCGLineError clean = *g;
      clean.Message = (*this)(g->Message);
      return clean.error();
    }
    if (const auto* m = std::any_cast<XDCCFilenameMismatchError>(p)) {
      XDCCFilenameMismatchError clean = *m;
      clean.Offered = (*this)(m->Offered);
      clean.Expected = (*this)(m->Expected);
      return clean.error();
    }
    // Other payloads carry no peer text; should their error's text hold a secret, the text wins over them.
  }
  if (const Sentinel* s = err.sentinel()) return Error::withIdentity(*s, (*this)(err.text()));
  return Error((*this)(err.text()));
}

Error SecretRedactor::error(const Error& err) const {
  if (forms_.empty() || !holds(err)) return err;
  return rebuilt(err);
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
