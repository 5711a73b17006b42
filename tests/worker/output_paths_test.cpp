// Output paths on a real download folder: what safeDownloadPath accepts and refuses, and the candidates that
// chooseNewJobOutput walks through, with job ids that try to leave the folder.
#include "worker/output_paths.h"

#include <unistd.h>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace qm::worker {
namespace {

namespace fsys = std::filesystem;

// Feeds folder names, file names and job ids to the path functions and compares the returned path,
// or the error text, with a literal. SetUp makes an empty dl folder in a temporary directory for
// each test, so the files and links a test plants are its own. Plants are written relative to that
// directory, as dl/..., while the expected results are absolute and start from root. The functions
// look at the real file system, so in each case the plants must stand before the call.
class OutputPathsTest : public ::testing::Test {
 protected:
  qm::testing::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string root = tmp.path() + "/dl";
  void SetUp() override { fsys::create_directories(root); }
};

TEST_F(OutputPathsTest, SafeDownloadPathTable) {
  tmp.write("dl/existing/file.txt", "x");
  tmp.write("outside/secret", "x");
  // A link is planted in each place where one can stand: as a folder on the way, as the file
  // itself, and as a file name that leads nowhere. A check that follows links would take the last
  // one for a missing file.
  ASSERT_EQ(::symlink((tmp.path() + "/outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() + "/outside/secret").c_str(), (root + "/existing/target.mkv").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (root + "/dangling.mkv").c_str()), 0);

  struct Case {
    std::string dir;
    std::string file;
    std::string want;  // path below root, or the error text
  };
  // The rows with a NUL give the length 3 explicitly. Built from the bare literal, the string
  // would end after "a" and the row would test a harmless name.
  const Case cases[] = {
      {"", "a.mkv", "a.mkv"},
      {"a/./b", "x.mkv", "a/b/x.mkv"},
      {"a//b/", "x.mkv", "a/b/x.mkv"},
      {".", "x.mkv", "x.mkv"},
      {"existing", "new.mkv", "existing/new.mkv"},
      {"new/deeper", "x.mkv", "new/deeper/x.mkv"},
      // A rooted folder is no volume on the desktop platform: it stays below the root there, so here too.
      {"/shows", "x.mkv", "shows/x.mkv"},
      {"a/../b", "x", "invalid_download_directory"},
      {"..", "x", "invalid_download_directory"},
      {"a/..", "x", "invalid_download_directory"},
      {"a\\b", "x", "invalid_download_directory"},
      {"..\\..", "x", "invalid_download_directory"},
      {std::string("a\0b", 3), "x", "invalid_download_directory"},
      {"C:/Windows", "x", "invalid_download_directory"},
      {"c:rel", "x", "invalid_download_directory"},
      {"//server/share", "x", "invalid_download_directory"},
      {"", "", "invalid_download_filename"},
      {"", ".", "invalid_download_filename"},
      {"", "..", "invalid_download_filename"},
      {"", "a/b", "invalid_download_filename"},
      {"", "/etc/passwd", "invalid_download_filename"},
      {"", "..\\evil", "invalid_download_filename"},
      {"", std::string("a\0b", 3), "invalid_download_filename"},
      {"", "a\rb", "invalid_download_filename"},
      {"", "a\nb", "invalid_download_filename"},
      {"", "C:evil.exe", "invalid_download_filename"},
      {"a/../b", "..", "invalid_download_filename"},  // the file name is judged first
      {"link", "x.mkv", "download_path_symlink"},
      {"link/sub", "x.mkv", "download_path_symlink"},
      {"existing", "target.mkv", "download_path_symlink"},
      {"", "dangling.mkv", "download_path_symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.dir) + " " + quote(c.file));
    auto got = safeDownloadPath(root, c.dir, c.file);
    // The prefix of want decides which kind of row this is, so no expected path may begin with
    // invalid_ or download_.
    if (hasPrefix(c.want, "invalid_") || hasPrefix(c.want, "download_")) {
      // The streamed message is evaluated only when the assertion fails, so *got is read only when
      // there is a value.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, root + "/" + c.want);
    }
  }

  // A root of nothing but blanks counts as missing, just as an empty setting would.
  EXPECT_EQ(safeDownloadPath(" \t", "", "x").error().text(), "download_root_missing");
  EXPECT_EQ(safeDownloadPath(root + "/./", "", "x").value(), root + "/x");
  // A file where a folder is asked for is the file system's own failure, not a refusal by rule.
  auto notDir = safeDownloadPath(root, "existing/file.txt", "x");
  ASSERT_FALSE(notDir);
  // Only the system's own phrase is looked for; the rest of the message is left open.
  EXPECT_NE(notDir.error().text().find("not a directory"), std::string::npos) << notDir.error().text();
  // The configured root may itself be a link.
  EXPECT_EQ(safeDownloadPath(root + "/link", "", "new.mkv").value(), root + "/link/new.mkv");
}

TEST_F(OutputPathsTest, RelativeRootIsTakenFromTheWorkingFolder) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  auto got = safeDownloadPath("dl", "a", "x.mkv");
  // The working folder belongs to the whole process, so it is put back before got is judged: a
  // failed ASSERT returns at once and would leave later tests in this test's folder.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, root + "/a/x.mkv");
}

TEST_F(OutputPathsTest, CandidatesForTakenTargets) {
  // The tag in the new names is the id without its dashes, cut to 12 characters: 0a1b2c3d and 4e5f
  // give 0a1b2c3d4e5f.
  const std::string uuid = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  struct Case {
    std::string target;    // below root
    std::string leftover;  // what makes it taken: "" (free), or the suffix that exists
    std::string jobID;
    std::string want;  // below root, or the error text
  };
  // The tag goes before the whole extension, and double ones such as .tar.gz or .7z.001 stay
  // together in either case of letters. An id of dashes alone leaves no tag, which matters only
  // once the target is taken: the free clip.mkv is still granted.
  const Case cases[] = {
      {"Movie.tar.gz", "", uuid, "Movie.tar.gz"},
      {"Movie.tar.gz", "file", uuid, "Movie.0a1b2c3d4e5f.tar.gz"},
      {"Movie.tar.gz", ".part", uuid, "Movie.0a1b2c3d4e5f.tar.gz"},
      {"Movie.tar.gz", ".part.meta.json", uuid, "Movie.0a1b2c3d4e5f.tar.gz"},
      {"MOVIE.TAR.GZ", "file", uuid, "MOVIE.0a1b2c3d4e5f.TAR.GZ"},
      {"set.7z.001", "file", uuid, "set.0a1b2c3d4e5f.7z.001"},
      {"set.ZIP.001", "file", uuid, "set.0a1b2c3d4e5f.ZIP.001"},
      {"a.tar.bz2", "file", uuid, "a.0a1b2c3d4e5f.tar.bz2"},
      {"a.tar.xz", "file", uuid, "a.0a1b2c3d4e5f.tar.xz"},
      {"clip.mkv", "file", uuid, "clip.0a1b2c3d4e5f.mkv"},
      {"README", "file", uuid, "README.0a1b2c3d4e5f"},
      {"clip.mkv", "file", "Short_1", "clip.Short_1.mkv"},
      {"clip.mkv", "", "---", "clip.mkv"},
      {"clip.mkv", "file", "---", "download_job_id_missing"},
      {"clip.mkv", "file", "", "download_job_id_missing"},
      // Server-chosen ids that are not plain names are replaced by a hash and cannot leave the folder.
      {"clip.mkv", "file", "../../../../tmp/evil",
       "clip." + sha256Hex("../../../../tmp/evil").substr(0, 12) + ".mkv"},
      {"clip.mkv", "file", "/x/..", "clip." + sha256Hex("/x/..").substr(0, 12) + ".mkv"},
      {"clip.mkv", "file", "a\\b", "clip." + sha256Hex("a\\b").substr(0, 12) + ".mkv"},
      {"clip.mkv", "file", "..", "clip." + sha256Hex("..").substr(0, 12) + ".mkv"},
      {"clip.mkv", "file", "Ünïcode", "clip." + sha256Hex("Ünïcode").substr(0, 12) + ".mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + quote(c.jobID));
    // Without a fresh folder, the clip.mkv of an earlier row would make the later row that expects
    // it free fail.
    fsys::remove_all(root);
    fsys::create_directories(root);
    std::string target = root + "/" + c.target;
    // The word "file" plants the target itself. Any other leftover is appended to its name, so
    // ".part" plants Movie.tar.gz.part with no finished file beside it.
    if (!c.leftover.empty()) tmp.write("dl/" + c.target + (c.leftover == "file" ? "" : c.leftover), "x");
    auto got = chooseNewJobOutput(target, c.jobID);
    if (hasPrefix(c.want, "download_")) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, root + "/" + c.want);
    EXPECT_EQ(fsys::path(*got).parent_path(), fsys::path(root));
  }
}

TEST_F(OutputPathsTest, CounterUpToCollision) {
  const std::string id = "0a1b2c3d4e5f";
  std::string target = root + "/Movie.tar.gz";
  tmp.write("dl/Movie.tar.gz", "x");
  // Only the partial file of the first tagged name exists, yet that is enough to take the name, so
  // the counter starts at 1.
  tmp.write("dl/Movie." + id + ".tar.gz.part", "x");
  EXPECT_EQ(chooseNewJobOutput(target, "0a1b2c3d-4e5f-6789").value(), root + "/Movie." + id + ".1.tar.gz");
  // With 1 to 98 taken, 99 is the last name tried. Once its metadata file exists as well, the
  // choice fails and does not go on to 100.
  for (int n = 1; n <= 98; ++n) tmp.write(fmt::format("dl/Movie.{}.{}.tar.gz", id, n), "x");
  EXPECT_EQ(chooseNewJobOutput(target, "0a1b2c3d-4e5f-6789").value(), root + "/Movie." + id + ".99.tar.gz");
  tmp.write(fmt::format("dl/Movie.{}.99.tar.gz.part.meta.json", id), "{}");
  EXPECT_EQ(chooseNewJobOutput(target, "0a1b2c3d-4e5f-6789").error().text(), "download_filename_collision");

  std::string plain = root + "/README";
  tmp.write("dl/README", "x");
  // Without an extension the tag and the counter simply go at the end.
  tmp.write("dl/README." + id, "x");
  EXPECT_EQ(chooseNewJobOutput(plain, id).value(), root + "/README." + id + ".1");
}

TEST_F(OutputPathsTest, AvailableOutputSlot) {
  EXPECT_TRUE(availableOutputSlot(root + "/free"));
  ASSERT_EQ(::symlink("/nonexistent", (root + "/dangling").c_str()), 0);
  EXPECT_FALSE(availableOutputSlot(root + "/dangling")) << "a dangling link is still an entry";
  tmp.write("dl/file", "x");
  // Looking below a regular file fails with "not a directory", not with "no such file"; only the
  // latter would mean that the name is free.
  EXPECT_FALSE(availableOutputSlot(root + "/file/below")) << "a failed look-up is not free";
}

}  // namespace
}  // namespace qm::worker
