// The desktop shell's entry: Run shows the main window and the tray and runs the GUI loop on the calling
// (main) thread until the user quits. Everything the shell needs of the service goes through ShellService,
// which the program entry implements over the service.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "desktop/activity_rules.h"
#include "localization/localizer.h"
#include "observe/state.h"
#include "update/update.h"

namespace qm::desktop {

class MainView;
class ActivityWindow;
class SettingsDialog;
class IRCSettingsDialog;
class NickServDialog;

class ShellService {
 public:
  virtual ~ShellService() = default;
  // The service's localizer (an English one when it has none).
  virtual localization::Localizer Localizer() const = 0;
  // The Version of the build information.
  virtual std::string Version() const = 0;
  // A copy of the observed state; an empty one when there is none.
  virtual observe::Snapshot Snapshot() const = 0;
  virtual Status Start() = 0;
  // Pauses the run without waiting for it.
  virtual Status Stop() = 0;
  virtual Status StartRePair() = 0;
  // The last successful release check, or an empty status.
  virtual update::Status UpdateStatus() const = 0;
  // Checks at once and then periodically until ctx ends; runs on a task of the shell's.
  virtual void RunUpdateChecker(const Context& ctx) = 0;
  // Waits until the current run has ended, at most limit; true when it ended.
  virtual bool WaitStopped(std::chrono::milliseconds limit) = 0;

  // The activity window's reads and actions; they touch the disk, so the shell calls them off the GUI
  // thread. The lists come newest first, at most limit rows.
  virtual Result<std::vector<HistoryEntry>> DownloadHistory(const Context& ctx, int limit) const = 0;
  virtual Status HideDownloadHistory(const Context& ctx, const std::string& jobID, bool all) = 0;
  virtual Result<std::vector<ArchiveEntry>> ArchiveHistory(const Context& ctx, int limit) const = 0;
  virtual Status RetryArchive(const Context& ctx, const std::string& jobID) = 0;

  // The local settings: the stored folder and a copy of the IRC settings (cheap reads of the record), and
  // the change, which persists and may restart the run (off the GUI thread).
  virtual std::string DownloadDir() const = 0;
  virtual config::IRCConfig IRCConfig() const = 0;
  // The dialogs' change: edit runs on the settings as stored at the moment of the save, so what a job or the
  // other dialog stored meanwhile stays; checkFolder checks the folder even when unchanged.
  virtual Status EditLocalSettings(const config::LocalSettingsEdit& edit, bool checkFolder) = 0;
};

// Where the windows of later parts plug in; each is optional.
struct ShellHooks {
  std::function<void(MainView&)> openActivity;  // main window's Activity button and the tray item
  std::function<bool(MainView&)> activityOpen;  // whether the activity window is open
  std::function<void(MainView&)>
      refreshActivity;                          // called by the refresh cycle at most every 10 s while open
  std::function<void(MainView&)> openSettings;  // Settings button and tray item
  // The settings dialog's IRC button; while none is given the button stays disabled.
  std::function<void(MainView&)> openIRCSettings;
};

struct ShellOptions {
  std::string appId = "app.quillmoss.client";
  bool tray = true;                          // false: run without a tray icon
  std::string urlOpener = "xdg-open";        // the program that opens web addresses
  std::chrono::milliseconds quitWait{7000};  // how long quitting waits for the run to end
  bool handleSignals = true;                 // SIGTERM and SIGINT quit like the tray's Quit
  std::function<void()> onFirstFrame;        // called once the main window has been drawn
  std::function<void(MainView&)> onReady;    // called on the GUI thread before the loop starts (tests)
  // Called right after onReady with the activity window and settings dialog that Run made (tests).
  std::function<void(ActivityWindow&, SettingsDialog&)> onWindows;
  // Likewise with the IRC settings and NickServ dialogs (tests).
  std::function<void(IRCSettingsDialog&, NickServDialog&)> onIRCWindows;
};

struct ShellDeps {
  ShellService* service = nullptr;
  ShellOptions options;
  ShellHooks hooks;
};

// Runs the shell until the user quits (tray Quit; closing the window when no tray host shows the icon;
// SIGTERM or SIGINT). On quit the window disappears at once, the service is paused, and Run waits up to
// quitWait for the run to end so the interrupted job is released to the server. Fails only when no window can
// be opened.
Status Run(const Context& ctx, ShellDeps deps);

}  // namespace qm::desktop
