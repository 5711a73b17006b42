// Same-directory publishing: the content of a finished extraction (the staging tree) appears beside the
// downloaded archive as hard links, as one file, as the archive's one top folder, or as a folder named after
// the archive. A plan stored in the staging tree and a marker in a folder being filled make every step
// resumable after a kill, and let the queue verify the publication before it removes anything.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qm::archive {

inline constexpr Sentinel ErrStagingInvalid{"archive_staging_invalid"};
inline constexpr Sentinel ErrNoPayloadFiles{"archive_no_payload_files"};
inline constexpr Sentinel ErrInvalidDestination{"archive_invalid_destination"};
inline constexpr Sentinel ErrPublishIntentInvalid{"archive_publish_intent_invalid"};
inline constexpr Sentinel ErrPublishedFileMissing{"archive_published_file_missing"};
inline constexpr Sentinel ErrPublishedFileChanged{"archive_published_file_changed"};

// Temporary names of ours: an intent on its way into the staging tree, and a target folder on its way into
// the source's folder (each followed by 16 hex digits).
inline constexpr std::string_view IntentTempPrefix = ".quillmoss-publish-intent.json.tmp-";
inline constexpr std::string_view PublishFolderPrefix = ".quillmoss-publish-";

struct PublishPlan {
  int Version = 2;
  std::string Kind;    // "file" or "directory"
  std::string Target;  // one name in the source's folder
  std::string Root;    // below the staging tree: a file's path, a folder's name, or "."
  bool operator==(const PublishPlan&) const = default;
};

// Called at the named steps ("intent-written", "target-created", "linked" after each link, "verified").
using PublishCheckpoint = std::function<void(std::string_view step)>;

// The published file or folder.
Result<std::string> PublishSameDirectory(const Context& ctx, const std::string& source,
                                         const std::string& staging,
                                         const PublishCheckpoint& checkpoint = {});
// Every staged entry is present at the target as the same file (or a folder).
Status VerifyPublishedSameDirectory(const Context& ctx, const std::string& source,
                                    const std::string& staging);

// "Movie.part01.rar" -> "Movie", "x.7z.001" -> "x", "x.tar.gz" -> "x", "Data.ZIP" -> "Data".
std::string archiveBaseName(std::string_view source);
Result<PublishPlan> determinePublishPlan(const std::string& source, const std::string& staging);
// A name an archive must not place in the user's folder: one of our own (".quillmoss-*", "*.extracted") or a
// part of a volume set, which would join another download's set.
bool reservedPublishName(std::string_view name);

}  // namespace qm::archive
