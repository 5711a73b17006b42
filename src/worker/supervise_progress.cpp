#include "worker/supervise_progress.h"

#include <algorithm>
#include <limits>

namespace qm::worker {

ProgressSample ProgressSampler::sample(std::int64_t count, std::int64_t expected, Clock::time_point now,
                                       bool verifying) {
  double dt = std::chrono::duration<double>(now - lastTime_).count();
  double rate = dt > 0 ? static_cast<double>(count - lastCount_) / dt : 0.0;
  if (speed_ <= 0) {
    speed_ = rate;
  } else {
    double alpha = dt > 0 ? 1.0 - 1.0 / (dt / 10.0 + 1.0) : 1.0;
    speed_ = speed_ + alpha * (rate - speed_);
  }
  lastCount_ = count;
  lastTime_ = now;

  ProgressSample s;
  s.count = count;
  s.expected = expected;
  if (expected > 0 && speed_ > 0 && count < expected) {
    // A speed decayed by a long stall gives an estimate beyond any integer; it is held at the longest time
    // that the observed state can carry in nanoseconds.
    constexpr double kLongest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
    double left = std::min(static_cast<double>(expected - count) / speed_, kLongest);
    s.eta = std::chrono::seconds(static_cast<std::int64_t>(left));
  }
  bool reached = expected > 0 && count >= expected;
  s.shownSpeed = (verifying || reached) ? 0.0 : speed_;
  return s;
}

int ProgressSampler::heartbeatPercent(std::int64_t count, std::int64_t expected) {
  if (expected <= 0) {
    if (count > 0 && pct_ < 95) ++pct_;
    return pct_;
  }
  double p = static_cast<double>(count) / static_cast<double>(expected) * 100.0;
  int ip = static_cast<int>(std::clamp(p, 0.0, 100.0));
  pct_ = std::max(pct_, ip);
  return pct_;
}

}  // namespace qm::worker
