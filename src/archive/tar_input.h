// What a TAR reader reads from an archive's file: the file, or the gzip stream decompressed from it. Every
// read and every skip of the file and of the decompressed stream checks the work's context and is a sign of
// life for its stall watch, so a slow disk never looks like a hang, a stream that inflates to much (or to
// nothing) is watched as it goes, and a cancellation ends even a skip over a large entry.
#pragma once

#include <memory>

#include "archive/byte_source.h"
#include "archive/gzip_source.h"
#include "archive/liveness.h"
#include "base/context.h"

namespace qm::archive {

class TarInput {
 public:
  // file must outlive this object; a filter, when given, stands between the file and everything else.
  TarInput(ByteSource& file, bool gzip, const Context& ctx, const SourceFilter& filter = {});
  TarInput(const TarInput&) = delete;
  TarInput& operator=(const TarInput&) = delete;

  ByteSource& stream() { return *out_; }
  // Reads a gzip stream to its end once the archive ended, so that its CRC and length are checked too.
  Status drain();

 private:
  std::unique_ptr<ByteSource> filtered_;
  std::unique_ptr<ContextReader> raw_;
  std::unique_ptr<GzipSource> gz_;
  std::unique_ptr<ContextReader> out_;
};

}  // namespace qm::archive
