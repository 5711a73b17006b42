// The program as a user starts it: version request, start lines and the single-instance lock.
#include <dirent.h>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qm::testing::Child;
using qm::testing::runProcess;
using qm::testing::TempDir;

std::vector<std::string> isolated(const TempDir& dir) {
  return {"XDG_CONFIG_HOME=" + dir.path() + "/config", "HOME=" + dir.path() + "/home", "DISPLAY="};
}

int countEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  int n = 0;
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::string lastLine(const std::string& text) {
  auto lines = qm::split(qm::trim(text), "\n");
  return lines.back();
}

TEST(Entry, VersionRequestPrintsSixLinesAndTouchesNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-dir", "/x", "-version"}}) {
    TempDir dir;
    args.insert(args.begin(), QM_GUI_BINARY);
    auto res = runProcess(args, isolated(dir));
    EXPECT_EQ(res.status, 0);
    auto lines = qm::split(res.out, "\n");
    ASSERT_EQ(lines.size(), 7u) << res.out;  // six lines and the final line break
    EXPECT_EQ(lines[0].rfind("quillmoss ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("commit ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("built ", 0), 0u);
    EXPECT_EQ(lines[5].rfind("language ", 0), 0u);
    EXPECT_EQ(res.err, "") << "no start lines for a version request";
    EXPECT_EQ(countEntries(dir.path()), 0) << "no file or folder is created";
  }
}

TEST(Entry, AnArgumentThatOnlyBeginsWithVersionIsNoVersionRequest) {
  TempDir dir;
  Child app({QM_GUI_BINARY, "--version=1"}, isolated(dir));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.wait(0ms), -1) << "still running: it started normally";
  EXPECT_NE(app.err().find("quillmoss client starting"), std::string::npos);
}

TEST(Entry, SecondInstanceExitsOneAndAKilledHolderFreesTheLock) {
  TempDir dir;
  auto env = isolated(dir);
  std::string lockFile = dir.path() + "/config/quillmoss/quillmoss-gui.lock";
  auto first = std::make_unique<Child>(std::vector<std::string>{QM_GUI_BINARY}, env);
  for (int i = 0; i < 200 && first->err().find("language=") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);

  auto second = runProcess({QM_GUI_BINARY}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(lastLine(second.err).find("quillmoss-gui is already running"), std::string::npos) << second.err;
  auto starts = qm::split(qm::trim(second.err), "\n");
  ASSERT_EQ(starts.size(), 9u) << "eight start lines, then the refusal";
  EXPECT_NE(starts[0].find(" quillmoss client starting"), std::string::npos);

  TempDir probe;
  std::string content = runProcess({"cat", lockFile}).out;
  EXPECT_EQ(content, std::to_string(first->pid()) + "\n");

  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  Child third({QM_GUI_BINARY}, env);
  for (int i = 0; i < 200 && runProcess({"cat", lockFile}).out != std::to_string(third.pid()) + "\n"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runProcess({"cat", lockFile}).out, std::to_string(third.pid()) + "\n");
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(), 0);
}

}  // namespace
