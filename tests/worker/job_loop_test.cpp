// The lease back-off: doubling from 500 ms to 30 s, each delay varied by up to 20 % either way.
#include <gtest/gtest.h>

#include <chrono>

#include "worker/job_loop_backoff.h"

namespace qm::worker {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, DoublesToTheCapAndStartsOverAfterReset) {
  Backoff b;
  b.jitter = [] { return 0.5; };  // the middle of the band: no variation
  const std::chrono::nanoseconds want[] = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (auto w : want) EXPECT_EQ(b.Next(), w);
  b.reset();
  EXPECT_EQ(b.Next(), 500ms);
}

TEST(BackoffTest, JitterStaysWithinTwentyPercent) {
  Backoff low;
  low.jitter = [] { return 0.0; };
  EXPECT_EQ(low.Next(), 400ms);
  Backoff high;
  high.jitter = [] { return 0.999999; };
  auto d = high.Next();
  EXPECT_GT(d, 599ms);
  EXPECT_LT(d, 600ms);
  Backoff real;  // the default source
  for (int i = 0; i < 50; ++i) {
    real.reset();
    auto v = real.Next();
    EXPECT_GE(v, 400ms);
    EXPECT_LT(v, 600ms);
  }
}

}  // namespace
}  // namespace qm::worker
