// The settings dialog: who the client is (name, server, pairing status) and the download folder, with a
// folder picker. Save hands the folder to the service on a task of its own (the service checks that
// downloads can go there, persists it and restarts a running client); the dialog stays open until the save
// answers, closes on success, and shows under the folder why it was refused. The outcome is also a notice
// on the main window's status line. GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/background.h"
#include "desktop/gui_app.h"
#include "desktop/gui_widgets.h"
#include "desktop/shell.h"

namespace qm::desktop {

class MainView;

class SettingsDialog {
 public:
  SettingsDialog(gui::App& app, ShellService& service);
  ~SettingsDialog();
  SettingsDialog(const SettingsDialog&) = delete;
  SettingsDialog& operator=(const SettingsDialog&) = delete;

  // Builds the dialog from the current state over the main window and returns at once. openIRC, when set,
  // is what the IRC button does; without it the button is disabled.
  void open(MainView& view, std::function<void()> openIRC);

  // What the open dialog shows and holds, for tests; nullptr while none is open.
  struct Form {
    std::string clientName, server, status;
    gui::Entry folder;  // its text is what Save sends, as typed
    gui::Button chooseFolder, openIRC;
    std::string folderError;  // why the last save was refused, under the folder
    bool saving = false;      // a save of this dialog has not answered yet
    gui::Window* parent = nullptr;
    gui::Dialogs::Id dialog = 0;  // this one's, which a later opening does not replace
  };
  Form* form() const { return form_.get(); }
  // Saves with the entry's text as Save does, closing the dialog (tests).
  void save();
  void cancel();

 private:
  // The Save button: starts the save; the dialog stays open until it answers.
  bool confirmSave(MainView& view, const std::shared_ptr<Form>& form);

  ShellService& service_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<Form> form_;
  gui::Window* parent_ = nullptr;
  gui::Dialogs::Id dialog_ = 0;
  Background saves_;     // two saves in quick succession run side by side
  Background listings_;  // the folder picker's: one folder listed at a time
};

}  // namespace qm::desktop
