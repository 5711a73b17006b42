// Signs of life of archive work, for the queue's stall watch. Every step reports the work it does as it goes
// (bytes hashed, read or written, a child program's reads, writes and processor time); a step that reports
// nothing and that no cancellation could end anyway (a flush of the file system, the removal of a tree) holds
// the watch while it runs. The watch reaches the steps through the work's context; without one, a beat goes
// nowhere.
#pragma once

#include <memory>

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

}  // namespace qm::archive
