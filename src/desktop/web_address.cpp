/*
 * Splits a web address into its parts, puts it together again, and builds the pairing address from
 * those two steps. Parsing checks percent escapes but leaves them encoded in the parts, so
 * toString can write them back as they came; decoding happens in parseQuery alone. An address to
 * be opened goes through webAddressToOpen, which parses it and then asks the platform check.
 * Nothing here keeps state between calls.
 */
#include "desktop/web_address.h"

#include <cctype>

#include "base/text.h"
#include "platform/browser.h"

namespace qm::desktop {
namespace {

// The -1 for a non-digit lets callers test both digits of an escape before doing arithmetic with
// them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Percent-decoding of one query component; "+" is a blank. Nothing on a bad escape.
bool queryUnescape(std::string_view s, std::string& out) {
  // On false, out holds what was decoded before the bad escape, so callers must drop it.
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      // "%2B" gives 2 * 16 + 11 = 43, a literal "+", which is why a bare "+" can stand for a
      // blank.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index outside kHex.
  // Byte 0xE9 gives kHex[14] and kHex[9], so "%E9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool validHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, so the colons of an IPv6 address are not taken for the
    // port's.
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return false;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    // The port still carries its colon here. "host:" passes with no digits after it.
    for (char c : port.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  for (unsigned char c : name) {
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`') {
      return false;
    }
  }
  return validEscapes(name);
}

}  // namespace

std::string WebAddress::toString() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    out += path;
  }
  if (hasQuery) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<WebAddress> parseWebAddress(std::string_view text) {
  // As a signed char, bytes from 0x80 up would be negative and be refused as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return fail(fmt::format("parse {}: invalid control character in URL", quote(text)));
  }
  WebAddress a;
  std::string_view rest = text;
  // The fragment goes first, so that a "?" or ":" inside it is not read as a query or scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    a.hasFragment = true;
    a.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!validEscapes(a.fragment)) return fail(fmt::format("parse {}: invalid URL escape", quote(text)));
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "." up to the first ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return fail(fmt::format("parse {}: missing protocol scheme", quote(text)));
      a.scheme = toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Any other character ends the search and leaves the scheme empty, so "a/b:c" is a relative
    // path.
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    a.hasQuery = true;
    a.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // "mailto:x" ends here, with no authority or path; its query and fragment are already set.
  if (!a.scheme.empty() && !rest.empty() && rest[0] != '/') {
    a.opaque = std::string(rest);
    return a;
  }
  if (a.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail(fmt::format("parse {}: first path segment in URL cannot contain colon", quote(text)));
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    // Without a "/" the authority is all that remains and the path is empty.
    std::string_view authority = rest.substr(0, rest.find('/'));
    rest = rest.substr(authority.size());
    a.hasAuthority = true;
    // The last "@" separates, so "a@b@host" has userinfo "a@b" and host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      a.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!validHost(authority)) return fail(fmt::format("parse {}: invalid host", quote(text)));
    a.host = std::string(authority);
  }
  if (!validEscapes(rest)) return fail(fmt::format("parse {}: invalid URL escape", quote(text)));
  a.path = std::string(rest);
  return a;
}

std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& pair : split(raw, "&")) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    const auto eq = pair.find('=');
    std::string key, value;
    // Without "=" eq is npos and the whole pair is the key: "a" yields an empty value, while
    // "a=1&a=2" yields two values under "a".
    if (!queryUnescape(std::string_view(pair).substr(0, eq), key)) continue;
    if (eq != std::string::npos && !queryUnescape(std::string_view(pair).substr(eq + 1), value)) continue;
    values[key].push_back(value);
  }
  return values;
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += queryEscape(key) + "=" + queryEscape(value);
    }
  }
  return out;
}

std::string buildPairingURL(std::string_view address, std::string_view code) {
  std::string base = trim(address);
  if (base.empty()) base = std::string(kDefaultPairingPage);
  auto parsed = parseWebAddress(base);
  if (!parsed) return base;
  const std::string trimmedCode = trim(code);
  if (!trimmedCode.empty()) {
    auto values = parseQuery(parsed->rawQuery);
    // Replaces every earlier pairing_code. With code "AB", the query "z=1&a=2" becomes
    // "a=2&pairing_code=AB&z=1". A blank code skips this block and leaves the query as written,
    // unsorted.
    values["pairing_code"] = {trimmedCode};
    parsed->rawQuery = encodeQuery(values);
    parsed->hasQuery = true;
  }
  return parsed->toString();
}

Result<std::string> pairingAddressToOpen(std::string_view pageAddress, std::string_view code) {
  // An address that buildPairingURL returned unparsed fails again in the parse there, which
  // supplies the error.
  return webAddressToOpen(buildPairingURL(pageAddress, code));
}

Result<std::string> webAddressToOpen(std::string_view address) {
  auto parsed = parseWebAddress(address);
  if (!parsed) return fail(parsed.error());
  if (auto st = platform::checkWebAddress(address); !st) return fail(st.error());
  // The caller gets the text exactly as given; the parsed form serves only to reject malformed
  // input.
  return std::string(address);
}

}  // namespace qm::desktop
