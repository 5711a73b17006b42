/*
 * Compares digests of short texts with published values, then uses the in-memory digest as the
 * reference for hashing a file.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(Sha256, KnownDigestsAndFiles) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  testing::TempDir dir;
  // Three MiB and 17 bytes, so the file does not end on a power-of-two block boundary.
  std::string big(3 * (1 << 20) + 17, 'q');
  std::string path = dir.write("f.bin", big);
  auto d = sha256File(Context::background(), path);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hex, sha256Hex(big));
  EXPECT_EQ(d->size, big.size());

  auto [ctx, cancel] = withCancel(Context::background());
  // Canceled before the call, so the outcome does not depend on timing.
  cancel();
  auto stopped = sha256File(ctx, path);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), ErrCanceled));
}

}  // namespace
}  // namespace qm
