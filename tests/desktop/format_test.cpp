/*
 * Checks the byte and text formatters and the notice board without a window or a real clock. The
 * notice tests pass hand-made time points to set() and expire(), so four seconds go by without
 * waiting. Each test makes its own board from a zero time point, and its calls run in time order
 * because the board's state carries over from one to the next.
 */
#include "desktop/format.h"

#include <gtest/gtest.h>

#include "desktop/notice.h"

namespace qm::desktop {
namespace {

TEST(DesktopFormatBytes, Table) {
  // The unit is picked before rounding: 1048575 is still below 1 MB, so it is divided by 1024 to
  // 1023.999 and prints as "1024.0 KB". TB is the largest unit, so bigger values just grow in it.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {-5, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1024.0 TB"},
      {INT64_MAX, "8388608.0 TB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST(DesktopFormatText, OrDashAndErrorSuffix) {
  EXPECT_EQ(orDash("  a b \n"), "a b");
  EXPECT_EQ(orDash(" \t "), "—");
  EXPECT_EQ(activityErrorSuffix(""), "");
  EXPECT_EQ(activityErrorSuffix("dcc_connect_failed"), " · dcc_connect_failed");
}

using namespace std::chrono_literals;

TEST(DesktopNotices, LastFourSecondsUnlessReplaced) {
  const NoticeBoard::Clock::time_point t0{};
  NoticeBoard b;
  EXPECT_FALSE(b.set("   ", t0));
  EXPECT_EQ(b.current(), "");
  EXPECT_FALSE(b.nextDeadline());

  ASSERT_TRUE(b.set("  Client started. ", t0));
  EXPECT_EQ(b.current(), "Client started.");
  // One millisecond short of the limit nothing is cleared; the limit itself, 4 s, already counts
  // as expired.
  EXPECT_FALSE(b.expire(t0 + 3999ms));
  EXPECT_EQ(b.current(), "Client started.");
  EXPECT_TRUE(b.expire(t0 + 4s));
  EXPECT_EQ(b.current(), "");
}

TEST(DesktopNotices, SecondNoticeTwoSecondsLaterLastsItsFullTime) {
  const NoticeBoard::Clock::time_point t0{};
  NoticeBoard b;
  b.set("first", t0);
  b.set("second", t0 + 2s);
  EXPECT_EQ(b.current(), "second");
  EXPECT_FALSE(b.expire(t0 + 4s));  // the first notice's timer leaves the second alone
  EXPECT_EQ(b.current(), "second");
  EXPECT_EQ(*b.nextDeadline(), t0 + 6s);
  EXPECT_FALSE(b.expire(t0 + 5999ms));
  EXPECT_TRUE(b.expire(t0 + 6s));
  EXPECT_EQ(b.current(), "");
}

TEST(DesktopNotices, SameTextAgainIsNotExtended) {
  const NoticeBoard::Clock::time_point t0{};
  NoticeBoard b;
  b.set("Pairing code copied.", t0);
  b.set("Pairing code copied.", t0 + 3s);
  EXPECT_TRUE(b.expire(t0 + 4s));
  EXPECT_EQ(b.current(), "");
  EXPECT_FALSE(b.expire(t0 + 7s));  // the second timer finds nothing of its own

  // A text that returns after another one is cleared by its first timer, 4 s after the first call.
  b.set("A", t0 + 10s);
  b.set("B", t0 + 11s);
  b.set("A", t0 + 12s);
  EXPECT_TRUE(b.expire(t0 + 14s));
  EXPECT_EQ(b.current(), "");
}

}  // namespace
}  // namespace qm::desktop
