// The shell on a real X server (Xvfb) with a real tray host (trayer), driven with xdotool: the window and
// the pairing code appear at once, the icon docks, the tray's Quit and the signals end the program with
// status 0, the close request hides the window while the tray shows the icon and quits without one.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/process.h"
#include "xserver.h"

namespace {

using namespace std::chrono_literals;
using qm::desktop::testing::kScreenLimit;
using qm::desktop::testing::XServer;
using qm::testing::Child;
using qm::testing::runProcess;

// Each test decides if and when the tray host and the shell start, so all three processes sit in
// optionals. Members are destroyed in reverse order: the shell and tray objects go before the X
// server they connect to, so keep x_ declared first.
class DesktopShellOnX : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without these
  // tools or a usable display reports skipped tests, not failures.
  void SetUp() override {
    for (const char* tool : {"Xvfb", "trayer", "xdotool"}) {
      // "command -v" is built into the shell and no program of its own, hence the sh -c around it.
      if (runProcess({"sh", "-c", std::string("command -v ") + tool}).status != 0)
        GTEST_SKIP() << tool << " missing";
    }
    x_.emplace();
    if (!x_->ok()) GTEST_SKIP() << "no X server";
  }
  // ASSERT_TRUE needs a void function and leaves only this helper when it fails; the calling test
  // goes on to its own checks.
  void startTray() { ASSERT_TRUE(x_->startTrayHost(tray_)) << "trayer did not start"; }
  // The program's path goes in front of the arguments. The returned reference points into shell_,
  // so a second call in the same test would end its validity.
  Child& startShell(std::vector<std::string> args = {}) {
    args.insert(args.begin(), QM_SHELL_DEMO);
    shell_.emplace(args, x_->env());
    return *shell_;
  }
  std::optional<unsigned long> dockedIcon() { return x_->dockedIcon(); }
  enum class Item { First, Last };
  // Only the two ends of the menu can be chosen: Open window is first and Quit is last, and a new
  // item placed outside them would change what these tests click.
  void chooseTrayItem(unsigned long icon, Item item) {
    ASSERT_TRUE(x_->chooseTrayItem(icon, item == Item::Last)) << "tray menu did not open";
  }

  std::optional<XServer> x_;
  std::optional<Child> tray_;
  std::optional<Child> shell_;
};

TEST_F(DesktopShellOnX, PairingWindowDocksAndTrayQuitEndsWithZero) {
  startTray();
  const auto start = std::chrono::steady_clock::now();
  Child& shell = startShell({"--mode", "pairing"});
  auto window = x_->waitWindow("quillmoss-client", kScreenLimit);
  ASSERT_TRUE(window) << shell.err();
  // Time to the window is measured by bench/desktop_idle_cpu.sh; here only logged, as load decides it.
  std::printf("window after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  auto icon = dockedIcon();
  ASSERT_TRUE(icon) << "tray icon not docked";

  // The pairing code is on the screen: keep a screenshot beside the test for people to look at.
  std::this_thread::sleep_for(300ms);
  const std::string shot = std::filesystem::current_path() / "shell_pairing.png";
  // The result is ignored on purpose of the test: a failed or missing screenshot tool does not
  // fail it.
  runProcess({"import", "-window", "root", shot}, x_->env(), 20s);

  chooseTrayItem(*icon, Item::Last);  // Quit
  EXPECT_EQ(shell.wait(kScreenLimit), 0) << shell.err();
  EXPECT_TRUE(qm::contains(shell.err(), "first frame after"));
}

TEST_F(DesktopShellOnX, CloseHidesWhileTrayShowsIconThenSignalQuits) {
  startTray();
  Child& shell = startShell({"--mode", "idle"});
  auto window = x_->waitWindow("quillmoss-client", kScreenLimit);
  ASSERT_TRUE(window);
  auto icon = dockedIcon();
  ASSERT_TRUE(icon);
  // The docked icon proves only the X side. The log line shows that the shell knows of it too, and
  // on that depends whether the close request below hides the window or quits.
  ASSERT_TRUE(XServer::waitForLog(shell, "tray icon docked")) << shell.err();

  x_->requestClose(*window);
  EXPECT_TRUE(x_->waitViewable(*window, false)) << "the close request should hide the window";
  // wait gives -1 when the time runs out with the process still alive.
  EXPECT_EQ(shell.wait(500ms), -1) << "the program keeps running in the tray";

  // The same window id is checked before and after, so the window must be hidden and shown again,
  // not created anew.
  chooseTrayItem(*icon, Item::First);  // Open window
  EXPECT_TRUE(x_->waitViewable(*window, true)) << "the tray brings the window back";

  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(kScreenLimit), 0) << shell.err();
}

TEST_F(DesktopShellOnX, WithoutTrayHostClosingTheWindowQuits) {
  Child& shell = startShell({"--mode", "pairing"});
  auto window = x_->waitWindow("quillmoss-client", kScreenLimit);
  ASSERT_TRUE(window);
  std::this_thread::sleep_for(300ms);
  x_->requestClose(*window);
  EXPECT_EQ(shell.wait(kScreenLimit), 0) << shell.err();
}

TEST_F(DesktopShellOnX, TrayHostStartedLaterStillGetsTheIcon) {
  Child& shell = startShell({"--mode", "idle"});
  auto window = x_->waitWindow("quillmoss-client", kScreenLimit);
  ASSERT_TRUE(window);
  // The shell gets time to come up with no tray host present, so that docking below has to come
  // from noticing a late one.
  std::this_thread::sleep_for(300ms);
  startTray();
  ASSERT_TRUE(dockedIcon()) << "the icon docks with a tray host that appears after the start";
  ASSERT_TRUE(XServer::waitForLog(shell, "tray icon docked")) << shell.err();
  x_->requestClose(*window);
  EXPECT_TRUE(x_->waitViewable(*window, false));
  EXPECT_EQ(shell.wait(500ms), -1) << "with the icon shown, closing only hides the window";
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(kScreenLimit), 0) << shell.err();
}

TEST_F(DesktopShellOnX, TrayHostGoneClosingQuits) {
  startTray();
  Child& shell = startShell({"--mode", "idle"});
  auto window = x_->waitWindow("quillmoss-client", kScreenLimit);
  ASSERT_TRUE(window);
  ASSERT_TRUE(dockedIcon());
  ASSERT_TRUE(XServer::waitForLog(shell, "tray icon docked")) << shell.err();
  tray_->signal(SIGTERM);
  tray_->wait(5s);
  // Closing must wait for this line: until the shell has seen its icon go, it would still take the
  // close request as a wish to hide.
  ASSERT_TRUE(XServer::waitForLog(shell, "tray icon undocked")) << shell.err();
  x_->requestClose(*window);
  EXPECT_EQ(shell.wait(kScreenLimit), 0)
      << "without a tray host the window cannot come back, so closing quits";
}

TEST_F(DesktopShellOnX, InterruptQuitsLikeTheTray) {
  Child& shell = startShell({"--mode", "download", "--no-tray"});
  ASSERT_TRUE(x_->waitWindow("quillmoss-client", kScreenLimit));
  shell.signal(SIGINT);
  EXPECT_EQ(shell.wait(kScreenLimit), 0) << shell.err();
}

}  // namespace
