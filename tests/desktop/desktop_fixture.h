// What the desktop tests on a private X server share: the toolkit's loop run in stretches with the test's
// steps between frames, work beside the GUI thread (clicks, screenshots), screenshots left beside the test,
// and one start of the whole program (service and shell as the program entry puts them together).
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop/gui_app.h"
#include "desktop/gui_widgets.h"
#include "desktop/images.h"
#include "support/temp_dir.h"
#include "xserver.h"

namespace qm::config {
struct Config;
}
namespace qm::app {
class Service;
struct BootstrapOptions;
}  // namespace qm::app

namespace qm::desktop {
class MainView;
struct ShellDeps;
}  // namespace qm::desktop

namespace qm::desktop::testing {

using qm::testing::ScopedEnv;

// Starts a private X server into x when every tool is on the search path; an empty text, or why the test
// cannot run.
inline std::string openDisplay(std::optional<XServer>& x, std::initializer_list<const char*> tools) {
  if (!haveTools(tools)) {
    std::string names;
    std::size_t i = 0;
    for (const char* tool : tools) {
      if (i > 0) names += i + 1 == tools.size() ? " or " : ", ";
      names += tool;
      ++i;
    }
    return names + " missing";
  }
  x.emplace();
  return x->ok() ? std::string() : "no X server";
}

// Where the program looks in its environment, pointed below dir and at x's display, for as long as env lives;
// a nick set outside the test is not seen.
inline void programEnvironment(std::deque<ScopedEnv>& env, const std::string& dir, const XServer& x) {
  env.emplace_back("XDG_DATA_HOME", (dir + "/data").c_str());
  env.emplace_back("XDG_CONFIG_HOME", (dir + "/config").c_str());
  env.emplace_back("HOME", (dir + "/home").c_str());
  env.emplace_back("DISPLAY", x.display().c_str());
  env.emplace_back("IRC_NICK", nullptr);
}

// Where a screenshot is left for people to look at: the test's working folder.
inline std::string shotPath(const std::string& name) {
  return (std::filesystem::current_path() / name).string();
}

// A screenshot of the whole display; the caller keeps the loop drawing meanwhile.
inline void takeShot(const XServer& x, const std::string& name) {
  runProcess({"import", "-window", "root", shotPath(name)}, x.env(), 20s);
}

// Clicks the middle of r (in the window's coordinates, as a button reports where it was drawn) in the first
// window named window; nothing when no such window shows up.
inline void clickIn(const XServer& x, const std::string& window, const gui::Button::Rect& r) {
  auto w = x.waitWindow(window, kScreenLimit);
  if (!w) return;
  const XServer::Geometry g = x.geometry(*w);
  x.clickAt(g.x + static_cast<int>(r.x + r.w / 2), g.y + static_cast<int>(r.y + r.h / 2));
}

// Work beside the GUI thread (clicks, screenshots), whose loop must go on to handle them; one piece at a
// time.
class Beside {
 public:
  void run(std::function<void()> fn) {
    join();
    done_ = false;
    thread_ = std::jthread([this, fn = std::move(fn)] {
      fn();
      done_ = true;
    });
  }
  bool done() const { return done_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{true};
  std::jthread thread_;
};

// A tray host (trayer) on the display for as long as the test runs.
class TrayHost {
 public:
  TrayHost() = default;
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  ~TrayHost() {
    if (child_) {
      child_->signal(SIGTERM);
      child_->wait(5s);
    }
  }
  // False when it did not come up.
  bool start(const XServer& x) { return x.startTrayHost(child_); }

 private:
  std::optional<Child> child_;
};

// The toolkit's app with the program's main window, its loop run in stretches: the test's steps run on the
// GUI thread between frames.
class GuiLoop {
 public:
  // Creates the app and shows its main window; an empty text, or why that failed.
  std::string create() {
    auto app = gui::App::create(gui::AppOptions{"app.quillmoss.test", appIcon()});
    if (!app) return app.error().text();
    app_ = std::move(*app);
    main_ = app_->createWindow(gui::WindowOptions{"quillmoss-client", 700, 520});
    if (!main_) return "no main window";
    main_->show();
    return {};
  }
  // The main window first, then the app; whatever uses them must be gone by then.
  void reset() {
    main_.reset();
    app_.reset();
  }
  gui::App& app() { return *app_; }
  gui::Window::Ptr& main() { return main_; }
  // Windows besides the main one that each stretch shows again.
  void showAlso(std::function<void()> show) { showAlso_ = std::move(show); }

  // Runs the loop, calling step every 50 ms on the GUI thread until it returns true or limit passes; whether
  // step finished.
  bool runUntil(const std::function<bool()>& step, std::chrono::milliseconds limit = kScreenLimit) {
    bool done = false;
    gui::App::TimerId poll = 0;
    poll = app_->every(50ms, [&] {
      if (step()) {
        done = true;
        app_->cancelTimer(poll);
        app_->quit();
      }
    });
    const auto bound = app_->after(limit, [&] { app_->quit(); });
    // The loop hides every window when it ends; the next stretch shows them again.
    app_->rearm();
    main_->show();
    if (showAlso_) showAlso_();
    app_->run();
    app_->cancelTimer(poll);
    app_->cancelTimer(bound);
    return done;
  }
  // Runs the loop while work (X queries, clicks) runs on a helper thread, up to limit; work's result.
  template <class F>
  auto whileRunning(F work, std::chrono::milliseconds limit = kScreenLimit) {
    std::atomic<bool> finished{false};
    decltype(work()) out{};
    std::jthread helper([&] {
      out = work();
      finished = true;
    });
    runUntil([&] { return finished.load(); }, limit);
    helper.join();
    return out;
  }
  // A screenshot of a settled frame (drawn anew, then 700 ms), taken while the loop draws.
  void shot(const XServer& x, const std::string& name, std::chrono::milliseconds limit = kScreenLimit) {
    gui::markChanged();
    whileRunning(
        [&] {
          std::this_thread::sleep_for(700ms);
          takeShot(x, name);
          return true;
        },
        limit);
  }

 private:
  std::unique_ptr<gui::App> app_;
  gui::Window::Ptr main_;
  std::function<void()> showAlso_;
};

// The configuration of a program whose files live below dir, that talks to baseURL as name, downloads into
// dir/downloads and, when paired, holds the test server's credentials c1/t1. Not written yet.
config::Config programConfig(const std::string& dir, const std::string& baseURL, const std::string& name,
                             bool paired = true);

// One start of the program as its entry puts it together: the service bootstrapped from cfg, the program's
// shell adapter over it, and the shell's loop. wire adds the test's options to the shell's (the service is
// up by then); step runs on the GUI thread every 100 ms until it returns true, and the loop ends then, or
// once limit has passed. Before it returns, the work beside is joined and the service has stopped (checked,
// within 10 s). boot, when given, adds the test's options to the start-up's; a language other than empty
// stands for the build's. Whether step finished.
bool runProgram(const config::Config& cfg, Beside& beside,
                const std::function<void(ShellDeps&, app::Service&)>& wire,
                const std::function<bool(MainView&)>& step, std::chrono::seconds limit,
                const std::function<void(app::BootstrapOptions&)>& boot = {},
                const std::string& language = {});

}  // namespace qm::desktop::testing
