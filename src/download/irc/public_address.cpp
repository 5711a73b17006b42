/*
 * Finds this machine's public IPv4 address by asking HTTP echo services one after another and
 * caching the first usable answer. detectPublicIPv4 looks in the cache first, then sends each body
 * through parseIPv4Text and acceptableEcho before storing it. Addresses are 32-bit numbers in host
 * byte order throughout. A failed round stores nothing, so the next call asks again.
 */
#include "download/irc/public_address.h"

#include <arpa/inet.h>
#include <cstdlib>

#include <fmt/format.h>

#include "base/http.h"
#include "base/text.h"

namespace qm::download {
namespace {

// Services that answer a GET with the caller's IPv4 address as plain text.
const char* const kBuiltinSources[] = {
    "https://api.ipify.org",
    "https://ipv4.icanhazip.com",
    "https://checkip.amazonaws.com",
};

bool acceptableEcho(std::uint32_t ip) {
  const std::uint32_t a = ip >> 24, b = (ip >> 16) & 0xFF;
  if (ip == 0 || a == 10 || a == 127) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  return true;
}

}  // namespace

// Age runs on a steady clock, so setting the system time cannot lengthen or shorten it. At exactly
// 1800 s the entry no longer counts.
std::optional<std::uint32_t> PublicIPCache::get() {
  std::lock_guard lk(mu_);
  if (ip_ && Clock::now() - learned_ < kPublicIPCacheLife) return ip_;
  return std::nullopt;
}

void PublicIPCache::put(std::uint32_t ip) {
  std::lock_guard lk(mu_);
  ip_ = ip;
  learned_ = Clock::now();
}

PublicIPCache& PublicIPCache::process() {
  static PublicIPCache cache;
  return cache;
}

std::optional<std::uint32_t> parseIPv4Text(std::string_view raw) {
  std::string text(raw);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    const auto* b = v6.s6_addr;
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) |
           std::uint32_t{b[15]};
  }
  return std::nullopt;
}

// A variable that is set but blank adds an empty entry, which detectPublicIPv4 skips.
std::vector<std::string> publicIPSources() {
  std::vector<std::string> out;
  if (const char* v = std::getenv("QUILLMOSS_DCC_PUBLIC_IP_URL")) out.push_back(trim(v));
  for (const char* s : kBuiltinSources) out.emplace_back(s);
  return out;
}

qm::Result<std::uint32_t> detectPublicIPv4(const Context& ctx, const std::vector<std::string>& sources,
                                           PublicIPCache& cache) {
  if (auto cached = cache.get()) return *cached;
  std::optional<Error> last;
  for (const auto& source : sources) {
    if (source.empty()) continue;
    // Checked before each request, so a cancel is reported as such and not as the last service's
    // failure.
    if (ctx.canceled()) return fail(ctx.errOrCanceled());
    http::Request req;
    req.url = source;
    req.timeout = kPublicIPRequestTimeout;
    req.maxBody = 128;
    auto resp = http::Do(ctx, req);
    if (!resp) {
      last = resp.error();
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      last = errorf("{} returned HTTP {}", source, resp->status);
      continue;
    }
    std::string body = trim(resp->body);
    auto ip = parseIPv4Text(body);
    // An error page sent with status 200 fails here too, and the next source gets its turn.
    if (!ip || !acceptableEcho(*ip)) {
      last = errorf("{} returned non-public IPv4 {}", source, quote(body));
      continue;
    }
    cache.put(*ip);
    return *ip;
  }
  // No failure was recorded, so the list was empty or held only empty entries.
  if (!last) return fail("no public IP source configured");
  return fail(*last);
}

}  // namespace qm::download
