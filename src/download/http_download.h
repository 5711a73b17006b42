// HTTP(S) downloads into "<dest>.part" with a resume record "<dest>.part.meta.json" beside it; a later
// attempt continues only when the server proves (strong ETag or Last-Modified, through If-Range) that the
// file is the same.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "download/http_stream.h"
#include "download/progress.h"

namespace qm::download {

inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kPartMetaSuffix = ".part.meta.json";

// The resume record in its HTTP form.
struct partMeta {
  std::string url;
  std::int64_t expected_size = 0;
  std::string etag;           // exactly as received; a weak one keeps its "W/"
  std::string last_modified;  // exactly as received
  std::string created_at;     // UTC, RFC 3339, whole seconds

  bool hasStrongETag() const;
  bool hasResumeValidator() const;
};

// The compact JSON text of a record (keys in order, empty ones left out, no line break).
std::string encodePartMeta(const partMeta& m);
qm::Result<partMeta> decodePartMeta(std::string_view text);

// What a download hands back: a Result on success; the Progress it used once the body was being copied (also
// on a failure from then on); the error on failure.
struct DownloadOutcome {
  std::optional<Result> result;
  std::shared_ptr<Progress> progress;
  std::optional<Error> error;
};

// Fetches url into dest. Without a client the download client's defaults apply. bytesPerSec > 0 limits the
// bandwidth. A given progress is adjusted once the total is known; otherwise one is made. The transfer stops
// when ctx ends; what arrived stays for the next attempt.
DownloadOutcome DownloadToFile(const Context& ctx, const HTTPClient* client, std::string_view url,
                               std::string_view dest, std::int64_t expectedSize, std::int64_t bytesPerSec,
                               std::shared_ptr<Progress> progress);

// The checks of partial answers, exposed for their own tests.
struct ContentRange {
  std::int64_t end = 0;
  std::int64_t total = 0;
};
qm::Result<ContentRange> validateContentRange(std::string_view value, std::int64_t offset);
bool validUnsatisfiedRange(std::string_view value, std::int64_t offset);

}  // namespace qm::download
