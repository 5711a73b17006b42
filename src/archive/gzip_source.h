// A gzip decompressor over another stream. Concatenated members are read as one stream; bytes after the
// last member that do not begin another member are ignored, as gzip itself does.
#pragma once

#include <memory>
#include <vector>

#include "archive/byte_source.h"

namespace qm::archive {

class GzipSource : public ByteSource {
 public:
  explicit GzipSource(ByteSource& in);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::archive
