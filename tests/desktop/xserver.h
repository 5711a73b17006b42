// A private X server (Xvfb) for tests that need a display, with the few X queries and xdotool steps they use.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#undef Status
#undef None
#undef Bool

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/process.h"

namespace qm::desktop::testing {

using namespace std::chrono_literals;
using qm::testing::Child;
using qm::testing::runProcess;

// True when every tool is on the search path.
inline bool haveTools(std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    if (runProcess({"sh", "-c", std::string("command -v ") + tool}).status != 0) return false;
  }
  return true;
}

// Errors of the test's own X requests (a window that went away, say) are noted instead of ending the test
// process through Xlib's default handler, which would skip every clean-up and leave Xvfb and trayer behind.
inline int recordXError(Display*, XErrorEvent*) {
  return 0;
}

// How long a step on the screen may take on a loaded machine. Waits end as soon as their condition holds,
// so this bounds a hang without slowing a passing test; how fast the program is, the benchmarks measure.
constexpr auto kScreenLimit = 20s;

// Polls until cond holds or limit passes; the condition's last answer.
template <class Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds limit = kScreenLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class XServer {
 public:
  // A display is taken while the server named in its lock file lives; stale files are Xvfb's to replace.
  static int lockOwner(int n) {
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    int pid = 0;
    return (lock >> pid) ? pid : 0;
  }
  static bool displayInUse(int n) {
    const int pid = lockOwner(n);
    return pid > 0 && ::kill(pid, 0) == 0;
  }

  XServer() {
    XSetErrorHandler(recordXError);
    for (int n = 40; n < 99 && !dpy_; ++n) {
      if (displayInUse(n)) continue;
      display_ = ":" + std::to_string(n);
      server_.emplace(
          std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
      // Only a server whose lock names our own process is ours: with tests running side by side, another
      // test's server may have taken the number first.
      for (int i = 0; i < 400 && !dpy_; ++i) {
        if (lockOwner(n) == server_->pid() &&
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          dpy_ = XOpenDisplay(display_.c_str());
        }
        if (!dpy_) std::this_thread::sleep_for(50ms);
      }
      if (!dpy_) server_.reset();
    }
  }
  ~XServer() {
    if (dpy_) XCloseDisplay(dpy_);
    if (server_) {
      server_->signal(SIGTERM);  // lets Xvfb remove its lock file and socket
      server_->wait(5s);
    }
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

  // Starts a tray host (trayer) on this display into tray; false when it did not come up.
  bool startTrayHost(std::optional<Child>& tray) const {
    tray.emplace(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "120", "--heighttype", "pixel", "--height", "28"},
        env());
    return waitWindow("panel", kScreenLimit, false).has_value();
  }
  // The program's tray icon once the host has taken it in (reparented it).
  std::optional<unsigned long> dockedIcon(const std::string& name = "quillmoss") const {
    auto icon = waitWindow(name, kScreenLimit);
    if (!icon) return std::nullopt;
    return waitUntil([&] { return parentOf(*icon) != 0; }) ? icon : std::nullopt;
  }
  // Waits until the program says its tray icon is docked (or undocked): the host reparenting the icon is
  // not yet the program having seen it, and what closing the window does depends on the latter.
  static bool waitForLog(Child& program, const std::string& text) {
    return waitUntil([&] { return qm::contains(program.err(), text); });
  }
  bool waitViewable(unsigned long w, bool viewableWanted) const {
    return waitUntil([&] { return viewable(w) == viewableWanted; });
  }
  // Opens the tray menu with a click on the icon and clicks its first ("Open window") or last ("Quit") item.
  bool chooseTrayItem(unsigned long icon, bool last) const {
    auto g = geometry(icon);
    clickAt(g.x + g.w / 2, g.y + g.h / 2);
    auto menu = waitWindow("quillmoss menu", kScreenLimit);
    if (!menu) return false;
    // The menu opens at a minimal size the first time and fits itself to its items once it has drawn them:
    // click only once it has its fitted size (more than one item: taller than that minimum) and it holds.
    Geometry m = geometry(*menu);
    const bool fitted = waitUntil([&] {
      std::this_thread::sleep_for(150ms);
      const Geometry now = geometry(*menu);
      const bool settled = now.x == m.x && now.y == m.y && now.w == m.w && now.h == m.h && now.h > 40;
      m = now;
      return settled;
    });
    if (!fitted) return false;
    clickAt(m.x + 30, last ? m.y + m.h - 22 : m.y + 22);
    return true;
  }

 private:
  std::string display_;
  std::optional<Child> server_;
  Display* dpy_ = nullptr;
};

}  // namespace qm::desktop::testing
