// Streaming SHA-256 with lower-case hexadecimal digests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qm {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::array<std::uint8_t, 32> digest();  // ends the hash
  std::string hexDigest();                // ends the hash

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);
std::string toHex(const std::uint8_t* data, std::size_t size);

// Hashes a file in 1 MiB blocks, checking the context before each block. Returns the hex digest and the size.
struct FileDigest {
  std::string hex;
  std::uint64_t size = 0;
};
Result<FileDigest> sha256File(const Context& ctx, const std::string& path);

}  // namespace qm
