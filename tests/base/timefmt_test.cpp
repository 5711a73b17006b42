/*
 * Pins the text forms of durations and times. Times are mostly parsed first and then written
 * again, so one check covers both directions, and the expected text is always UTC except in the
 * local form. The range test walks from year 0 to year 9999 to show that order and nanoseconds
 * survive far outside what a 64-bit nanosecond count can hold. The last test changes the process
 * time zone and removes the variable again at the end.
 */
#include "base/timefmt.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono;

TEST(TimeFormat, CompactDurations) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {512ms, "512ms"},
      {72h, "72h0m0s"},
      {1500ms, "1.5s"},
      {2us, "2µs"},
      {7ns, "7ns"},
      {-30s, "-30s"},
      {3601s, "1h0m1s"},
      {61s + 250ms, "1m1.25s"},
  };
  // Units start at the largest one needed and smaller ones are then kept even when zero: 72h gives
  // "72h0m0s". Below one second a single unit is used, as in "512ms".
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(TimeFormat, RFC3339RoundTripsAndReadsFractionsAndOffsets) {
  auto t = parseRFC3339("2026-01-02T03:04:05.120Z");
  ASSERT_TRUE(t);
  // Trailing zeros of the fraction are dropped, so .120 becomes .12; the plain form cuts the
  // fraction off.
  EXPECT_EQ(formatRFC3339Nano(*t), "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(formatRFC3339(*t), "2026-01-02T03:04:05Z");

  auto shifted = parseRFC3339("2026-01-02T05:04:05+02:00");
  ASSERT_TRUE(shifted);
  // 05:04:05 at +02:00 is 03:04:05 in UTC; the offset itself is not kept.
  EXPECT_EQ(formatRFC3339(*shifted), "2026-01-02T03:04:05Z");
  EXPECT_EQ(formatRFC3339Nano(*parseRFC3339("2026-01-02T03:04:05.000000001Z")),
            "2026-01-02T03:04:05.000000001Z");

  for (const char* bad :
       {"", "2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05Zx"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

// Every RFC 3339 year reads, compares and writes back unchanged, the zero time included; writing saturates at
// the ends of the range instead of wrapping.
TEST(TimeFormat, YearsZeroToNineThousandNineHundredNinetyNine) {
  // The odd values in 1677 and 2262 lie just around the limits of signed 64-bit nanoseconds since
  // 1970: .145224192 is the lowest such instant and .854775807 the highest. The list must stay in
  // ascending order, because each entry is compared with the one before.
  const char* inOrder[] = {
      "0000-01-01T00:00:00Z",           "0001-01-01T00:00:00Z",           "0001-01-01T00:00:00.000000001Z",
      "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224193Z", "1970-01-01T00:00:00Z",
      "2262-04-11T23:47:16.854775808Z", "2300-01-01T00:00:00Z",           "3000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  std::optional<Time> previous;
  for (const char* text : inOrder) {
    auto t = parseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(formatRFC3339Nano(*t), text);
    if (previous) {
      EXPECT_LT(*previous, *t) << text;
    }
    previous = *t;
  }
  EXPECT_TRUE(isZero(*parseRFC3339("0001-01-01T00:00:00Z")));
  EXPECT_FALSE(isZero(*parseRFC3339("1970-01-01T00:00:00Z"))) << "the Unix epoch is a time like any other";
  EXPECT_EQ(formatRFC3339(*parseRFC3339("9999-12-31T23:59:59+01:00")), "9999-12-31T22:59:59Z");

  // After the loop this is the final entry, the last nanosecond of year 9999.
  const Time last = *previous;
  EXPECT_EQ(formatRFC3339Nano(last + hours::max()), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(formatRFC3339Nano(Time{} - hours::max()), "0000-01-01T00:00:00Z");
  EXPECT_LT(last, last + nanoseconds::max()) << "time arithmetic does not wrap";
  EXPECT_EQ(unixSeconds(fromUnix(1767323045, 5)), 1767323045);
  EXPECT_EQ(formatRFC3339(fromUnix(-1)), "1969-12-31T23:59:59Z");
  const auto wall = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // A few seconds of slack, as the two clocks are read one after the other.
  EXPECT_LE(std::abs(unixSeconds(now()) - static_cast<std::int64_t>(wall)), 5);
}

TEST(TimeFormat, LocalFormUsesTheZoneOffset) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Berlin is on summer time in July, hence two hours ahead of UTC.
  auto t = *parseRFC3339("2026-07-01T10:00:00Z");
  EXPECT_EQ(formatRFC3339Local(t), "2026-07-01T12:00:00+02:00");
  // The zero time has no local form and gives empty text.
  EXPECT_EQ(formatRFC3339Local(Time{}), "");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(formatRFC3339Local(t), "2026-07-01T10:00:00Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace qm
