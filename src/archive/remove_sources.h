// Removal of a job's source archives after a successful extraction: every volume of the set is recorded with
// its digest right after the extraction, and each is hashed again through the very descriptor that is then
// checked against the name just before the name goes, so a file the user changed or swapped in meanwhile
// is never removed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::archive {

inline constexpr Sentinel ErrSourceChanged{"archive_source_changed"};

struct CleanupFile {
  std::string Path;
  std::string SHA256;
  bool operator==(const CleanupFile&) const = default;
};

// The lower-case hex SHA-256 of a regular file, read without following a link; the context is checked
// before every read.
Result<std::string> fileDigest(const Context& ctx, const std::string& path);

// Every volume of the source's set with its digest, in volume order; the source itself must still have
// the digest its download recorded.
Result<std::vector<CleanupFile>> snapshotCleanupFiles(const Context& ctx, const std::string& source,
                                                      const std::string& sourceDigest);

// Two passes: all files verified first (nothing removed when any differs), then each verified again and
// removed. A file already gone is passed over; every other failure counts as a change. A cancellation is
// returned as itself, never as a change. removed, when given, is called after each removal.
Status cleanupOriginalFiles(const Context& ctx, const std::vector<CleanupFile>& files,
                            const std::function<void(const std::string& path)>& removed = {});

}  // namespace qm::archive
