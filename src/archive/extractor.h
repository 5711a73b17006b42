// The entry gate: every entry of every archive passes here before a byte of it is written. Names are
// reserved under the case-insensitive path table, files are created exclusively below the root without
// following links and receive exactly the size their entry declared.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/byte_source.h"
#include "archive/errors.h"
#include "archive/liveness.h"
#include "base/context.h"

namespace qm::archive {

// Receives (phase, bytes, total); may be empty.
using ProgressFn = std::function<void(std::string_view phase, std::int64_t bytes, std::int64_t total)>;

class Extractor {
 public:
  // limits must have their defaults applied.
  Extractor(std::string root, Limits limits, Context ctx, ProgressFn progress = {},
            std::int64_t estimate = 0);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  Result<std::string> reserve(std::string_view name, bool isDir);
  Status writeFile(std::string_view name, std::int64_t size, ByteSource& data);
  Status writeDir(std::string_view name);

  Status extractZIP(const std::string& source);
  Status extractZIPMemory(std::string_view data);
  // A filter stands between the archive's bytes and the reader (a seam for tests).
  Status extractTAR(const std::string& source, bool gzip, const SourceFilter& filter = {});
  Status extractTARStream(ByteSource& in, bool gzip, const SourceFilter& filter = {});

  std::int64_t bytesWritten() const { return bytesWritten_; }
  // For readers outside this class (the 7-Zip runner): the completed limits and the extraction's context.
  const Limits& limits() const { return limits_; }
  const Context& context() const { return ctx_; }
  // Whether an entry or folder (any letter case) with this lower-cased path was seen.
  bool sawPath(const std::string& lowerPath) const { return kind_.contains(lowerPath); }
  // Forgets every reservation (a reader that checks all names up front and then writes them).
  void clearReservations();

 private:
  struct ZipLike;
  std::string root_;
  Limits limits_;
  Context ctx_;
  std::int64_t entries_ = 0;
  std::int64_t declaredBytes_ = 0;
  std::unordered_map<std::string, bool> kind_;  // lower-cased prefix -> is a folder
  std::unordered_map<std::string, std::string> spelling_;
  ProgressFn progress_;
  std::int64_t estimate_ = 0;
  std::int64_t bytesWritten_ = 0;

  UniqueFd rootFd_;
  std::string cachedDir_;  // the folder (relative) whose descriptor is cached
  UniqueFd cachedFd_;
  std::vector<char> buf_;

  Result<int> openRoot();
  // A descriptor of the folder rel below the root, created (0700) where missing; links are never followed.
  Result<int> folder(const std::string& rel);
  Status checkContext() const;
  Status extractZip(class ZipArchive& zip);
};

}  // namespace qm::archive
