// The failure codes of archive post-processing and the extraction limits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
// Names an archive or a server chose reach error texts and log lines through printableName.
#include "base/text.h"

namespace qm::archive {

// validName gives this for every name it refuses: "a/../b" for its ".." component, "C:x" for the
// colon, "nul.txt" because the part before the first dot is compared without regard to case.
inline constexpr Sentinel ErrUnsafePath{"archive_unsafe_path"};
inline constexpr Sentinel ErrTooManyEntries{"archive_too_many_entries"};
inline constexpr Sentinel ErrDuplicatePath{"archive_duplicate_or_conflicting_path"};
inline constexpr Sentinel ErrUncompressedLimit{"archive_uncompressed_limit"};
inline constexpr Sentinel ErrCompressionRatio{"archive_compression_ratio_limit"};
inline constexpr Sentinel ErrDirectoryWithData{"archive_directory_with_data"};
inline constexpr Sentinel ErrSpecialEntry{"archive_special_entry_rejected"};
inline constexpr Sentinel ErrZipIntegrity{"archive_zip_integrity_failed"};
inline constexpr Sentinel ErrSevenZipMissing{"archive_7zip_missing"};
inline constexpr Sentinel ErrFormatUnsupported{"archive_format_unsupported"};
inline constexpr Sentinel ErrDiskCheckFailed{"archive_disk_check_failed"};
inline constexpr Sentinel ErrInsufficientDiskSpace{"archive_insufficient_disk_space"};
inline constexpr Sentinel ErrVolumeNamingConflict{"archive_volume_naming_conflict"};
inline constexpr Sentinel ErrVolumeCountLimit{"archive_volume_count_limit"};
inline constexpr Sentinel ErrVolumeDuplicate{"archive_volume_duplicate"};
inline constexpr Sentinel ErrVolumeSetInvalid{"archive_volume_set_invalid"};
inline constexpr Sentinel ErrVolumeMissing{"archive_volume_missing"};
inline constexpr Sentinel ErrVolumeInvalid{"archive_volume_invalid"};
inline constexpr Sentinel ErrVolumeChanged{"archive_volume_changed"};
inline constexpr Sentinel ErrDigestMissing{"archive_digest_missing"};
inline constexpr Sentinel ErrNestedDepthInvalid{"archive_nested_depth_invalid"};
inline constexpr Sentinel ErrSourceNotRegular{"archive_source_not_regular"};
inline constexpr Sentinel ErrDestinationExists{"archive_destination_exists"};
inline constexpr Sentinel ErrReservedPath{"archive_reserved_path"};
inline constexpr Sentinel ErrNestedCountLimit{"archive_nested_count_limit"};
inline constexpr Sentinel ErrNestedFailed{"archive_nested_failed"};
inline constexpr Sentinel ErrPublishedDirectoryChanged{"archive_published_directory_changed"};
// A stream that ended before the size its entry declared.
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// The extraction limits. A value below 1 (a ratio of 0) stands for the default.
struct Limits {
  // Zero means unset, so a limit of "nothing allowed" cannot be expressed, and a
  // default-constructed Limits has to go through withDefaults before its numbers are used as
  // bounds.
  std::int64_t MaxEntries = 0;
  std::int64_t MaxFileBytes = 0;
  std::int64_t MaxTotalBytes = 0;
  // Unsigned, unlike the others, so 0 is the one value that counts as unset.
  std::uint64_t MaxCompressionRatio = 0;

  static constexpr std::int64_t DefaultMaxEntries = 25000;
  static constexpr std::int64_t DefaultMaxFileBytes = 17179869184;   // 16 GiB
  // One file of the greatest default size, 16 GiB, leaves 8 GiB for the rest.
  static constexpr std::int64_t DefaultMaxTotalBytes = 25769803776;  // 24 GiB
  static constexpr std::uint64_t DefaultMaxCompressionRatio = 300;

  // Each field is decided on its own and the fields are not matched to each other: with
  // MaxTotalBytes set to 1 GiB and MaxFileBytes unset, the file limit becomes 16 GiB, above the
  // total. Large values pass unchanged. A second call changes nothing, as every default is itself
  // a set value.
  Limits withDefaults() const;
  // Compares the stored numbers, not their meaning: Limits{} differs from Limits{}.withDefaults()
  // although both stand for the same limits, so apply withDefaults to both sides first when the
  // meaning counts.
  bool operator==(const Limits&) const = default;
};

}  // namespace qm::archive
