// The GUI toolkit layer: an application with top-level windows on GLFW, each drawn by Dear ImGui in a context
// of its own over OpenGL 2.1. The loop renders a window only after input, a posted task or a timer changed
// something, and otherwise sleeps until the next timer is due: an idle shell costs no CPU.
//
// Threads: everything here runs on the GUI thread (the thread that created the App) except post(), which any
// thread may call; it returns at once and wakes the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/gui_dialogs.h"
#include "desktop/gui_image.h"

struct GLFWwindow;
struct ImGuiContext;

namespace qm::desktop::gui {

class App;

struct WindowOptions {
  std::string title;
  int width = 640;  // device-independent units
  int height = 480;
  bool resizable = true;
  bool decorated = true;
  bool floating = false;  // stays above other windows (the tray menu)
  int x = -1, y = -1;     // screen position; -1 leaves it to the window manager
};

class Window {
 public:
  using Ptr = std::shared_ptr<Window>;
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Draws the window's content; called between the frame's begin and end with this window's context current.
  void setContent(std::function<void()> draw) { content_ = std::move(draw); }
  // Called instead of closing when the user asks to close the window; without one the window closes.
  void setCloseIntercept(std::function<void()> fn) { closeIntercept_ = std::move(fn); }
  // Called once after the window has been closed (by close() or by the user).
  void setOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }
  // Called when the window loses the keyboard focus.
  void setOnFocusLost(std::function<void()> fn) { onFocusLost_ = std::move(fn); }
  // For tests that look at what a frame drew: called with this window's context current once the frame's root
  // window has begun (true) and once every window of the frame has ended, before it is rendered (false).
  void setFrameProbe(std::function<void(bool begun)> probe) { probe_ = std::move(probe); }

  void setTitle(std::string_view title);
  const std::string& title() const { return title_; }
  void resize(int width, int height);  // device-independent units
  void resizePixels(int width, int height);
  void move(int x, int y);
  void show();
  void hide();
  void requestFocus();
  // Closes and destroys the native window; the object stays valid but inert.
  void close();
  bool visible() const;
  bool closed() const { return native_ == nullptr; }
  void setIcon(const Image& image);
  // Redraws at the next pass of the loop.
  void invalidate();
  // Size of the drawable area in device-independent units.
  std::pair<int, int> size() const;

  Dialogs& dialogs() { return dialogs_; }
  App& app() { return app_; }
  GLFWwindow* native() const { return native_; }

 private:
  friend class App;
  Window(App& app, const WindowOptions& options);
  bool initialise(const WindowOptions& options, GLFWwindow* share);
  void render();
  void handleCloseRequest();
  void destroyNative();

  App& app_;
  GLFWwindow* native_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  std::string title_;
  std::string iniName_;
  std::function<void()> content_;
  std::function<void()> closeIntercept_;
  std::function<void()> onClosed_;
  std::function<void()> onFocusLost_;
  std::function<void(bool)> probe_;
  Dialogs dialogs_;
  int framesWanted_ = 0;
  bool cursorInside_ = false;
  float scale_ = 1.0f;

  static void onKey(GLFWwindow*, int, int, int, int);
  static void onChar(GLFWwindow*, unsigned int);
  static void onMouseButton(GLFWwindow*, int, int, int);
  static void onScroll(GLFWwindow*, double, double);
  static void onCursorPos(GLFWwindow*, double, double);
  static void onCursorEnter(GLFWwindow*, int);
  static void onFocus(GLFWwindow*, int);
  static void onClose(GLFWwindow*);
  static void onRefresh(GLFWwindow*);
  static void onSize(GLFWwindow*, int, int);
};

struct AppOptions {
  std::string id;  // reverse-domain application identifier (WM_CLASS)
  Image icon;      // the application icon; also every window's icon
};

class App {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  // Fails when no display can be opened.
  static Result<std::unique_ptr<App>> create(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& id() const { return options_.id; }
  Window::Ptr createWindow(const WindowOptions& options);

  // Hands fn to the GUI thread; safe from any thread, returns at once. Tasks posted after quit() are dropped.
  void post(std::function<void()> fn);
  // A callable that posts to this app for as long as the app lives; after that it drops the call. For tasks
  // whose lifetime is not bound to the app's.
  std::function<void(std::function<void()>)> poster();

  // GUI-thread timers. A periodic timer fires every interval until cancelled.
  TimerId after(Clock::duration delay, std::function<void()> fn);
  TimerId every(Clock::duration interval, std::function<void()> fn);
  void cancelTimer(TimerId id);

  // Runs the loop until quit() or until the last window has closed.
  void run();
  void quit();
  bool quitting() const { return quitRequested_; }
  // Lets run() be called again after quit() (tests that run the loop in several stretches).
  void rearm() { quitRequested_ = false; }

  // Marks every visible window for a redraw.
  void invalidateAll();

  void setClipboard(std::string_view text);
  std::string clipboard() const;

  // Opens a web address in the browser on a background task; done (optional) runs on the GUI thread with
  // the outcome. Only absolute http/https addresses are opened.
  void openURL(std::string address, std::function<void(Status)> done = {});
  // The program that opens addresses ("xdg-open" unless changed, e.g. by tests).
  void setURLOpener(std::string program) { urlOpener_ = std::move(program); }

  // The number of frames drawn so far, for tests and the idle benchmark.
  std::uint64_t framesDrawn() const { return framesDrawn_; }
  // Called once after the first frame of any window was shown.
  void setOnFirstFrame(std::function<void()> fn) { onFirstFrame_ = std::move(fn); }

 private:
  friend class Window;
  explicit App(AppOptions options);
  void runPosted();
  Clock::duration runTimers();
  void reapClosedWindows();
  void finishBackground();

  struct Timer {
    TimerId id;
    Clock::time_point due;
    Clock::duration interval;  // zero for one-shot
    std::function<void()> fn;
  };

  AppOptions options_;
  std::vector<Window::Ptr> windows_;
  std::vector<Timer> timers_;
  // Timers cancelled while a batch of due timers runs: their callbacks, already taken out, must not run.
  std::vector<TimerId> cancelledInBatch_;
  TimerId nextTimer_ = 1;
  bool quitRequested_ = false;
  std::uint64_t framesDrawn_ = 0;
  std::function<void()> onFirstFrame_;
  std::string urlOpener_ = "xdg-open";

  struct Shared;  // outlives the App for poster()
  std::shared_ptr<Shared> shared_;

  // Background work started by the app (opening addresses); ended and joined before the App dies.
  Context bgCtx_;
  Canceler bgCancel_;
  std::mutex bgMu_;
  std::vector<std::jthread> background_;
};

}  // namespace qm::desktop::gui
