// The lease back-off of the job loop: doubling delays with jitter so that many clients do not retry in step.
#pragma once

#include <chrono>
#include <functional>

namespace qm::worker {

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  Duration initial{0};  // 500 ms when zero
  Duration max{0};      // 30 s when zero
  Duration current{0};  // zero before the first error

  // The next delay: the current one doubled (the initial one after a reset), capped, then varied by up to 20
  // % either way. jitter returns a value in [0, 1); the default draws it from a per-thread generator.
  Duration Next();
  void reset() { current = Duration{0}; }

  std::function<double()> jitter;
};

}  // namespace qm::worker
