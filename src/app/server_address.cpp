#include "app/service.h"
#include "base/text.h"
#include "base/url.h"

namespace qm::app {
namespace {

bool isLoopbackHost(const std::string& host) {
  return equalFold(host, "localhost") || url::isLoopbackIP(host);
}

}  // namespace

Status checkServerAddress(std::string_view baseURL) {
  // No default scheme: an address without one would be sent as plain http.
  auto parts = url::parse(trim(baseURL));
  if (!parts) return fail("SERVER_BASE_URL is not a valid address");
  std::string scheme = toLower(parts->scheme);
  const std::string& host = parts->host;
  if (host.empty()) return fail("SERVER_BASE_URL is not a valid address");
  if (scheme == "https") return ok();
  if (scheme == "http" && isLoopbackHost(host)) return ok();
  return fail("SERVER_BASE_URL must use https (plain http only to a loopback host)");
}

}  // namespace qm::app
