#include "base/timefmt.h"

#include <cstdlib>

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
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(TimeFormat, RFC3339RoundTripsAndReadsFractionsAndOffsets) {
  auto t = parseRFC3339("2026-01-02T03:04:05.120Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339Nano(*t), "2026-01-02T03:04:05.12Z");
  EXPECT_EQ(formatRFC3339(*t), "2026-01-02T03:04:05Z");

  auto shifted = parseRFC3339("2026-01-02T05:04:05+02:00");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(formatRFC3339(*shifted), "2026-01-02T03:04:05Z");
  EXPECT_EQ(formatRFC3339Nano(*parseRFC3339("2026-01-02T03:04:05.000000001Z")),
            "2026-01-02T03:04:05.000000001Z");

  for (const char* bad :
       {"", "2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05Zx"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(TimeFormat, LocalFormUsesTheZoneOffset) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto t = *parseRFC3339("2026-07-01T10:00:00Z");
  EXPECT_EQ(formatRFC3339Local(t), "2026-07-01T12:00:00+02:00");
  EXPECT_EQ(formatRFC3339Local(Time{}), "");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(formatRFC3339Local(t), "2026-07-01T10:00:00Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace qm
