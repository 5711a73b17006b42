// One verified archive turned into a finished extraction folder beside it: volume set, preflight, a private
// temporary folder, the reader for the format, nested archives, the extraction marker, readable
// permissions and a final rename that never replaces anything.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "archive/errors.h"
#include "archive/extractor.h"
#include "archive/preflight.h"
#include "base/context.h"

namespace qm::archive {

inline constexpr std::string_view ExtractMarkerName = ".quillmoss-extraction-state.json";
inline constexpr std::string_view PublishIntentName = ".quillmoss-publish-intent.json";
inline constexpr std::string_view PublishingMarkerName = ".quillmoss-publishing.json";
inline constexpr std::string_view TempFolderPrefix = ".quillmoss-extract-";
inline constexpr int MaxNestedDepth = 3;

// Whether a file name is an archive this client extracts: .zip, .tar, .tar.gz, .tgz, .rar, .7z and the
// first part of a set; never a later part, a classic .r00 continuation or a plain .gz.
bool Supported(std::string_view name);

struct ExtractOptions {
  // Who the extraction is for (the queue: its record): written into the marker, and a destination that
  // already exists is taken as the result only when its marker names this same owner, so one record never
  // takes over the folder another one made. Empty: no owner, and any finished extraction of the source
  // counts.
  std::string owner;
  // Seams for tests; production uses the defaults.
  FreeSpaceFn freeSpace = platform::freeDiskBytes;
  // Called at the pipeline's named steps ("temp-created", "extracted", "synced", "marked", "renamed").
  std::function<void(std::string_view step)> checkpoint;
  // The flush of the extracted files before the marker, which holds the stall watch of the work's context
  // while it runs; empty: a sync of the folder's file system.
  std::function<Status(const std::string& folder)> flush;
  // Stands between a TAR's file and its reader, in the preflight and in the extraction.
  SourceFilter sourceFilter;
};

// What an exception thrown inside an extraction (by a reader, a parser or the library under it) becomes: it
// fails that archive and never goes further.
inline constexpr Sentinel ErrExtractionException{"archive_extraction_exception"};

// For a source whose SHA-256 the caller verified: a digest of 64 characters and a depth 0..3.
Result<std::string> ExtractVerifiedNestedProgress(const Context& ctx, const std::string& source,
                                                  const std::string& digest, int depth,
                                                  const ProgressFn& progress, const Limits& limits,
                                                  const ExtractOptions& options = {});

// The pipeline; nested archives come back here without a digest, which also means no marker.
Result<std::string> extract(const Context& ctx, const std::string& source, const std::string& digest,
                            int depth, const ProgressFn& progress, const Limits& limits,
                            const ExtractOptions& options = {});

// True only for a folder (not a link) whose marker is a regular file of at most 256 bytes that names this
// digest and volume digest.
bool finishedDirectory(const std::string& folder, std::string_view digest, std::string_view volumeDigest);
// Whether the folder holds a marker (as above) that names this owner; never for an empty owner.
bool extractionOwnedBy(const std::string& folder, std::string_view owner);

// ".quillmoss-extract-<12 hex of SHA-256 of the absolute destination>-": the temporary folders of one
// destination.
std::string tempFolderPrefix(const std::string& destination);
// Removes temporary folders a killed extraction of this destination left behind: only folders with the
// destination's prefix and a 16-hex suffix, mode 0700, owned by us, not links and without a publishing
// marker. Best effort: a folder that cannot be removed is logged and left.
void removeStaleTempFolders(const std::string& destination);
// The same exact-name rule for any prefix of ours in parent: the prefix followed by 16 hex digits, a
// folder of mode 0700 owned by us, not a link. A folder holding a publishing marker is kept unless
// withPublishingMarker says such folders are the prefix's own (a publication's temporary target).
void removeStaleFolders(const std::string& parent, const std::string& prefix, bool withPublishingMarker);

}  // namespace qm::archive
