// The release check: is a newer stable client release published for this build?
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "buildinfo/buildinfo.h"

namespace qm::update {

struct Status {
  bool Available = false;
  std::string Installed;
  std::string Latest;
  std::string DownloadURL;
  Time CheckedAt{};
  bool DevelopmentBuild = false;
};

// The HTTP side of a check. The defaults are the client's own: 8 s for the whole exchange, the system's
// trust.
struct HttpOptions {
  std::chrono::milliseconds timeout{8000};
  std::string caFile;
};

// One request to "/api/client-release/latest". Failures carry the fixed texts ("invalid update server URL",
// "update server must use HTTPS", "update check status %d", ...) or the transport's own error.
Result<Status> Check(const Context& ctx, const std::string& serverBase, const HttpOptions& http,
                     const buildinfo::Info& info);

// The release server's answer: a stable version and the artifact's path on that server.
struct Release {
  std::string Version;
  std::string DownloadPath;
};
// Decodes and checks an answer body ("invalid published version", "invalid published artifact path").
Result<Release> DecodeRelease(std::string_view body);

// What a failed check still knows: the installed version and whether it is a development build.
Status InstalledStatus(const buildinfo::Info& info);

// Orders two x.y.z versions (an optional leading "v"): -1, 0, 1; the flag is false (order 0) when either is
// not a stable version.
std::pair<int, bool> CompareStable(std::string_view a, std::string_view b);

}  // namespace qm::update
