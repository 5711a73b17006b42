// The shell on a real X server (Xvfb) with a real tray host (trayer), driven with xdotool: the window and
// the pairing code appear at once, the icon docks, the tray's Quit and the signals end the program with
// status 0, the close request hides the window while the tray shows the icon and quits without one.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#undef Status
#undef None
#undef Bool

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using qm::testing::Child;
using qm::testing::runProcess;

class XServer {
 public:
  XServer() {
    for (int n = 40; n < 99; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      display_ = ":" + std::to_string(n);
      server_.emplace(
          std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
      for (int i = 0; i < 100; ++i) {
        if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          dpy_ = XOpenDisplay(display_.c_str());
          if (dpy_) return;
        }
        std::this_thread::sleep_for(50ms);
      }
      server_.reset();
    }
  }
  ~XServer() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  const std::string& display() const { return display_; }
  std::vector<std::string> env() const { return {"DISPLAY=" + display_}; }
  Display* dpy() const { return dpy_; }

  // xdotool with its output trimmed.
  std::string xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return qm::trim(runProcess(args, env(), 10s).out);
  }
  // The first window whose name matches exactly, waiting up to limit.
  std::optional<unsigned long> waitWindow(const std::string& name, std::chrono::milliseconds limit,
                                          bool visible = true) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      std::vector<std::string> args = {"search"};
      if (visible) args.push_back("--onlyvisible");
      args.insert(args.end(), {"--name", "^" + name + "$"});
      std::string out = xdotool(args);
      if (!out.empty()) return std::stoul(qm::split(out, "\n")[0]);
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  bool viewable(unsigned long w) const {
    XWindowAttributes wa;
    return XGetWindowAttributes(dpy_, w, &wa) && wa.map_state == IsViewable;
  }
  unsigned long parentOf(unsigned long w) const {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    return parent == root ? 0 : parent;
  }
  // What a window manager sends when the user closes a window.
  void requestClose(unsigned long w) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }
  void clickAt(int x, int y) const {
    xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
  }
  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Geometry geometry(unsigned long w) const {
    Geometry g;
    for (const auto& line : qm::split(xdotool({"getwindowgeometry", "--shell", std::to_string(w)}), "\n")) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::stoi(line.substr(eq + 1));
      if (key == "X") g.x = value;
      if (key == "Y") g.y = value;
      if (key == "WIDTH") g.w = value;
      if (key == "HEIGHT") g.h = value;
    }
    return g;
  }

 private:
  std::string display_;
  std::optional<Child> server_;
  Display* dpy_ = nullptr;
};

class ShellOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "trayer", "xdotool"}) {
      if (runProcess({"sh", "-c", std::string("command -v ") + tool}).status != 0)
        GTEST_SKIP() << tool << " missing";
    }
    x_.emplace();
    if (!x_->ok()) GTEST_SKIP() << "no X server";
  }
  void startTray() {
    tray_.emplace(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "120", "--heighttype", "pixel", "--height", "28"},
        x_->env());
    ASSERT_TRUE(x_->waitWindow("panel", 5s, false)) << "trayer did not start";
  }
  Child& startShell(std::vector<std::string> args = {}) {
    args.insert(args.begin(), QM_SHELL_DEMO);
    shell_.emplace(args, x_->env());
    return *shell_;
  }
  std::optional<unsigned long> dockedIcon() {
    auto icon = x_->waitWindow("quillmoss", 5s);
    if (!icon) return std::nullopt;
    for (int i = 0; i < 100 && x_->parentOf(*icon) == 0; ++i) std::this_thread::sleep_for(50ms);
    return x_->parentOf(*icon) ? icon : std::nullopt;
  }
  enum class Item { First, Last };
  // Opens the tray menu and clicks its first ("Open window") or last ("Quit") item.
  void chooseTrayItem(unsigned long icon, Item item) {
    auto g = x_->geometry(icon);
    x_->clickAt(g.x + g.w / 2, g.y + g.h / 2);
    auto menu = x_->waitWindow("quillmoss menu", 5s);
    ASSERT_TRUE(menu) << "tray menu did not open";
    std::this_thread::sleep_for(300ms);  // the menu fits itself to its items on its first frames
    auto m = x_->geometry(*menu);
    x_->clickAt(m.x + 30, item == Item::First ? m.y + 22 : m.y + m.h - 22);
  }

  std::optional<XServer> x_;
  std::optional<Child> tray_;
  std::optional<Child> shell_;
};

TEST_F(ShellOnX, PairingWindowDocksAndTrayQuitEndsWithZero) {
  startTray();
  const auto start = std::chrono::steady_clock::now();
  Child& shell = startShell({"--mode", "pairing"});
  auto window = x_->waitWindow("quillmoss-client", 2s);
  ASSERT_TRUE(window) << shell.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto icon = dockedIcon();
  ASSERT_TRUE(icon) << "tray icon not docked";

  // The pairing code is on the screen: keep a screenshot beside the test for people to look at.
  std::this_thread::sleep_for(300ms);
  const std::string shot = std::filesystem::current_path() / "shell_pairing.png";
  runProcess({"import", "-window", "root", shot}, x_->env(), 20s);

  chooseTrayItem(*icon, Item::Last);  // Quit
  EXPECT_EQ(shell.wait(10s), 0) << shell.err();
  EXPECT_TRUE(qm::contains(shell.err(), "first frame after"));
}

TEST_F(ShellOnX, CloseHidesWhileTrayShowsIconThenSignalQuits) {
  startTray();
  Child& shell = startShell({"--mode", "idle"});
  auto window = x_->waitWindow("quillmoss-client", 5s);
  ASSERT_TRUE(window);
  auto icon = dockedIcon();
  ASSERT_TRUE(icon);

  x_->requestClose(*window);
  for (int i = 0; i < 40 && x_->viewable(*window); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(x_->viewable(*window)) << "the close request should hide the window";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(::kill(shell.pid(), 0), 0) << "the program keeps running in the tray";

  chooseTrayItem(*icon, Item::First);  // Open window
  for (int i = 0; i < 40 && !x_->viewable(*window); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(x_->viewable(*window)) << "the tray brings the window back";

  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(10s), 0) << shell.err();
}

TEST_F(ShellOnX, WithoutTrayHostClosingTheWindowQuits) {
  Child& shell = startShell({"--mode", "pairing"});
  auto window = x_->waitWindow("quillmoss-client", 5s);
  ASSERT_TRUE(window);
  std::this_thread::sleep_for(300ms);
  x_->requestClose(*window);
  EXPECT_EQ(shell.wait(10s), 0) << shell.err();
}

TEST_F(ShellOnX, InterruptQuitsLikeTheTray) {
  Child& shell = startShell({"--mode", "download", "--no-tray"});
  ASSERT_TRUE(x_->waitWindow("quillmoss-client", 5s));
  shell.signal(SIGINT);
  EXPECT_EQ(shell.wait(10s), 0) << shell.err();
}

}  // namespace
