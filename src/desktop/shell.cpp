/*
 * Run assembles the desktop process and blocks in the GUI loop until it quits. It starts the
 * update checker, creates the app, the windows and the tray, starts the service, and lets a timer
 * carry the service's state into the view. Shutdown goes in the order signals, service stop, tray,
 * windows, app, checker, and last a bounded wait for the service's run. Signals enter through an
 * eventfd and a watcher thread, which posts the quit to the GUI thread.
 */
#include "desktop/shell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/log.h"
#include "desktop/activity_window.h"
#include "desktop/gui_app.h"
#include "desktop/images.h"
#include "desktop/irc_settings_dialog.h"
#include "desktop/main_view.h"
#include "desktop/nickserv_dialog.h"
#include "desktop/settings_dialog.h"
#include "desktop/tray.h"

namespace qm::desktop {
namespace {

constexpr auto kRefreshInterval = std::chrono::milliseconds(250);
constexpr auto kActivityRefreshInterval = std::chrono::seconds(10);

// SIGTERM and SIGINT reach the GUI thread as a quit: the handler only writes to an eventfd, and a watcher
// thread owned by Run hands the quit over.
std::atomic<int> signalFd{-1};

// Limited to an atomic load and a write, both allowed in a signal handler; locking or allocating
// here could deadlock the interrupted thread.
void onQuitSignal(int) {
  const int fd = signalFd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

class SignalWatch {
 public:
  SignalWatch(std::function<void()> onSignal) {
    // Non-blocking, so the write in the signal handler cannot stall the process.
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without both descriptors no handler is installed and the signals keep their previous effect;
    // the destructor closes whichever one was opened.
    if (fd_ < 0 || stop_ < 0) return;
    // Published before the handlers are installed; a signal arriving in between would otherwise
    // find -1 and be lost.
    signalFd = fd_;
    struct sigaction sa {};
    sa.sa_handler = &onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    installed_ = true;
    thread_ = std::jthread([this, fn = std::move(onSignal)] {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      while (true) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Stop is tested first, so when both descriptors are ready the callback is not run during
        // teardown.
        if (fds[1].revents) return;
        if (fds[0].revents) {
          std::uint64_t n;
          // Reading resets the counter; without it poll would return at once again and again.
          // Signals that arrive before the read merge into one callback.
          [[maybe_unused]] ssize_t r = ::read(fd_, &n, sizeof n);
          fn();
        }
      }
    });
  }
  // The order matters: the old handlers return first, then the thread is woken and joined, and
  // only then are the descriptors closed, since it polls them until it ends.
  ~SignalWatch() {
    if (installed_) {
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      ::sigaction(SIGINT, &oldInt_, nullptr);
      signalFd = -1;
    }
    if (stop_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int fd_ = -1, stop_ = -1;
  bool installed_ = false;
  struct sigaction oldTerm_ {
  }, oldInt_{};
  std::jthread thread_;
};

}  // namespace

Status Run(const Context& ctx, ShellDeps deps) {
  if (!deps.service) return fail("desktop: no service");
  ShellService& service = *deps.service;
  const localization::Localizer l = service.Localizer();

  auto [checkCtx, stopChecker] = withCancel(ctx);
  std::jthread checker([&service, c = checkCtx] { service.RunUpdateChecker(c); });
  // The checker function gets no stop token, so the jthread's own destructor would wait for it
  // without ending it. Each return after this point has to cancel its context first.
  auto stopCheckerAndJoin = [&, stop = stopChecker] {
    stop();
    if (checker.joinable()) checker.join();
  };

  // Set before any window exists, so the dialogs' built-in texts are in the service's language
  // from the start.
  gui::Dialogs::texts() = gui::DialogTexts::forLanguage(l.Language());
  auto app = gui::App::create(gui::AppOptions{deps.options.appId, appIcon()});
  if (!app) {
    stopCheckerAndJoin();
    return fail(app.error());
  }
  (*app)->setURLOpener(deps.options.urlOpener);
  if (deps.options.onFirstFrame) (*app)->setOnFirstFrame(deps.options.onFirstFrame);

  Status outcome = ok();
  {
    // Everything below lives inside this scope: the tray, the view, timers and hand-offs end with the
    // windows, before the service is waited for.
    gui::App& a = **app;
    gui::Window::Ptr window = a.createWindow(gui::WindowOptions{std::string(kWindowTitle), 700, 520});
    if (!window) {
      stopCheckerAndJoin();
      return fail("desktop: cannot open the main window");
    }
    // The activity window and the settings dialog outlive the view that opens them: their hand-offs and
    // background tasks end before the view goes.
    ActivityWindow activity(a, service);
    SettingsDialog settings(a, service);
    NickServDialog nickserv(a, service);
    IRCSettingsDialog ircSettings(
        a, service,
        [&](MainView& v, const std::string& host, const std::string& nick) { nickserv.open(v, host, nick); });
    ShellHooks& hooks = deps.hooks;
    if (!hooks.openIRCSettings) hooks.openIRCSettings = [&](MainView& v) { ircSettings.open(v); };
    // The three activity hooks are filled as a group: a caller that supplies openActivity keeps
    // its own other two, even if empty.
    if (!hooks.openActivity) {
      hooks.openActivity = [&](MainView&) { activity.open(); };
      hooks.activityOpen = [&](MainView&) { return activity.isOpen(); };
      hooks.refreshActivity = [&](MainView&) { activity.refresh(); };
    }
    if (!hooks.openSettings) {
      // Takes a copy of the IRC hook as settled above, so the button in the settings dialog opens
      // whatever the caller supplied or the default.
      hooks.openSettings = [&, irc = hooks.openIRCSettings](MainView& v) {
        settings.open(v, irc ? std::function<void()>([&v, irc] { irc(v); }) : std::function<void()>());
      };
    }
    MainView view(a, window, service, hooks);
    std::unique_ptr<Tray> tray;
    if (deps.options.tray) tray = newSystemTray(a);
    view.attachTray(tray.get());

    // A failed start does not end the shell; the window opens and shows the error as a notice.
    if (auto st = service.Start(); !st) view.setActionText(view.texts().UserError(st.error().text()));

    auto lastActivity = std::optional<std::chrono::steady_clock::time_point>();
    a.every(kRefreshInterval, [&] {
      if (ctx.canceled()) return;
      view.refresh();
      view.refreshUpdate();
      if (deps.hooks.activityOpen && deps.hooks.refreshActivity && deps.hooks.activityOpen(view)) {
        const auto now = std::chrono::steady_clock::now();
        // The first tick with the activity window open refreshes at once; later ones wait until
        // more than 10 s have passed, checked every 250 ms.
        if (!lastActivity || now - *lastActivity > kActivityRefreshInterval) {
          deps.hooks.refreshActivity(view);
          lastActivity = now;
        }
      }
    });

    std::optional<SignalWatch> signals;
    if (deps.options.handleSignals) {
      // The callback runs on the watcher thread, so it only posts; the view is touched on the GUI
      // thread alone.
      signals.emplace([post = a.poster(), &view] { post([&view] { view.quit(); }); });
    }
    if (deps.options.onReady) deps.options.onReady(view);
    if (deps.options.onWindows) deps.options.onWindows(activity, settings);
    if (deps.options.onIRCWindows) deps.options.onIRCWindows(ircSettings, nickserv);
    window->show();
    a.run();
    // Joins the watcher before the teardown, so no further quit is posted for a view that is about
    // to go.
    signals.reset();
    (void)service.Stop();
    window->hide();
    tray.reset();
  }
  app->reset();
  stopCheckerAndJoin();
  // The interrupted job is released to the server by the run itself; give it the time to do so.
  if (!service.WaitStopped(deps.options.quitWait)) {
    log::printf("desktop: the run did not end within {}s of quitting", deps.options.quitWait.count() / 1000);
  }
  // Overrunning the wait is only logged; the result is still ok.
  return outcome;
}

}  // namespace qm::desktop
