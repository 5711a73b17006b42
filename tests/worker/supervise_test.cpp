// The progress arithmetic of download supervision: smoothed speed, time left, and the heartbeat percentage.
#include <gtest/gtest.h>

#include <chrono>

#include "worker/supervise_progress.h"

namespace qm::worker {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressSampler::Clock;

TEST(ProgressSamplerTest, SpeedStartsAtTheFirstRateThenSmoothsOverAboutTenSeconds) {
  Clock::time_point t0{};
  ProgressSampler s(t0);
  ProgressSample a = s.sample(1000, 10000, t0 + 1s, false);
  EXPECT_DOUBLE_EQ(a.shownSpeed, 1000.0);
  EXPECT_EQ(a.eta, 9s);
  // A 250 ms step moves the speed about 2.4 % towards the new rate (here 0).
  ProgressSample b = s.sample(1000, 10000, t0 + 1250ms, false);
  EXPECT_NEAR(b.shownSpeed, 1000.0 * (1.0 - (1.0 - 1.0 / 1.025)), 1e-9);
  EXPECT_NEAR(s.speed(), 975.6, 0.1);
}

TEST(ProgressSamplerTest, NoSpeedWhileVerifyingOrOnceComplete) {
  Clock::time_point t0{};
  ProgressSampler s(t0);
  EXPECT_EQ(s.sample(500, 1000, t0 + 1s, true).shownSpeed, 0.0);
  ProgressSample done = s.sample(1000, 1000, t0 + 2s, false);
  EXPECT_EQ(done.shownSpeed, 0.0);
  EXPECT_EQ(done.eta, 0s);
  // Unknown size: the speed shows, no estimate.
  ProgressSampler u(t0);
  ProgressSample v = u.sample(2000, 0, t0 + 1s, false);
  EXPECT_EQ(v.shownSpeed, 2000.0);
  EXPECT_EQ(v.eta, 0s);
}

// A stalled transfer lets the smoothed speed decay towards zero; the estimate must stay a time the observed
// state can hold (in nanoseconds) instead of overflowing into a negative or wrapped value.
TEST(ProgressSamplerTest, StallKeepsTheEstimateInRange) {
  Clock::time_point t0{};
  ProgressSampler s(t0);
  s.sample(1'000'000, 4'000'000'000, t0 + 1s, false);
  ProgressSample last;
  for (int tick = 1; tick <= 4 * 3600; ++tick) {
    last = s.sample(1'000'000, 4'000'000'000, t0 + 1s + tick * 250ms, false);
  }
  ASSERT_GT(s.speed(), 0.0);
  EXPECT_GT(last.eta.count(), 0);
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(last.eta);
  EXPECT_GT(left.count(), 0);
}

TEST(ProgressSamplerTest, PercentCreepsWithoutSizeAndNeverFallsWithOne) {
  ProgressSampler s(Clock::time_point{});
  EXPECT_EQ(s.heartbeatPercent(0, 0), 0);  // no bytes yet: no creep
  for (int i = 1; i <= 100; ++i) {
    int want = i < 95 ? i : 95;
    ASSERT_EQ(s.heartbeatPercent(10, 0), want);
  }
  // The size becomes known later and the bytes say less: the percentage holds.
  EXPECT_EQ(s.heartbeatPercent(10, 100), 95);
  EXPECT_EQ(s.heartbeatPercent(100, 100), 100);

  ProgressSampler k(Clock::time_point{});
  EXPECT_EQ(k.heartbeatPercent(499, 1000), 49);
  EXPECT_EQ(k.heartbeatPercent(100, 1000), 49);  // never falls within a job
  EXPECT_EQ(k.heartbeatPercent(5000, 1000), 100);
}

}  // namespace
}  // namespace qm::worker
