// ZIP archives through libzip, opened from a descriptor or from memory. The entry count that the end record
// declares is checked before libzip reads the central directory, so a hostile count cannot make it allocate
// for millions of entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/byte_source.h"
#include "base/error.h"

struct zip;
struct zip_source;

namespace qm::archive {

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  bool dir = false;      // a name ending in "/" or a folder mode
  bool symlink = false;  // a Unix symbolic link
  bool special = false;  // a device, pipe, socket or a mode of no known type
};

class ZipArchive {
 public:
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // More entries than maxEntries: ErrTooManyEntries, before the central directory is read.
  static Result<std::unique_ptr<ZipArchive>> openFile(const std::string& path, std::int64_t maxEntries);
  // data must outlive the archive.
  static Result<std::unique_ptr<ZipArchive>> openMemory(std::string_view data, std::int64_t maxEntries);

  std::int64_t count() const { return count_; }
  Result<ZipEntryInfo> entry(std::int64_t index) const;
  // The uncompressed data; at its end libzip checks the CRC-32 and reports a mismatch as a read error.
  Result<std::unique_ptr<ByteSource>> open(std::int64_t index) const;

 private:
  ::zip* za_ = nullptr;
  std::int64_t count_ = 0;
  ZipArchive() = default;
  static Result<std::unique_ptr<ZipArchive>> fromSource(::zip_source* src, std::int64_t maxEntries);
};

// The largest entry count any end-of-central-directory record in the archive's tail declares (zip64
// included). readAt(offset, n) returns what it could read there.
using ReadAt = std::string (*)(const void* ctx, std::uint64_t offset, std::size_t n);
std::uint64_t zipDeclaredEntries(const void* ctx, ReadAt readAt, std::uint64_t size);

}  // namespace qm::archive
