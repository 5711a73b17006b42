#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "app/service.h"
#include "base/text.h"

namespace qm::app {
namespace {

bool isLoopbackHost(std::string host) {
  if (equalFold(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

Status checkServerAddress(std::string_view baseURL) {
  // libcurl's own parser, so that the host checked is the host the requests go to. No default scheme: an
  // address without one would be sent as plain http.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  std::string text = trim(baseURL);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("SERVER_BASE_URL is not a valid address");
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  std::string scheme = toLower(part(CURLUPART_SCHEME));
  std::string host = part(CURLUPART_HOST);
  if (host.empty()) return fail("SERVER_BASE_URL is not a valid address");
  if (scheme == "https") return ok();
  if (scheme == "http" && isLoopbackHost(host)) return ok();
  return fail("SERVER_BASE_URL must use https (plain http only to a loopback host)");
}

}  // namespace qm::app
