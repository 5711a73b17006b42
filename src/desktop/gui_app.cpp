/*
 * Drives several native windows from one loop: each pass runs posted tasks, then due timers,
 * destroys windows flagged for closing, draws those that still want frames, and then polls or
 * sleeps. GLFW callbacks feed input to the right ImGui context and raise framesWanted_, which
 * render() counts down, so drawing stops once a window has settled. Other threads reach the loop
 * through the locked queue in Shared, paired with an empty event that ends the wait. Closing is
 * deferred: close() sets a flag, and reapClosedWindows() destroys the window outside its own
 * frame.
 */
#include "desktop/gui_app.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>
#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "desktop/gui_style.h"
#include "platform/browser.h"

namespace qm::desktop::gui {

namespace {

// Frames drawn after something changed: ImGui settles hover, popups and measured layouts over a few frames.
constexpr int kSettleFrames = 3;

// GLFW reports errors through a callback, so the latest text is kept here for create() and
// createWindow() to read after a call has failed.
std::string lastGlfwError;
void onGlfwError(int code, const char* text) {
  lastGlfwError = text ? text : "unknown";
  log::printf("gui: glfw error {}: {}", code, lastGlfwError);
}

Window* windowOf(GLFWwindow* w) {
  return static_cast<Window*>(glfwGetWindowUserPointer(w));
}

}  // namespace

// Held by shared_ptr so that a poster() callable can outlive the App. Both tasks and alive are
// guarded by mu: once ~App() has cleared alive, a late call neither queues anything nor touches
// GLFW.
struct App::Shared {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  bool alive = true;
};

// ---- Window ----

Window::Window(App& app, const WindowOptions& options) : app_(app), title_(options.title) {}

Window::~Window() {
  destroyNative();
}

// Creates the hidden native window and its GL and ImGui contexts, then puts back the ImGui context
// that was current before. On failure native_ stays null, which makes a later destroyNative() do
// nothing.
bool Window::initialise(const WindowOptions& o, GLFWwindow* share) {
  // Hints persist from one glfwCreateWindow() call to the next, so those of an earlier window are
  // reset first.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, o.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_DECORATED, o.decorated ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, o.floating ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
  // Sizes are device-independent: on a scaled screen the window grows with its content scale.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_.id().c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_.id().c_str());
  native_ = glfwCreateWindow(std::max(1, o.width), std::max(1, o.height), o.title.c_str(), nullptr, share);
  if (!native_) return false;
  // Set before the callbacks are registered, because each of them finds its Window through this
  // pointer.
  glfwSetWindowUserPointer(native_, this);
  // Both coordinates must be given: x = 100 with y = -1 still leaves the placement to the window
  // manager.
  if (o.x >= 0 && o.y >= 0) glfwSetWindowPos(native_, o.x, o.y);
  glfwSetKeyCallback(native_, &Window::onKey);
  glfwSetCharCallback(native_, &Window::onChar);
  glfwSetMouseButtonCallback(native_, &Window::onMouseButton);
  glfwSetScrollCallback(native_, &Window::onScroll);
  glfwSetCursorPosCallback(native_, &Window::onCursorPos);
  glfwSetCursorEnterCallback(native_, &Window::onCursorEnter);
  glfwSetWindowFocusCallback(native_, &Window::onFocus);
  glfwSetWindowCloseCallback(native_, &Window::onClose);
  glfwSetWindowRefreshCallback(native_, &Window::onRefresh);
  glfwSetWindowSizeCallback(native_, &Window::onSize);

  glfwMakeContextCurrent(native_);
  glfwSwapInterval(0);  // frames are drawn on demand; nothing to pace
  ImGuiContext* previous = ImGui::GetCurrentContext();
  imgui_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(imgui_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.ConfigInputTextCursorBlink = false;  // a blinking caret would redraw forever
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(native_, &sx, &sy);
  // The vertical scale serves both axes and is at least 1, so a reported 0.8 is treated as 1.
  scale_ = std::max(1.0f, sy);
  setUpContext(scale_);
  // Our own callbacks route each event to this window's context; the backend's would use whichever
  // context happens to be current.
  ImGui_ImplGlfw_InitForOpenGL(native_, false);
  ImGui_ImplOpenGL2_Init();
  ImGui::SetCurrentContext(previous);
  if (!app_.options_.icon.empty()) setIcon(app_.options_.icon);
  // Dialogs ask in unscaled units, and the window only grows, each axis on its own: at scale 1, a
  // request for 576 by 436 turns a 500 by 900 window into 576 by 900.
  dialogs_.setEnsureRoom([this](int w, int h) {
    int cw = 0, ch = 0;
    glfwGetWindowSize(native_, &cw, &ch);
    const int pw = static_cast<int>(static_cast<float>(w) * scale_),
              ph = static_cast<int>(static_cast<float>(h) * scale_);
    if (pw > cw || ph > ch) resizePixels(std::max(cw, pw), std::max(ch, ph));
  });
  framesWanted_ = kSettleFrames;
  return true;
}

// Does nothing on a second call, so reapClosedWindows(), ~App() and the destructor can each call
// it. Both contexts are made current first because the backend shutdowns act on the current ones.
// The ImGui context goes after its backends, and the native window with its GL context goes last.
void Window::destroyNative() {
  if (!native_) return;
  dialogs_.discardAll();
  glfwMakeContextCurrent(native_);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(imgui_);
  // The context just destroyed must not be made current again, as it would be a dangling pointer.
  ImGui::SetCurrentContext(previous == imgui_ ? nullptr : previous);
  imgui_ = nullptr;
  glfwDestroyWindow(native_);
  native_ = nullptr;
}

void Window::setTitle(std::string_view t) {
  title_ = std::string(t);
  if (native_) glfwSetWindowTitle(native_, title_.c_str());
}

void Window::resize(int w, int h) {
  if (native_) {
    // Scaled, cut to whole pixels and kept at 1 or more: a width of 300 at scale 1.5 becomes 450.
    glfwSetWindowSize(native_, std::max(1, static_cast<int>(w * scale_)),
                      std::max(1, static_cast<int>(h * scale_)));
  }
  invalidate();
}

void Window::resizePixels(int w, int h) {
  if (native_) glfwSetWindowSize(native_, std::max(1, w), std::max(1, h));
  invalidate();
}

void Window::move(int x, int y) {
  if (native_) glfwSetWindowPos(native_, x, y);
}

void Window::show() {
  if (!native_) return;
  glfwShowWindow(native_);
  invalidate();
}

void Window::hide() {
  if (native_) glfwHideWindow(native_);
}

void Window::requestFocus() {
  if (!native_) return;
  glfwShowWindow(native_);
  glfwFocusWindow(native_);
  invalidate();
}

bool Window::visible() const {
  return native_ && glfwGetWindowAttrib(native_, GLFW_VISIBLE) != 0;
}

// Hides the window and flags it; until the loop reaps it, closed() stays false and onClosed_ has
// not run.
void Window::close() {
  if (!native_) return;
  // The native window goes at a safe point of the loop: close() may be called from this window's own frame.
  glfwHideWindow(native_);
  glfwSetWindowShouldClose(native_, GLFW_TRUE);
  // The empty task wakes a sleeping loop, which would otherwise reach reapClosedWindows() only at
  // the next event or timer.
  app_.post([] {});
}

void Window::setIcon(const Image& image) {
  if (!native_ || image.empty()) return;
  std::vector<Image> sizes;
  for (int s : {16, 32, 48, 64, 128}) sizes.push_back(scaled(image, s, s));
  std::vector<GLFWimage> images;
  // GLFWimage borrows the pixels, so sizes must stay alive and unchanged until glfwSetWindowIcon()
  // has returned.
  for (auto& img : sizes) images.push_back(GLFWimage{img.width, img.height, img.rgba.data()});
  glfwSetWindowIcon(native_, static_cast<int>(images.size()), images.data());
}

void Window::invalidate() {
  framesWanted_ = kSettleFrames;
}

std::pair<int, int> Window::size() const {
  int w = 0, h = 0;
  if (native_) glfwGetWindowSize(native_, &w, &h);
  return {w, h};
}

void Window::render() {
  if (!native_) return;
  // Counted down before the content runs, so an invalidate() made while drawing sets the full
  // count again and is not lost.
  --framesWanted_;
  glfwMakeContextCurrent(native_);
  ImGui::SetCurrentContext(imgui_);
  ImGui_ImplOpenGL2_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  // The backend tracks the pointer only while the window has the keyboard focus; without a window manager
  // that is rarely so, and clicks must still land.
  if (cursorInside_ && io.MousePos.x == -FLT_MAX) {
    double x = 0, y = 0;
    glfwGetCursorPos(native_, &x, &y);
    io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
  }
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  if (probe_) probe_(true);
  if (content_) content_();
  // Runs inside the root window and after the content. It ends by finishing closed dialogs, so
  // their onClosed callbacks run within this frame, with this window's context current.
  dialogs_.draw();
  ImGui::End();
  if (probe_) probe_(false);
  ImGui::Render();
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(native_, &fw, &fh);
  glViewport(0, 0, fw, fh);
  const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(bg.x, bg.y, bg.z, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(native_);
  ++app_.framesDrawn_;
  if (app_.onFirstFrame_) {
    // Moved out and cleared before the call, so it runs once and a callback that it sets itself is
    // kept for the next frame.
    auto fn = std::move(app_.onFirstFrame_);
    app_.onFirstFrame_ = nullptr;
    fn();
  }
}

void Window::handleCloseRequest() {
  // GLFW has already set the flag for the user's request. Left set, it would make
  // reapClosedWindows() destroy a window that closeIntercept_ wants to keep; close() sets it
  // again.
  glfwSetWindowShouldClose(native_, GLFW_FALSE);
  if (closeIntercept_) {
    closeIntercept_();
  } else {
    close();
  }
}

// Declares self and previous in the handler and may return from it, so it comes first there; the
// handler itself restores previous. Events that arrive while the window has no ImGui context, such
// as during its setup or teardown, are dropped.
#define QM_WITH_CONTEXT(w)                             \
  Window* self = windowOf(w);                          \
  if (!self || !self->imgui_) return;                  \
  ImGuiContext* previous = ImGui::GetCurrentContext(); \
  ImGui::SetCurrentContext(self->imgui_)

void Window::onKey(GLFWwindow* w, int key, int scancode, int action, int mods) {
  QM_WITH_CONTEXT(w);
  ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
  ImGui::SetCurrentContext(previous);
  self->invalidate();
}
void Window::onChar(GLFWwindow* w, unsigned int c) {
  QM_WITH_CONTEXT(w);
  ImGui_ImplGlfw_CharCallback(w, c);
  ImGui::SetCurrentContext(previous);
  self->invalidate();
}
void Window::onMouseButton(GLFWwindow* w, int button, int action, int mods) {
  QM_WITH_CONTEXT(w);
  ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
  ImGui::SetCurrentContext(previous);
  self->invalidate();
}
void Window::onScroll(GLFWwindow* w, double dx, double dy) {
  QM_WITH_CONTEXT(w);
  ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
  ImGui::SetCurrentContext(previous);
  self->invalidate();
}
void Window::onCursorEnter(GLFWwindow* w, int entered) {
  QM_WITH_CONTEXT(w);
  ImGui_ImplGlfw_CursorEnterCallback(w, entered);
  ImGui::SetCurrentContext(previous);
  self->cursorInside_ = entered != 0;
  self->invalidate();
}
void Window::onFocus(GLFWwindow* w, int focused) {
  QM_WITH_CONTEXT(w);
  ImGui_ImplGlfw_WindowFocusCallback(w, focused);
  ImGui::SetCurrentContext(previous);
  self->invalidate();
  // Posted so that the handler runs from the loop and not inside GLFW's event dispatch. The task
  // holds a copy of the function, so it does not depend on the window still existing.
  if (!focused && self->onFocusLost_) self->app_.post([fn = self->onFocusLost_] { fn(); });
}
#undef QM_WITH_CONTEXT

// The coordinates are not stored; noting that the pointer is inside lets render() ask GLFW for the
// position when the backend has none.
void Window::onCursorPos(GLFWwindow* w, double, double) {
  if (Window* self = windowOf(w)) {
    self->cursorInside_ = true;
    self->invalidate();
  }
}
void Window::onClose(GLFWwindow* w) {
  if (Window* self = windowOf(w)) self->handleCloseRequest();
}
void Window::onRefresh(GLFWwindow* w) {
  if (Window* self = windowOf(w)) self->invalidate();
}
void Window::onSize(GLFWwindow* w, int, int) {
  if (Window* self = windowOf(w)) self->invalidate();
}

// ---- App ----

App::App(AppOptions options) : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  // Parent of the timeout of each openURL() task, so finishBackground() can cancel them all with
  // one call.
  std::tie(bgCtx_, bgCancel_) = withCancel(Context());
}

Result<std::unique_ptr<App>> App::create(AppOptions options) {
  // Registered before glfwInit() so that a failed start leaves its reason in lastGlfwError.
  glfwSetErrorCallback(&onGlfwError);
  if (!glfwInit()) {
    return fail(fmt::format("gui: cannot start the window system: {}",
                            lastGlfwError.empty() ? "no display" : lastGlfwError));
  }
  return std::unique_ptr<App>(new App(std::move(options)));
}

// The order matters. Posting is shut off first; the background threads are joined next, while the
// App they use still exists; the windows are then destroyed while GLFW is still running. A
// Window::Ptr held elsewhere keeps its object, now without a native window.
App::~App() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->alive = false;
    shared_->tasks.clear();
  }
  finishBackground();
  for (auto& w : windows_) w->destroyNative();
  windows_.clear();
  timers_.clear();
  glfwTerminate();
}

// Returns null, after logging, when the native window cannot be created. The App holds its own
// reference until the window is reaped, so the caller may drop the returned one.
Window::Ptr App::createWindow(const WindowOptions& options) {
  auto w = Window::Ptr(new Window(*this, options));
  // initialise() makes the new window's GL context current. The call may come from another
  // window's frame, which needs its own context back to finish drawing.
  GLFWwindow* current = glfwGetCurrentContext();
  if (!w->initialise(options, nullptr)) {
    log::printf("gui: cannot create window {}: {}", quote(options.title), lastGlfwError);
    return nullptr;
  }
  if (current) glfwMakeContextCurrent(current);
  windows_.push_back(w);
  return w;
}

void App::post(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->alive) return;
    shared_->tasks.push_back(std::move(fn));
    // Posted with the lock held: ~App() needs the same lock before it can go on to
    // glfwTerminate(), so GLFW is still running here.
    glfwPostEmptyEvent();
  }
}

std::function<void(std::function<void()>)> App::poster() {
  return [shared = shared_](std::function<void()> fn) {
    std::lock_guard lock(shared->mu);
    if (!shared->alive) return;
    shared->tasks.push_back(std::move(fn));
    glfwPostEmptyEvent();
  };
}

App::TimerId App::after(Clock::duration delay, std::function<void()> fn) {
  TimerId id = nextTimer_++;
  timers_.push_back(Timer{id, Clock::now() + delay, Clock::duration::zero(), std::move(fn)});
  return id;
}

App::TimerId App::every(Clock::duration interval, std::function<void()> fn) {
  TimerId id = nextTimer_++;
  // runTimers() takes an interval of zero or less for a one-shot, so a periodic timer gets at
  // least 1 ms.
  interval = std::max<Clock::duration>(interval, std::chrono::milliseconds(1));
  timers_.push_back(Timer{id, Clock::now() + interval, interval, std::move(fn)});
  return id;
}

// Erasing the entry prevents later firings, and the recorded id stops a callback that runTimers()
// has already copied out. Outside a batch the record has no effect and is cleared when the next
// one starts.
void App::cancelTimer(TimerId id) {
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
  cancelledInBatch_.push_back(id);
}

void App::quit() {
  quitRequested_ = true;
  glfwPostEmptyEvent();
}

void App::invalidateAll() {
  // A changed value needs one frame; input needs a few more to settle (see kSettleFrames).
  for (auto& w : windows_) {
    // The maximum keeps a longer settling count: 3 stays 3, while 0 becomes 1.
    if (w->visible()) w->framesWanted_ = std::max(w->framesWanted_, 1);
  }
}

void App::setClipboard(std::string_view text) {
  // GLFW expects a terminated string, which a string_view does not guarantee.
  std::string copy(text);
  glfwSetClipboardString(nullptr, copy.c_str());
}

std::string App::clipboard() const {
  const char* s = glfwGetClipboardString(nullptr);
  return s ? s : "";
}

// A rejected address calls done before this function returns; otherwise done arrives later through
// post(), and is dropped if the App is being destroyed by then.
void App::openURL(std::string address, std::function<void(Status)> done) {
  if (auto st = platform::checkWebAddress(address); !st) {
    if (done) done(st);
    return;
  }
  std::lock_guard lock(bgMu_);
  std::erase_if(background_, [](std::jthread& t) { return !t.joinable(); });
  // The thread may use this because finishBackground() joins it before the App is gone. The opener
  // is copied, so a later setURLOpener() does not affect a running task.
  background_.emplace_back([this, address = std::move(address), done = std::move(done), opener = urlOpener_] {
    auto [ctx, cancel] = withTimeout(bgCtx_, std::chrono::seconds(10));
    Status st = platform::openInBrowser(ctx, address, opener);
    cancel();
    if (done) post([done, st] { done(st); });
  });
}

// Cancels before joining so that tasks need not wait out their timeout. The threads are swapped
// out to be joined without bgMu_ held. Both run() and ~App() call this; a second call finds
// nothing to join.
void App::finishBackground() {
  bgCancel_();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(bgMu_);
    threads.swap(background_);
  }
  threads.clear();  // joins
}

// Takes the whole queue and runs it unlocked, so a task may call post() itself. Whatever it posts
// waits for the next pass and cannot hold up drawing; after quit() the rest of the batch is
// dropped.
void App::runPosted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(shared_->mu);
    tasks.swap(shared_->tasks);
  }
  for (auto& t : tasks) {
    if (quitRequested_) break;
    t();
  }
}

// Runs what is due and returns the wait until the next timer, or Clock::duration::max() when there
// is none. Callbacks are copied out first because they may add or cancel timers and so change
// timers_.
App::Clock::duration App::runTimers() {
  const auto now = Clock::now();
  std::vector<std::pair<TimerId, std::function<void()>>> due;
  for (auto& t : timers_) {
    if (t.due > now) continue;
    due.emplace_back(t.id, t.fn);
    if (t.interval > Clock::duration::zero()) {
      // Stepping from the old due time avoids drift. With a 100 ms interval due at 1000, a call at
      // 1030 sets 1100; a call at 1350 finds 1100 already past and sets 1450.
      t.due += t.interval;
      if (t.due <= now) t.due = now + t.interval;  // after a stall, no burst of catch-up calls
    } else {
      // Real ids start at 1, so 0 marks a fired one-shot for the removal below.
      t.id = 0;
    }
  }
  std::erase_if(timers_, [](const Timer& t) { return t.id == 0; });
  // After a stall several timers fall due at once; one of them may cancel another of the same batch.
  cancelledInBatch_.clear();
  for (auto& [id, fn] : due) {
    if (quitRequested_) break;
    if (std::find(cancelledInBatch_.begin(), cancelledInBatch_.end(), id) != cancelledInBatch_.end())
      continue;
    fn();
  }
  cancelledInBatch_.clear();
  Clock::duration wait = Clock::duration::max();
  // Read again because callbacks take time: if they ran for 40 ms, a timer that was 100 ms away is
  // now 60 ms away.
  const auto after = Clock::now();
  for (auto& t : timers_) wait = std::min(wait, std::max(Clock::duration::zero(), t.due - after));
  return wait;
}

void App::reapClosedWindows() {
  // Collected first, since the second loop erases from windows_. These references also keep each
  // window alive through its onClosed_, by which time closed() is true.
  std::vector<Window::Ptr> closed;
  for (auto& w : windows_) {
    if (w->native_ && glfwWindowShouldClose(w->native_)) closed.push_back(w);
  }
  for (auto& w : closed) {
    w->destroyNative();
    std::erase(windows_, w);
    if (w->onClosed_) w->onClosed_();
  }
}

void App::run() {
  std::uint64_t seenGeneration = changeGeneration();
  while (!quitRequested_) {
    runPosted();
    const auto untilTimer = runTimers();
    reapClosedWindows();
    if (quitRequested_ || windows_.empty()) break;
    bool more = false;
    // A window's frame may change shared state that another window shows; draw until nothing moves.
    for (int pass = 0; pass < 2; ++pass) {
      if (changeGeneration() != seenGeneration) {
        // Recorded before drawing, so a change made by a frame shows up as a new difference in the
        // second pass or in the check after it.
        seenGeneration = changeGeneration();
        invalidateAll();
      }
      // A copy, because a frame may create a window, and adding to windows_ would invalidate the
      // iteration.
      auto windows = windows_;
      for (auto& w : windows) {
        if (w->framesWanted_ > 0 && w->visible()) w->render();
      }
    }
    for (auto& w : windows_) more = more || (w->framesWanted_ > 0 && w->visible());
    if (changeGeneration() != seenGeneration) more = true;
    {
      // A task posted after this check is not missed: its empty event ends the wait that follows.
      std::lock_guard lock(shared_->mu);
      if (!shared_->tasks.empty()) more = true;
    }
    if (more) {
      glfwPollEvents();
    } else if (untilTimer == Clock::duration::max()) {
      glfwWaitEvents();
    } else {
      // The timeout is in seconds, so 250 ms becomes 0.25; a timer already due gives 1 ms instead
      // of zero.
      glfwWaitEventsTimeout(std::max(0.001, std::chrono::duration<double>(untilTimer).count()));
    }
  }
  // Windows still open are hidden but stay in windows_; ~App() destroys them.
  for (auto& w : windows_) w->hide();
  finishBackground();
}

}  // namespace qm::desktop::gui
