// Archive shapes written byte by byte, for the cases the usual tools refuse to make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::archive::testing {

// ZIP: stored or deflated members with any name, creator system and external attributes.
struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = false;
  std::uint8_t opsys = 3;  // Unix
  std::uint32_t externalAttrs = 0100644u << 16;
  bool badCrc = false;
  std::uint64_t zeroBytes = 0;  // when set: the data is this many zero bytes, deflated as a stream
};
std::string buildZip(const std::vector<ZipMember>& members);
// A Unix mode in the external attributes.
constexpr std::uint32_t unixAttrs(std::uint32_t mode) {
  return mode << 16;
}
// An end record whose zip64 part declares the given entry count over an empty directory.
std::string zip64WithDeclaredCount(std::uint64_t count);

// TAR: ustar headers of any type, pax and GNU long-name records.
struct TarMember {
  std::string name;
  char type = '0';
  std::string data;
  std::optional<std::int64_t> sizeField;  // the size written in the header, when not data's size
  bool base256Size = false;
  std::string rawSize;  // when set: the 12 bytes of the size field exactly as given, over the above
  std::string linkName;
};
std::string tarHeader(const TarMember& m);
std::string tarEntry(const TarMember& m);  // header, data, padding
std::string paxEntry(const std::string& records, char type = 'x');
std::string paxRecord(const std::string& key, const std::string& value);
std::string gnuLongName(const std::string& name);
std::string tarEnd();
std::string gzip(const std::string& data);

}  // namespace qm::archive::testing
