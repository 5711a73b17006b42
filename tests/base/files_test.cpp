#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

int entries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  ::closedir(d);
  return n;
}

TEST(Files, AtomicWriteReplacesWithMode0600AndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  std::string path = dir.write("state.json", "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeFileAtomic(path, "{\"new\":true}"));
  EXPECT_EQ(dir.read("state.json"), "{\"new\":true}");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1);
}

TEST(Files, AtomicWriteFailureLeavesNothingBehind) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  testing::TempDir dir;
  std::string sub = dir.path() + "/ro";
  ASSERT_TRUE(makeDirs(sub));
  ::chmod(sub.c_str(), 0500);
  auto st = writeFileAtomic(sub + "/x.json", "data");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("permission denied"), std::string::npos) << st.error().text();
  ::chmod(sub.c_str(), 0700);
  EXPECT_EQ(entries(sub), 0);
}

TEST(Files, AtomicWriteOverAFolderFailsCleanly) {
  testing::TempDir dir;
  ASSERT_TRUE(makeDirs(dir.path() + "/target/inner"));
  EXPECT_FALSE(writeFileAtomic(dir.path() + "/target", "data"));
  EXPECT_EQ(entries(dir.path()), 1) << "the temporary file is removed after the failed rename";
}

TEST(Files, PathsAndErrorWording) {
  EXPECT_EQ(dirName("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(dirName("c.txt"), ".");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  auto missing = readFile("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open /nonexistent/file: no such file or directory");
  EXPECT_EQ(errnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(errnoText(ENETUNREACH), "network is unreachable");
  EXPECT_EQ(curlCodeText(6), "no such host");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(Files, CleanAbsolutePathAndReadIfExists) {
  struct Case {
    std::string in, want;
  } cases[] = {{"/a//b/./c/../d", "/a/b/d"}, {"/../..", "/"}, {"/", "/"}, {"/a/b/..", "/a"}, {"//x/", "/x"}};
  for (const auto& c : cases) EXPECT_EQ(cleanAbsolutePath(c.in), c.want) << c.in;

  testing::TempDir dir;
  auto missing = readFileIfExists(dir.file("none"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto present = readFileIfExists(dir.write("some", "text"));
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, "text");
  EXPECT_FALSE(readFileIfExists(dir.path())) << "a folder is an error, not an absent file";
}

}  // namespace
}  // namespace qm
