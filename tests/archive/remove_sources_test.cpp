/*
 * Checks that source volumes are deleted only while the set still matches its recorded digests. A
 * fixture writes three volumes and records path and digest of each; the tests change, replace or
 * remove one, call cleanupOriginalFiles and look at what is left on disk. The last test covers how
 * snapshotCleanupFiles builds such a list from an archive.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive/remove_sources.h"
#include "base/files.h"
#include "base/sha256.h"
#include "support/temp_dir.h"

namespace qm::archive {
namespace {

struct ThreeVolumes {
  qm::testing::TempDir d;
  std::vector<CleanupFile> files;
  ThreeVolumes() {
    for (int i = 1; i <= 3; ++i) {
      // Length and letter differ per volume: number 2 is 2000 bytes of 'c'. The digest below
      // repeats this expression, so both must change together.
      std::string p = d.write("x.7z.00" + std::to_string(i), std::string(1000 * i, 'a' + i));
      files.push_back({p, sha256Hex(std::string(1000 * i, 'a' + i))});
    }
  }
  int present() const {
    int n = 0;
    for (const auto& f : files) n += fileExists(f.Path);
    return n;
  }
};

TEST(RemoveSources, AnyChangedVolumeKeepsEveryVolume) {
  struct Case {
    const char* name;
    std::function<void(ThreeVolumes&)> change;
  };
  const Case cases[] = {
      {"third modified", [](ThreeVolumes& v) { v.d.write("x.7z.003", "edited"); }},
      {"folder in place of a volume",
       [](ThreeVolumes& v) {
         ::unlink(v.files[1].Path.c_str());
         ::mkdir(v.files[1].Path.c_str(), 0700);
       }},
      {"link in place of a volume",
       [](ThreeVolumes& v) {
         // Same bytes as volume 2, so the digest read through the link would match; the refusal
         // must come from the link itself.
         std::string other = v.d.write("other", std::string(2000, 'c'));
         ::unlink(v.files[1].Path.c_str());
         ASSERT_EQ(::symlink(other.c_str(), v.files[1].Path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeVolumes v;
    c.change(v);
    auto s = cleanupOriginalFiles(Context(), v.files);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(is(s.error(), ErrSourceChanged)) << s.error().text();
    EXPECT_EQ(v.present(), 3);
  }
}

TEST(RemoveSources, MissingVolumeIsPassedOverAndACutRemovalFinishesLater) {
  ThreeVolumes v;
  ::unlink(v.files[0].Path.c_str());
  auto [ctx, cancel] = withCancel(Context());
  // Cancelling from the callback stops the run between two removals: volume 2 is gone, volume 3
  // remains.
  auto s = cleanupOriginalFiles(ctx, v.files, [&](const std::string&) { cancel(); });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(is(s.error(), ErrCanceled));
  EXPECT_FALSE(fileExists(v.files[1].Path));
  EXPECT_TRUE(fileExists(v.files[2].Path));

  // The same list serves for the second run, since the two volumes already gone are no error.
  ASSERT_TRUE(cleanupOriginalFiles(Context(), v.files).has_value());
  EXPECT_EQ(v.present(), 0);
  EXPECT_TRUE(fileExists(v.d.path()));
}

TEST(RemoveSources, SnapshotNeedsTheRecordedDigestOfTheSource) {
  qm::testing::TempDir d;
  std::string src = d.write("a.zip", "zip bytes");
  auto snap = snapshotCleanupFiles(Context(), src, sha256Hex("zip bytes"));
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(*snap, (std::vector<CleanupFile>{{src, sha256Hex("zip bytes")}}));
  auto changed = snapshotCleanupFiles(Context(), src, std::string(64, '0'));
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(is(changed.error(), ErrSourceChanged));
}

}  // namespace
}  // namespace qm::archive
