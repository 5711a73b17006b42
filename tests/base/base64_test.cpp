/*
 * Checks base64 encoding and decoding against fixed pairs in both directions, then checks that
 * malformed text decodes to no value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Base64, KnownVectorsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain) << encoded;
  }
}

TEST(Base64, RejectsAnythingButStrictStandardForm) {
  // In "Zh==" the h is 33, binary 100001; its last four bits fall outside the single decoded byte
  // and must be zero.
  for (const char* bad :
       {"Zg", "Zg=", "Zm9v\n", "Zm-v", "Zm_v", "Zh==", "Zm9=", "=Zm9", "Zg==Zg==", "Z===", "s3cret"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qm
