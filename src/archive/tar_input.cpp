#include "archive/tar_input.h"

#include <vector>

namespace qm::archive {

TarInput::TarInput(ByteSource& file, bool gzip, const Context& ctx, const SourceFilter& filter) {
  if (filter) filtered_ = filter(file, ctx);
  raw_ = std::make_unique<ContextReader>(filtered_ ? *filtered_ : file, ctx);
  if (!gzip) {
    // The file reader is all there is; a second one on top would only beat twice.
    out_ = std::move(raw_);
    return;
  }
  gz_ = std::make_unique<GzipSource>(*raw_);
  out_ = std::make_unique<ContextReader>(*gz_, ctx);
}

Status TarInput::drain() {
  if (!gz_) return ok();
  std::vector<char> sink(65536);
  while (true) {
    auto r = out_->read(sink.data(), sink.size());
    if (!r) return fail(r.error());
    if (*r == 0) return ok();
  }
}

}  // namespace qm::archive
