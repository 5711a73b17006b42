/*
 * Checks the single-instance lock by playing two program instances inside one process, with real
 * lock files in a temporary folder. The environment is set before Acquire runs, because the lock's
 * folder is derived from XDG_CONFIG_HOME, or from the working directory when neither it nor HOME
 * is there. Failures come back as error values whose kind and text are compared.
 */
#include "instance/lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm::instance {
namespace {

// Open-file-description locks conflict between two opens of the same file even inside one process,
// which lets one test play both instances.
TEST(InstanceLock, SecondAcquireFailsUntilRelease) {
  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  auto first = Acquire("quillmoss-gui");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Path(), dir.path() + "/quillmoss/quillmoss-gui.lock");
  EXPECT_EQ(dir.read("quillmoss/quillmoss-gui.lock"), std::to_string(::getpid()) + "\n");

  auto second = Acquire("quillmoss-gui");
  ASSERT_FALSE(second);
  // The extra "start: " layer shows that the kind of error is still recognised once a caller has
  // wrapped it.
  EXPECT_TRUE(is(Error::wrap(second.error(), "start: %w"), ErrAlreadyRunning));
  EXPECT_EQ(second.error().text(), "quillmoss-gui is already running");

  EXPECT_TRUE(first->Release());
  EXPECT_TRUE(first->Release()) << "a second release does nothing";
  EXPECT_TRUE(Acquire("quillmoss-gui"));
  struct stat st {};
  EXPECT_EQ(::stat(first->Path().c_str(), &st), 0) << "the file stays";
}

TEST(InstanceLock, StaleContentIsReplacedAndNoConfigFolderMeansWorkingDirectory) {
  testing::TempDir dir;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  testing::ScopedEnv home("HOME", nullptr);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The fallback path is relative, so the process must stand in the temporary folder before
  // Acquire runs.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  dir.write("quillmoss/quillmoss-gui.lock", "999999999\nleftover text\n");
  auto lock = Acquire("quillmoss-gui");
  ASSERT_TRUE(lock);
  EXPECT_EQ(dir.read("quillmoss/quillmoss-gui.lock"), std::to_string(::getpid()) + "\n");
  ASSERT_EQ(::chdir(old), 0);
}

TEST(InstanceLock, UnusableFolderIsReportedWithItsCause) {
  testing::TempDir dir;
  // A plain file of that name blocks creating the folder whatever rights the user running the test
  // has.
  dir.write("quillmoss", "a file where the folder should be");
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  auto lock = Acquire("quillmoss-gui");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().text().rfind("create lock dir: ", 0), 0u) << lock.error().text();
}

}  // namespace
}  // namespace qm::instance
