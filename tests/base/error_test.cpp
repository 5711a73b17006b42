/*
 * Builds errors by wrapping and checks what survives: the joined text, the typed payload reached
 * through as, and the sentinel identity matched by is.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

constexpr Sentinel ErrSample{"sample_failure"};

struct Payload {
  int received;
  int expected;
};

TEST(Error, WrapKeepsCauseIdentityAndPayload) {
  Error base = Error::typed(Payload{3, 10}, "transfer short");
  Error withSentinel = Error::wrap(Error(ErrSample), "step two: %w");
  // A format with %w puts the cause's text in that place; "job 7" has none, so the cause follows
  // it after a colon.
  Error outer = Error::wrap(Error::wrap(base, "download: %w"), "job 7");

  EXPECT_EQ(outer.text(), "job 7: download: transfer short");
  ASSERT_NE(as<Payload>(outer), nullptr);
  EXPECT_EQ(as<Payload>(outer)->expected, 10);
  EXPECT_EQ(as<int>(outer), nullptr);
  EXPECT_FALSE(is(outer, ErrSample));

  EXPECT_EQ(withSentinel.text(), "step two: sample_failure");
  EXPECT_TRUE(is(withSentinel, ErrSample));
  EXPECT_FALSE(is(Error("sample_failure"), ErrSample)) << "identity, never text, decides";
  EXPECT_TRUE(is(Error::withIdentity(ErrSample, "sample_failure: detail"), ErrSample));
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool good) -> Result<int> {
    if (good) return 4;
    // The sentinel becomes the error side of the Result, and is still finds its identity there.
    return fail(ErrCanceled);
  };
  EXPECT_EQ(*f(true), 4);
  EXPECT_TRUE(is(f(false).error(), ErrCanceled));
  EXPECT_EQ(fmt::format("{}", errorf("http_{}", 404)), "http_404");
}

}  // namespace
}  // namespace qm
