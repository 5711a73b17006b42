/*
 * Parses small JSON objects and reads n as a signed 64-bit integer, checking both ends of the
 * range and whole against fractional numbers.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace qm {
namespace {

TEST(JsonReaderRange, IntegersOutsideInt64AreMismatches) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":18446744073709551615})", false, 0},
      {R"({"n":5.0})", true, 5},
      {R"({"n":5.5})", false, 0},
      {R"({"n":1e300})", false, 0},
      {R"({"n":-1e19})", false, 0},
  };
  for (const auto& tc : cases) {
    auto j = parseJson(tc.text);
    ASSERT_TRUE(j);
    JsonReader r(*j);
    std::int64_t n = 0;
    // A mismatch shows up in status(), so n is compared for accepted rows only: 5.0 yields 5,
    // while 5.5 is refused.
    r.i64("n", n);
    EXPECT_EQ(r.status().has_value(), tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(n, tc.want) << tc.text;
    }
  }
}

}  // namespace
}  // namespace qm
