// Signs of life of archive work, for the queue's stall watch. Every step reports the work it does as it goes
// (bytes hashed, read, skipped or written, the bytes a child program reads and writes; never processor
// time, which a program caught in a loop burns as well); a step that reports nothing and that no
// cancellation could end anyway (a flush of the file system, the removal of a tree) holds the watch while it
// runs. The watch reaches the steps through the work's context; without one, a beat goes nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "archive/byte_source.h"
#include "base/context.h"

namespace qm::archive {

class Liveness {
 public:
  virtual ~Liveness() = default;
  virtual void beat() = 0;
  // Holds nest: the watch waits while any is held, and counts afresh from the last release.
  virtual void hold() = 0;
  virtual void release() = 0;
};

Context withLiveness(const Context& ctx, std::shared_ptr<Liveness> liveness);
void beat(const Context& ctx);

// Holds the context's watch for its own life.
class LivenessHold {
 public:
  explicit LivenessHold(const Context& ctx);
  ~LivenessHold();
  LivenessHold(const LivenessHold&) = delete;
  LivenessHold& operator=(const LivenessHold&) = delete;

 private:
  std::shared_ptr<Liveness> liveness_;
};

// Reads and skips through to another stream while the context lasts, each one a sign of life; afterwards
// every read and skip returns the context's error. A skip goes in slices, so that passing over a large
// entry (through a decompressor, say) is watched and cancelled like reading it.
class ContextReader : public ByteSource {
 public:
  ContextReader(ByteSource& in, Context ctx) : in_(in), ctx_(std::move(ctx)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;
  Status skip(std::uint64_t n) override;

 private:
  ByteSource& in_;
  Context ctx_;
};

// Stands between an archive's own file and its reader: a seam for tests (a slow disk, a read that stops).
// The context is the work's.
using SourceFilter = std::function<std::unique_ptr<ByteSource>(ByteSource& file, const Context& ctx)>;

}  // namespace qm::archive
