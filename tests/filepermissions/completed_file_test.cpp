/*
 * Checks that a finished download is given mode 0644, either in place by PrepareCompletedFile or
 * while PublishCompletedFile moves it to its final name. Each case builds real files in a
 * temporary folder of its own, calls the function and then looks at what is on disk. Anything but
 * a regular file must be refused with the path in the error, and a refused or failed call must
 * leave the source where it was.
 */
#include "filepermissions/completed_file.h"

#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace qm::filepermissions {
namespace {

using qm::testing::TempDir;

// Uses lstat, so a link reports its own mode and not its target's. On failure it returns 07777,
// which equals none of the modes expected here, so a missing file cannot pass for a correct one.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// With lstat a dangling link counts as existing; stat would report it as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mode is set by chmod after writing, because the umask would take bits away from a mode given
// at creation.
std::string makeFile(const TempDir& dir, const char* name, mode_t mode, const char* content = "data") {
  std::string p = dir.write(name, content);
  EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  return p;
}

// Every kind of thing that is not a plain file, made for real.
enum class Kind { Symlink, Folder, Fifo, Socket, DanglingSymlink };

// The result is at "odd" whatever the kind. Kind::Symlink also leaves a regular "target" with mode
// 0600 beside it, which the test checks afterwards.
std::string makeIrregular(const TempDir& dir, Kind kind) {
  std::string p = dir.file("odd");
  switch (kind) {
    case Kind::Symlink:
      EXPECT_EQ(::symlink(makeFile(dir, "target", 0600).c_str(), p.c_str()), 0);
      break;
    case Kind::DanglingSymlink:
      EXPECT_EQ(::symlink(dir.file("nowhere").c_str(), p.c_str()), 0);
      break;
    case Kind::Folder:
      EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
      break;
    case Kind::Fifo:
      EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
      break;
    case Kind::Socket: {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // sun_path has a fixed size. The strict comparison keeps one byte for the terminating zero,
      // which the zeroed addr supplies.
      EXPECT_LT(p.size(), sizeof addr.sun_path);
      p.copy(addr.sun_path, p.size());
      // Binding creates the socket file, and it stays on disk after the descriptor is closed.
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
      break;
    }
  }
  return p;
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::Symlink:
      return "Symlink";
    case Kind::DanglingSymlink:
      return "DanglingSymlink";
    case Kind::Folder:
      return "Folder";
    case Kind::Fifo:
      return "Fifo";
    case Kind::Socket:
      return "Socket";
  }
  return "Unknown";
}

class IrregularTest : public ::testing::TestWithParam<Kind> {};

TEST_P(IrregularTest, RefusedAndNothingMoved) {
  TempDir dir;
  std::string odd = makeIrregular(dir, GetParam());
  mode_t before = modeOf(odd);
  std::string dest = dir.file("final.bin");

  // Both functions are tried on the same object, so the refusal by the first must leave it fit for
  // the second.
  Status prep = PrepareCompletedFile(odd);
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().text(), "completed_file_not_regular: " + odd);

  Status pub = PublishCompletedFile(odd, dest);
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "completed_file_not_regular: " + odd);
  EXPECT_TRUE(exists(odd));
  EXPECT_FALSE(exists(dest));
  EXPECT_EQ(modeOf(odd), before);
  if (GetParam() == Kind::Symlink) {
    // Changing the mode through the link would have turned the target's 0600 into 0644.
    EXPECT_EQ(modeOf(dir.file("target")), 0600u) << "the link was followed";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IrregularTest,
                         ::testing::Values(Kind::Symlink, Kind::DanglingSymlink, Kind::Folder, Kind::Fifo,
                                           Kind::Socket),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kindName(info.param); });

TEST(CompletedFileTest, MissingSourceCarriesOsWording) {
  TempDir dir;
  std::string missing = dir.file("gone.part");
  Status prep = PrepareCompletedFile(missing);
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().text(), "lstat " + missing + ": no such file or directory");

  // The same text as from PrepareCompletedFile shows that publishing stops at the lstat and does
  // not get as far as the rename.
  Status pub = PublishCompletedFile(missing, dir.file("final.bin"));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), prep.error().text());
  EXPECT_FALSE(exists(dir.file("final.bin")));
}

TEST(CompletedFileTest, PublishedFileEndsUp0644) {
  // Bits must be added as well as removed: 0600 gains read for group and others, 0777 loses
  // execute and write. Even 0000 works, since the owner may change the mode without being able to
  // read the file.
  for (mode_t start : {mode_t{0600}, mode_t{0444}, mode_t{0777}, mode_t{0000}}) {
    TempDir dir;
    std::string part = makeFile(dir, "a.bin.part", start, "payload");
    std::string dest = dir.file("a.bin");
    ASSERT_TRUE(PublishCompletedFile(part, dest)) << std::oct << start;
    EXPECT_FALSE(exists(part));
    EXPECT_EQ(modeOf(dest), 0644u) << std::oct << start;
    EXPECT_EQ(dir.read("a.bin"), "payload");
  }
}

// The old file's content and its 0600 mode both go: the destination becomes the new file, not a
// rewritten old one.
TEST(CompletedFileTest, PublishReplacesExistingDestination) {
  TempDir dir;
  std::string dest = makeFile(dir, "a.bin", 0600, "old");
  std::string part = makeFile(dir, "a.bin.part", 0600, "new");
  ASSERT_TRUE(PublishCompletedFile(part, dest));
  EXPECT_EQ(dir.read("a.bin"), "new");
  EXPECT_EQ(modeOf(dest), 0644u);
}

TEST(CompletedFileTest, RenameFailureIsReportedAndSourceStays) {
  TempDir dir;
  std::string part = makeFile(dir, "a.bin.part", 0600);
  // The parent folder does not exist, so the source passes its own checks and the failure comes
  // from the rename.
  std::string dest = dir.file("no-such-folder/a.bin");
  Status st = PublishCompletedFile(part, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rename " + part + " " + dest + ": no such file or directory");
  EXPECT_TRUE(exists(part));
}

TEST(CompletedFileTest, PrepareInPlace) {
  TempDir dir;
  // 0400 lacks owner write, which must be added without moving the file.
  std::string f = makeFile(dir, "x.txt", 0400);
  ASSERT_TRUE(PrepareCompletedFile(f));
  EXPECT_EQ(modeOf(f), 0644u);
}

}  // namespace
}  // namespace qm::filepermissions
