/*
 * Builds small extraction trees in a temporary folder, publishes them beside their source archive
 * and checks the plan, the published tree, the error and what stays on disk. A staging tree comes
 * from stage(); its path and the source's path then go to determinePublishPlan or
 * PublishSameDirectory, and VerifyPublishedSameDirectory compares the result with that same tree,
 * so staging has to outlive the publication. The source archive is never created here: its path
 * alone supplies the folder and the name.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive/pipeline.h"
#include "archive/publish.h"
#include "archive/queue_support.h"
#include "base/files.h"

namespace qm::archive {
namespace {

using namespace qm::archive::testing;

// A staging tree as the pipeline leaves it: the payload and its marker at the top.
std::string stage(const qm::testing::TempDir& d, const std::string& source,
                  const std::vector<std::string>& files) {
  std::string staging = d.file(source + ".extracted");
  ::mkdir(staging.c_str(), 0755);
  d.write(source + ".extracted/" + std::string(ExtractMarkerName), "{}");
  // The content follows from the name, so a test can write a file again with identical bytes.
  for (const auto& f : files) d.write(source + ".extracted/" + f, "content of " + f);
  return staging;
}

TEST(Publish, PlanFollowsTheShapeOfTheContent) {
  struct Case {
    std::string source;
    std::vector<std::string> files;
    PublishPlan plan;
  };
  // A sole file is published under its own name without the folders above it: a/b/only.txt becomes
  // only.txt. A sole top folder holding several files is published as itself. Several top entries
  // get a new folder named after the source, less its archive suffix and volume number:
  // Movie.part01.rar gives Movie, with "." as the path to publish. The staging marker does not
  // count as an entry, or the first case would have two.
  const Case cases[] = {
      {"x.zip", {"a/b/only.txt"}, {2, "file", "only.txt", "a/b/only.txt"}},
      {"x.zip", {"Top/1.txt", "Top/sub/2.txt"}, {2, "directory", "Top", "Top"}},
      {"x.tar.gz", {"1.txt", "2.txt"}, {2, "directory", "x", "."}},
      {"Movie.part01.rar", {"1.txt", "d/2.txt"}, {2, "directory", "Movie", "."}},
      {"x.7z.001", {"1.txt", "2.txt"}, {2, "directory", "x", "."}},
      {"Data.ZIP", {"1.txt", "2.txt"}, {2, "directory", "Data", "."}},
      // A marker's name below the top is payload like any other name.
      {"x.zip", {"Top/.quillmoss-extraction-state.json", "Top/a"}, {2, "directory", "Top", "Top"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.files.front());
    qm::testing::TempDir d;
    std::string staging = stage(d, c.source, c.files);
    auto plan = determinePublishPlan(d.file(c.source), staging);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_EQ(*plan, c.plan);
  }
}

TEST(Publish, NamesAnArchiveMustNotPlaceInTheUsersFolder) {
  struct Case {
    std::string source;
    std::vector<std::string> files;
  };
  // Reserved names are refused at any depth, as d/y.7z.003 shows, and for folders as well as
  // files. In the last case the payload is harmless, but the target folder would take its reserved
  // name from the source.
  const Case cases[] = {
      {"x.zip", {"a/.quillmoss-publishing.json", "b"}},
      {"x.zip", {"y.part2.rar"}},
      {"x.zip", {"d/y.7z.003"}},
      {"x.zip", {"y.r01"}},
      {"x.zip", {"Top.extracted/a", "Top.extracted/b"}},
      {"x.zip", {".quillmoss-extract-0123/a", ".quillmoss-extract-0123/b"}},
      {".quillmoss-x.zip", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.front());
    qm::testing::TempDir d;
    std::string staging = stage(d, c.source, c.files);
    // Taken after staging, so the comparison below also catches an intent or a temporary folder
    // left by the refusal.
    auto before = listTree(d.path());
    auto r = PublishSameDirectory(Context(), d.file(c.source), staging);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(compactQueueError(r.error()), "archive_reserved_path") << r.error().text();
    EXPECT_EQ(listTree(d.path()), before);
  }
}

TEST(Publish, PublishesLinksAndKeepsPayloadMarkerNames) {
  qm::testing::TempDir d;
  std::string staging =
      stage(d, "x.zip", {"Top/.quillmoss-extraction-state.json", "Top/a.txt", "Top/d/b.txt"});
  auto r = PublishSameDirectory(Context(), d.file("x.zip"), staging);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, d.file("Top"));
  EXPECT_EQ(listTree(*r),
            (std::vector<std::string>{".quillmoss-extraction-state.json", "a.txt", "d/", "d/b.txt"}));
  struct stat a {
  }, b{};
  ::stat((staging + "/Top/d/b.txt").c_str(), &a);
  ::stat((*r + "/d/b.txt").c_str(), &b);
  // The same inode in both trees proves a hard link and not a copy; removing staging later leaves
  // the published file intact.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(b.st_mode & 07777, 0644u);
  ::stat(r->c_str(), &b);
  // Folders cannot be hard linked, so the target folder has a mode of its own to check.
  EXPECT_EQ(b.st_mode & 07777, 0755u);
  EXPECT_TRUE(VerifyPublishedSameDirectory(Context(), d.file("x.zip"), staging).has_value());
  // Publishing again over its own finished result changes nothing.
  EXPECT_TRUE(PublishSameDirectory(Context(), d.file("x.zip"), staging).has_value());
}

TEST(Publish, TargetTakenBeforeTheFirstRunIsRefusedAndNothingLinked) {
  qm::testing::TempDir d;
  std::string staging = stage(d, "x.zip", {"Top/a.txt", "Top/b.txt"});
  d.write("Top/mine.txt", "the user's");
  auto r = PublishSameDirectory(Context(), d.file("x.zip"), staging);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrDestinationExists));
  EXPECT_EQ(listTree(d.file("Top")), std::vector<std::string>{"mine.txt"});
  // No intent remains after the refusal, and the user's folder is not mistaken for a publication
  // already begun.
  EXPECT_FALSE(fileExists(staging + "/" + std::string(PublishIntentName)));
}

// A target name the archive chose, with ESC and a line end in it, reaches the publishing errors escaped: it
// cannot forge a log line or a terminal sequence there.
TEST(Publish, ArchiveNamesInErrorsAreEscaped) {
  const std::string name = "Top\x1b[2J\nforged line";
  // Each control byte becomes four visible characters, 0x1b and 0x0a alike, while the printable
  // "[2J" stays as it is.
  const std::string shown = "Top\\x1b[2J\\x0aforged line";
  // One file (linked as the target) and one top folder (renamed into place as the target).
  for (const auto& files : {std::vector<std::string>{"a/" + name}, {name + "/1.txt", name + "/2.txt"}}) {
    SCOPED_TRACE(files.size());
    qm::testing::TempDir d;
    std::string staging = stage(d, "x.zip", files);
    // The target appears between the plan and its use.
    auto r = PublishSameDirectory(Context(), d.file("x.zip"), staging, [&](std::string_view step) {
      // By this step the plan has found the name free, so the refusal has to come from the link or
      // rename itself. Both file sets lead to this same target name.
      if (step == "intent-written") d.write(name, "the user's");
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(compactQueueError(r.error()), "archive_destination_exists") << r.error().text();
    EXPECT_EQ(r.error().text().find_first_of("\x1b\n"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(shown), std::string::npos) << r.error().text();
  }
}

TEST(Publish, VerificationSeesReplacedAndMissingFiles) {
  for (bool replace : {true, false}) {
    qm::testing::TempDir d;
    std::string staging = stage(d, "x.zip", {"1.txt", "2.txt"});
    ASSERT_TRUE(PublishSameDirectory(Context(), d.file("x.zip"), staging).has_value());
    ::unlink(d.file("x/2.txt").c_str());
    // The bytes equal the staged ones, so comparing contents would miss the change. The unlink
    // above comes first because writing through the old name could alter the inode shared with
    // staging.
    if (replace) d.write("x/2.txt", "content of 2.txt");
    auto v = VerifyPublishedSameDirectory(Context(), d.file("x.zip"), staging);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(is(v.error(), replace ? ErrPublishedFileChanged : ErrPublishedFileMissing))
        << v.error().text();
  }
}

// What a kill leaves under our temporary names is cleared away, never published.
TEST(Publish, LeftoversOfAKilledRunAreRemoved) {
  qm::testing::TempDir d;
  std::string staging = stage(d, "x.zip", {"1.txt", "2.txt"});
  // An intent cut off in the middle of its JSON, still under its temporary name.
  d.write("x.zip.extracted/" + std::string(IntentTempPrefix) + "0123456789abcdef", "{\"version\":2");
  auto abs = absolutePath(d.file("x"));
  // The folder name carries the first 12 hex digits of the SHA-256 of the target's absolute path,
  // which ties a leftover to its target. Here that is "x", from x.zip with two top files; a
  // different path would give a name this run need not clear.
  std::string stale =
      d.file(std::string(PublishFolderPrefix) + sha256Hex(*abs).substr(0, 12) + "-fedcba9876543210");
  ::mkdir(stale.c_str(), 0700);
  // write() takes a path relative to the temporary folder, so the root and its slash are cut off.
  d.write(stale.substr(d.path().size() + 1) + "/" + std::string(PublishingMarkerName), "{}");

  auto r = PublishSameDirectory(Context(), d.file("x.zip"), staging);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(listTree(*r), (std::vector<std::string>{"1.txt", "2.txt"}));
  // The extraction marker and the finished intent stay in staging after a success; the cut-off
  // intent and the stale folder are gone.
  EXPECT_EQ(leftovers(d.path()),
            (std::vector<std::string>{"x.zip.extracted/" + std::string(ExtractMarkerName),
                                      "x.zip.extracted/" + std::string(PublishIntentName)}));
}

}  // namespace
}  // namespace qm::archive
