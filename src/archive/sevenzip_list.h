// The technical listing of the external 7-Zip program ("l -slt -ba"): one block of "Key = value" lines per
// entry, blocks separated by an empty line. Every entry passes the same name, type and size rules as a ZIP
// or TAR entry before anything is extracted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.h"

namespace qm::archive {

inline constexpr Sentinel ErrInvalidSevenZipListing{"archive_invalid_7zip_listing"};
inline constexpr Sentinel ErrEncryptedUnsupported{"archive_encrypted_unsupported"};

// Larger listings are refused, whatever the entry limit.
inline constexpr std::size_t MaxSevenZipListingBytes = 16777216;
inline constexpr std::int64_t MaxSevenZipRecords = 2048;

struct SevenZipEntry {
  std::string name;  // the Path exactly as listed
  std::int64_t size = 0;
  bool dir = false;
  // The listed CRC-32 of the entry's data, when the listing gives one (7z may leave it out; RAR5 lists a
  // BLAKE2 sum instead).
  std::optional<std::uint32_t> crc;
};

// multiVolume: the archive is part of a set, so entries split across volumes are expected.
Result<std::vector<SevenZipEntry>> parseSevenZipList(std::string_view output, const Limits& limits,
                                                     bool multiVolume);

}  // namespace qm::archive
