// A TAR reader: ustar, pax (per-file records merged into the entry they precede) and GNU long names, octal
// and base-256 numbers. Every other header type is handed to the caller as it stands, pax global headers
// included, so the entry rules see links, devices and contiguous files for what they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/byte_source.h"

namespace qm::archive {

struct TarHeader {
  std::string name;
  char type = '0';  // '0' a regular file, '5' a folder, anything else as the archive gave it
  std::int64_t size = 0;
  bool sparse = false;  // pax sparse-file records: the data is not the file's bytes
};

// The TAR reader's own failures.
inline constexpr Sentinel ErrTarHeader{"tar: invalid header"};

class TarReader : public ByteSource {
 public:
  explicit TarReader(ByteSource& in) : in_(in) {}
  // The next entry, past whatever the previous one left unread; nothing at the end of the archive.
  Result<std::optional<TarHeader>> next();
  // The current entry's data; a stream that ends early fails with ErrUnexpectedEOF.
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  ByteSource& in_;
  std::uint64_t remaining_ = 0;  // data of the current entry not read yet
  std::uint64_t padding_ = 0;    // up to the next 512-byte block after it
  bool ended_ = false;
  Result<std::optional<std::string>> readBlock();
  Result<std::string> readSpecial(std::int64_t size);
};

}  // namespace qm::archive
