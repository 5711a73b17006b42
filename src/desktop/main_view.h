// The main window's widgets and display state (one per process, GUI thread only), shared with the
// activity window and the dialogs: the header with its buttons, the pairing, idle and downloading views, the
// status line with its notices, and the tray icon and menu that follow the same snapshot.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/background.h"
#include "desktop/gui_app.h"
#include "desktop/gui_widgets.h"
#include "desktop/notice.h"
#include "desktop/shell.h"
#include "desktop/texts.h"
#include "desktop/tray.h"
#include "desktop/view_rules.h"

namespace qm::desktop {

class MainView {
 public:
  MainView(gui::App& app, gui::Window::Ptr window, ShellService& service, ShellHooks hooks);

  // One refresh pass from a fresh snapshot; cheap when nothing changed.
  void refresh();
  // Reads the update status; changes the button and the tray item only when the latest version changed.
  void refreshUpdate();
  // Shows a notice on the status line for 4 s.
  void setActionText(std::string_view text);

  void startOrResume();
  void stopOrPause();
  void confirmRePair();
  void copyCode();
  void openPairingPage();
  void openUpdate();
  void openActivity();
  void openSettings();
  // Shows the main window and gives it the focus (before any dialog opened from the tray).
  void showMainWindow();

  // Attaches the tray: pending icon, menu.
  void attachTray(Tray* tray);
  // Quit from the tray (or a signal, or closing the window without a tray host).
  void quit();
  // The main window's close request: hides it (with a notice) while a tray host shows the icon; quits
  // otherwise, since a hidden window could then neither be shown again nor ended.
  void onCloseRequest();
  bool quitting() const { return quitting_; }

  gui::App& app() { return app_; }
  gui::Window& window() { return *window_; }
  ShellService& service() { return service_; }
  const Texts& texts() const { return *texts_; }
  UIState lastState() const { return lastState_; }
  // The whole status line; statusShown() is what the last frame drew of it at the window's width.
  std::string statusText() const { return status_.text(); }
  const std::string& statusShown() const { return statusBar_.text; }

  // What the widgets show, for tests that read the view rather than its pixels.
  const gui::Button& primaryButton() const { return primaryAction_; }
  const gui::Button& copyCodeButton() const { return copyCode_; }
  const gui::Button& openPageButton() const { return openPage_; }
  // The visible header buttons in their order.
  std::vector<const gui::Button*> headerButtons() const;
  const gui::Label& pairCodeLabel() const { return pairCode_; }
  const gui::Label& pairFailureLabel() const { return pairFailure_; }
  const gui::ProgressBar& progressBar() const { return progress_; }
  const std::string& logToggleText() const { return logAccordion_.titles.at(0); }

 private:
  void draw();
  void drawHeader();
  void drawPairingView();
  void drawIdleView();
  void drawDownloadingView();
  void refreshTray(const observe::Snapshot& s);
  void rebuildTrayMenu();
  void showStatus(const observe::Snapshot& s);
  void setStatus(StatusLine line);
  void drawStatus();

  gui::App& app_;
  gui::Window::Ptr window_;
  ShellService& service_;
  ShellHooks hooks_;
  std::unique_ptr<Texts> texts_;

  Tray* tray_ = nullptr;
  std::string lastTrayIcon_;
  std::string trayUpdateLabel_;
  bool trayUpdateEnabled_ = false;
  std::string lastUpdateVersion_;
  std::string lastLogsKey_;
  UIState lastState_ = UIState::Unknown;
  NoticeBoard notices_;
  bool quitting_ = false;

  gui::Label title_;
  StatusLine status_;
  gui::Label statusBar_;  // status_ as drawn: cut to the window's width
  gui::Button primaryAction_, secondaryAction_, settingsAction_, activityAction_, updateAction_,
      repairAction_;
  gui::Label enterCode_, pairCode_, pairExpiry_, pairFailure_, idleMessage_, fileLabel_;
  gui::Button copyCode_, openPage_;
  gui::Card pairingCard_;
  gui::Entry logEntry_;
  gui::Accordion logAccordion_;
  gui::ProgressBar progress_;
  gui::BorderLayout root_;
  gui::VCenter downloadCenter_;
  // Pair again clears and writes the stored credentials: off the GUI thread, one at a time. Declared last,
  // so it ends (and drops a late answer) before the members its answer touches.
  Background rePairs_;
};

}  // namespace qm::desktop
