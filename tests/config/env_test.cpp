/*
 * Runs the two environment readers over tables of values, each set in a scoped variable for one
 * turn of the loop. Both return the caller's default when the text is not understood, but they
 * differ in strictness: the number reader refuses surrounding blanks, the switch reader trims
 * them.
 */
#include "config/env.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm::config {
namespace {

using testing::ScopedEnv;

TEST(Env, AtoiEnvTakesOnlyAPlainDecimal) {
  const struct {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {nullptr, 7},
      {"", 7},
      {"30", 30},
      {"-5", -5},
      {"+12", 12},
      {" 30", 7},
      {"30 ", 7},
      {"abc", 7},
      {"0x10", 7},
      {"1_000", 7},
      {"-", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 7},
      {"99999999999999999999", 7},
  };
  // The default 7 is no row's valid value, so getting 7 shows that the text was refused. One past
  // INT64_MAX is refused, not clamped.
  for (const auto& c : cases) {
    ScopedEnv env("QM_TEST_INT", c.value);
    EXPECT_EQ(atoiEnv("QM_TEST_INT", 7), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, BoolEnvKnowsItsWordsAndFallsBackOtherwise) {
  const struct {
    const char* value;
    bool def;
    bool want;
  } cases[] = {
      {"1", false, true},  {"on", false, true},     {"YES ", false, true}, {" True", false, true},
      {"0", true, false},  {"no", true, false},     {"OFF", true, false},  {"false\t", true, false},
      {"", true, true},    {nullptr, false, false}, {"2", true, true},     {"maybe", false, false},
      {"t", false, false}, {"y", true, true},
  };
  // Rows with a known word use the opposite default, so the result can come only from the word.
  // "t" and "y" are not known words.
  for (const auto& c : cases) {
    ScopedEnv env("QM_TEST_BOOL", c.value);
    EXPECT_EQ(boolEnv("QM_TEST_BOOL", c.def), c.want) << (c.value ? c.value : "(unset)") << " def=" << c.def;
  }
}

}  // namespace
}  // namespace qm::config
