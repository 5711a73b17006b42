// The progress arithmetic of download supervision: a smoothed speed for the observed state and the
// heartbeat's percentage, kept apart from the loop so that the rules can be checked without a transfer.
#pragma once

#include <chrono>
#include <cstdint>

namespace qm::worker {

struct ProgressSample {
  std::int64_t count = 0;
  std::int64_t expected = 0;
  double shownSpeed = 0;        // bytes per second; 0 while verifying or once the expected size is reached
  std::chrono::seconds eta{0};  // 0 when there is no estimate
};

class ProgressSampler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressSampler(Clock::time_point start) : lastTime_(start) {}

  // One sample: moves the speed towards the rate since the last sample with a smoothing of about 10 s.
  ProgressSample sample(std::int64_t count, std::int64_t expected, Clock::time_point now, bool verifying);

  // The heartbeat's percentage: with a known size it follows the bytes and never falls; without one it creeps
  // up by one per heartbeat while bytes arrive, stopping at 95.
  int heartbeatPercent(std::int64_t count, std::int64_t expected);

  double speed() const { return speed_; }
  int percent() const { return pct_; }

 private:
  std::int64_t lastCount_ = 0;
  Clock::time_point lastTime_;
  double speed_ = 0;
  int pct_ = 0;
};

}  // namespace qm::worker
