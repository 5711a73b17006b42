/*
 * Asks a server for the latest published release and decides whether it is newer than the
 * installed version. Check validates the server address, sends one request and hands the body to
 * DecodeRelease, which accepts only a three-number version and a restricted path. The download
 * address joins the scheme and host of the request with that path, so the answer cannot choose
 * another host. A failure at any step returns an error and no partly filled status;
 * InstalledStatus gives the local part on its own.
 */
#include "update/update.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace qm::update {
namespace {

// Compiled on first use and then shared; the language makes the initialization of a local static
// thread-safe.
const std::regex& versionPattern() {
  static const std::regex re(R"(^v?(\d+)\.(\d+)\.(\d+)$)", std::regex::ECMAScript);
  return re;
}

// The whole text must match: "v1.2.3" gives {1, 2, 3}, while "1.2" and "1.2.3-rc1" give nothing.
// Surrounding space is not removed here, so callers that tolerate it trim first; DecodeRelease
// does not.
std::optional<std::array<std::uint32_t, 3>> parseStable(std::string_view v) {
  // The matches in m point into this string, so it must live as long as they are read.
  std::string text(v);
  std::smatch m;
  if (!std::regex_match(text, m, versionPattern())) return std::nullopt;
  std::array<std::uint32_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    std::uint64_t n = 0;
    for (char c : m[i + 1].str()) {
      // Because n is clamped after each digit, this step reaches at most 42949672959 and cannot
      // overflow 64 bits, however long the number is.
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > UINT32_MAX) n = UINT32_MAX;  // saturate: a huge number still orders as the largest
    }
    out[i] = static_cast<std::uint32_t>(n);
  }
  return out;
}

// Replaces on a full match only: "arm" becomes "armv7", but "arm64" stays as it is.
std::string replaceWhole(std::string v, std::string_view from, std::string_view to) {
  return v == from ? std::string(to) : v;
}

// The published download must be a bare path below /downloads/ that cannot point anywhere else.
bool allowedArtifactPath(const std::string& raw) {
  if (raw.empty() || raw[0] != '/' || hasPrefix(raw, "//")) return false;  // no scheme, no host
  // Refusing the percent sign also keeps an encoded "%2e%2e" from slipping past the search for
  // ".." below.
  if (raw.find_first_of("?#%\\") != std::string::npos) return false;
  if (raw.find(':') != std::string::npos && raw.find(':') < raw.find('/')) return false;
  if (!hasPrefix(raw, "/downloads/")) return false;
  // Two dots are refused anywhere, so a file name such as "a..b" fails too.
  if (contains(raw, "..")) return false;
  // The unsigned type matters: as negative chars, bytes from 0x80 up would count as control
  // characters, and UTF-8 names would be refused.
  for (unsigned char c : raw) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

Status InstalledStatus(const buildinfo::Info& info) {
  Status st;
  st.Installed = info.Version;
  // Whatever is not plain x.y.z counts as a development build, an empty version and "1.2.3-rc1"
  // included.
  st.DevelopmentBuild = !parseStable(trimSpace(info.Version));
  return st;
}

std::pair<int, bool> CompareStable(std::string_view a, std::string_view b) {
  auto va = parseStable(trimSpace(a)), vb = parseStable(trimSpace(b));
  if (!va || !vb) return {0, false};
  // The first differing number decides, compared as a number: 1.10.0 comes after 1.9.9, though as
  // text it would come before.
  for (int i = 0; i < 3; ++i) {
    if ((*va)[i] != (*vb)[i]) return {(*va)[i] < (*vb)[i] ? -1 : 1, true};
  }
  return {0, true};
}

Result<Release> DecodeRelease(std::string_view body) {
  auto json = parseJson(body);
  if (!json) return fail(json.error());
  Release out;
  JsonReader r(*json, "releaseResponse");
  if (!r.isObject()) return fail("json: cannot unmarshal into releaseResponse of type object");
  r.str("version", out.Version);
  r.str("download_url", out.DownloadPath);
  // Asked before the values are judged, so a decoding error is reported as such and not as an
  // invalid version.
  if (auto s = r.status(); !s) return fail(s.error());
  if (!parseStable(out.Version)) return fail("invalid published version");
  if (!allowedArtifactPath(out.DownloadPath)) return fail("invalid published artifact path");
  return out;
}

Result<Status> Check(const Context& ctx, const std::string& serverBase, const HttpOptions& options,
                     const buildinfo::Info& info) {
  Status st = InstalledStatus(info);

  std::string base = trim(serverBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto parts = url::parse(base);
  // Only scheme, host and port may be given. The text searches for "?" and "#" also catch a bare
  // trailing mark, which leaves the parsed query or fragment empty.
  if (!parts || parts->host.empty() || !parts->user.empty() || !parts->query.empty() ||
      !parts->fragment.empty() || (parts->path != "" && parts->path != "/") || contains(base, "?") ||
      contains(base, "#")) {
    return fail("invalid update server URL");
  }
  std::string scheme = toLower(parts->scheme);
  // Exactly "localhost": the rule is stricter than the host name's usual case-insensitivity.
  bool loopback = parts->host == "localhost" || url::isLoopbackIP(parts->host);
  if (scheme != "https" && !(scheme == "http" && loopback)) {
    return fail("update server must use HTTPS");
  }
  std::string hostPort = parts->host + (parts->port.empty() ? "" : ":" + parts->port);

  std::string platform = replaceWhole(toLower(trimSpace(info.Platform)), "darwin", "macos");
  std::string arch = replaceWhole(toLower(trimSpace(info.Arch)), "arm", "armv7");
  http::Request req;
  req.url = fmt::format("{}://{}/api/client-release/latest?arch={}&lang={}&platform={}&variant={}", scheme,
                        hostPort, http::escape(arch), http::escape(info.Language), http::escape(platform),
                        http::escape(info.Variant));
  req.headers = {{"Accept", "application/json"}};
  req.timeout = options.timeout;
  req.caFile = options.caFile;
  req.maxBody = 4096;
  auto res = http::Do(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("update check status {}", res->status));
  // A prefix test, so parameters such as "; charset=utf-8" may follow the type.
  if (!hasPrefix(toLower(res->header("content-type")), "application/json")) {
    return fail("invalid update response content type");
  }
  auto release = DecodeRelease(res->body);
  if (!release) return fail(release.error());
  const std::string& version = release->Version;
  const std::string& downloadPath = release->DownloadPath;

  // A published "v1.4.0" is shown as "1.4.0"; Installed keeps the build's own spelling.
  st.Latest = hasPrefix(version, "v") ? version.substr(1) : version;
  st.DownloadURL = scheme + "://" + hostPort + downloadPath;
  st.CheckedAt = now();
  auto [order, stable] = CompareStable(info.Version, version);
  // With 1.2.0 installed and v1.3.0 published the order is -1 and the update is offered. An
  // installed development build has no order, so nothing is offered for it.
  st.Available = stable && order == -1;
  return st;
}

}  // namespace qm::update
