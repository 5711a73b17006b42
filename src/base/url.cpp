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
