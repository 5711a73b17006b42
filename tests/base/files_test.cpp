#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>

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

// A write that fails half-way (here: the file-size limit, which holds for root too) leaves neither the
// temporary file nor a partial target behind; so does a folder the user may not write into.
TEST(Files, AtomicWriteFailureLeavesNothingBehind) {
  testing::TempDir dir;
  {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = writeFileAtomic(dir.path() + "/big.json", std::string(1 << 20, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("write"), std::string::npos) << st.error().text();
    EXPECT_EQ(entries(dir.path()), 0);
  }
  if (::geteuid() != 0) {  // root ignores folder permissions
    std::string sub = dir.path() + "/ro";
    ASSERT_TRUE(makeDirs(sub));
    ::chmod(sub.c_str(), 0500);
    auto st = writeFileAtomic(sub + "/x.json", "data");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("permission denied"), std::string::npos) << st.error().text();
    ::chmod(sub.c_str(), 0700);
    EXPECT_EQ(entries(sub), 0);
  }
}

TEST(Files, AtomicWriteOverAFolderFailsCleanly) {
  testing::TempDir dir;
  ASSERT_TRUE(makeDirs(dir.path() + "/target/inner"));
  EXPECT_FALSE(writeFileAtomic(dir.path() + "/target", "data"));
  EXPECT_EQ(entries(dir.path()), 1) << "the temporary file is removed after the failed rename";
}

// Only our own leftovers go: the exact name pattern, a regular file, older than the age given.
TEST(Files, StaleTemporaryFilesAreRemovedByTheirExactName) {
  testing::TempDir dir;
  const std::string hex = "0123456789abcdef";
  struct Row {
    std::string name;
    bool old;
    bool removed;
  };
  const Row rows[] = {
      {".receipt-" + hex, true, true},
      {"client.json.tmp-" + hex, true, true},
      {".receipt-" + hex.substr(1) + "0", false, false},  // fresh: may be on its way to its rename
      {".receipt-" + hex.substr(1), true, false},         // 15 digits
      {".receipt-" + hex + "0", true, false},             // 17 digits
      {".receipt-0123456789ABCDEF", true, false},
      {"x.receipt-" + hex, true, false},
      {".receipt-" + hex.substr(0, 15) + "g", true, false},
      {"client.json", true, false},
  };
  struct timespec past[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (const Row& row : rows) {
    std::string path = dir.write(row.name, "x");
    if (row.old) ::utimensat(AT_FDCWD, path.c_str(), past, 0);
  }
  // A link or a folder under our name is someone else's.
  const std::string link = ".receipt-aaaaaaaaaaaaaaaa", folder = ".receipt-bbbbbbbbbbbbbbbb";
  ASSERT_EQ(::symlink(dir.file("client.json").c_str(), dir.file(link).c_str()), 0);
  ::utimensat(AT_FDCWD, dir.file(link).c_str(), past, AT_SYMLINK_NOFOLLOW);
  ASSERT_TRUE(makeDirs(dir.file(folder)));
  ::utimensat(AT_FDCWD, dir.file(folder).c_str(), past, 0);

  auto n = removeStaleTempFiles(dir.path(), {".receipt-", "client.json.tmp-"});
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  for (const Row& row : rows) EXPECT_EQ(fileExists(dir.file(row.name)), !row.removed) << row.name;
  struct stat st {};
  EXPECT_EQ(::lstat(dir.file(link).c_str(), &st), 0);
  EXPECT_TRUE(fileExists(dir.file(folder)));
  EXPECT_EQ(removeStaleTempFiles(dir.file("missing"), {".receipt-"}).value_or(-1), 0);
}

// Temporary files that name their writer go only once that writer has ended: a process id that no process
// holds, or one the system gave again to a process that started at another time. Age decides nothing: a
// live writer may sit in a flush for minutes.
TEST(Files, OrphanedTempFilesAreThoseWhoseWriterEnded) {
  testing::TempDir dir;
  const std::string hex = "0123456789abcdef";
  const std::string self = writerTempPrefix(".rec-");
  // "<pid>-<start>-" of this process, and a process id that is free again.
  const std::string head = ".rec-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(self.starts_with(head) && self.ends_with("-")) << self;
  const std::string start = self.substr(head.size(), self.size() - head.size() - 1);
  ASSERT_NE(start, "0") << "the start time of a process is readable on Linux";
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string pid = std::to_string(::getpid()), gone = std::to_string(child);
  const std::string later = std::to_string(std::stoull(start) + 1);
  struct Row {
    std::string name;
    bool removed;
  };
  const Row rows[] = {
      {self + hex, false},                   // this process writes it
      {".rec-" + pid + "-0-" + hex, false},  // a writer that could not read its start: the id decides
      {".rec-" + pid + "-" + later + "-" + hex, true},              // the id given again to a later process
      {".rec-" + gone + "-" + start + "-" + hex, true},             // no such process any more
      {".rec-" + gone + "-" + start + "-" + hex.substr(1), false},  // 15 digits
      {".rec-" + gone + "-" + start + hex, false},                  // no dash before the digits
      {".rec-" + gone + "--" + hex, false},
      {".rec--1-" + start + "-" + hex, false},
      {".rec-" + hex, false},  // an older program's name, changed just now
      {".other-" + gone + "-" + start + "-" + hex, false},
  };
  for (const Row& row : rows) dir.write(row.name, "x");
  // An older program's name left unchanged past the age given goes in the same walk.
  const std::string untaggedOld = ".rec-fedcba9876543210";
  dir.write(untaggedOld, "x");
  std::filesystem::last_write_time(dir.file(untaggedOld),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  // A folder under a dead writer's name is someone else's.
  ASSERT_TRUE(makeDirs(dir.file(".rec-" + gone + "-" + start + "-fedcba9876543210")));
  auto n = removeOrphanedTempFiles(dir.path(), {".rec-"}, std::chrono::hours(1));
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
  for (const Row& row : rows) EXPECT_EQ(fileExists(dir.file(row.name)), !row.removed) << row.name;
  EXPECT_FALSE(fileExists(dir.file(untaggedOld)));
  EXPECT_TRUE(fileExists(dir.file(".rec-" + gone + "-" + start + "-fedcba9876543210")));
  EXPECT_EQ(removeOrphanedTempFiles(dir.file("missing"), {".rec-"}, std::chrono::hours(1)).value_or(-1), 0);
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
