#include "base/url.h"

#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>

namespace qm::url {

std::optional<Parts> parse(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  return Parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST),     part(CURLUPART_PORT), part(CURLUPART_USER),
               part(CURLUPART_QUERY),  part(CURLUPART_FRAGMENT), part(CURLUPART_PATH)};
}

namespace {

// The user information by its written form, for text that libcurl refuses: nothing fetches it, but it may
// still stand in an error message.
std::string redactedByText(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace

std::string redacted(const std::string& text) {
  // The flags a transfer's own parse uses (a guessed scheme, any scheme).
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return redactedByText(text);
  char* raw = nullptr;
  std::string password;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &raw, 0) == CURLUE_OK && raw) password = raw;
  curl_free(raw);
  if (password.empty()) return text;
  // The user information ends at the first "@": scheme letters hold none, and libcurl would refuse an
  // address whose host still held one. The password as written stands right before it.
  const std::size_t at = text.find('@');
  if (at != std::string::npos && at > password.size() &&
      text.compare(at - password.size(), password.size(), password) == 0 &&
      text[at - password.size() - 1] == ':')
    return text.substr(0, at - password.size()) + "***" + text.substr(at);
  // The parser read the address differently from its text: hide all that precedes the host.
  if (at == std::string::npos) return "***";
  std::size_t start = text.find(':');
  start = (start == std::string::npos || start > at) ? 0 : start + 1;
  while (start < at && (text[start] == '/' || text[start] == '\\')) ++start;
  return text.substr(0, start) + "***" + text.substr(at);
}

bool isLoopbackIP(std::string_view hostView) {
  std::string host(hostView);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace qm::url
