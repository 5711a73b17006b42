// The NickServ dialog: registers, confirms, verifies or resets the nick of one saved IRC network, or declares
// it used without registration. It is bound to one host and nick; what it offers follows the stored settings,
// read afresh each time. Each action runs the registration flow on a task of its own; the flow's progress
// lines and its outcome come back to the GUI thread in order. GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/background.h"
#include "desktop/gui_app.h"
#include "desktop/gui_widgets.h"
#include "desktop/irc_settings_rules.h"
#include "desktop/shell.h"
#include "download/irc/nickservflow/flow.h"

namespace qm::desktop {

class MainView;

class NickServDialog {
 public:
  // manual replaces the NickServ exchange (tests); empty runs the real one.
  NickServDialog(gui::App& app, ShellService& service, nickservflow::ManualFunc manual = {});
  ~NickServDialog();
  NickServDialog(const NickServDialog&) = delete;
  NickServDialog& operator=(const NickServDialog&) = delete;

  // Builds a new dialog for this identity over the main window and returns at once.
  void open(MainView& view, std::string host, std::string nick);

  struct Form {
    std::string host, nick;
    std::string heading;
    gui::Label status, progress;
    gui::Entry email, code;
    gui::Check rules;
    gui::Button registerButton, verify, resetBottom, retry, resetTrouble, skip;
    gui::Accordion trouble;
    gui::BorderLayout layout;
    bool busy = false;
    std::vector<std::string> lines;
    int scrollToEnd = 0;    // frames left that scroll the progress to its end (wrapping settles on the next)
    std::string lastDrawn;  // every text the last frame drew (tests)
  };
  // The open dialog, nullptr while none is open.
  Form* form() const { return form_.get(); }
  void close();
  // Runs one action as its button does (tests; "reset" without the confirmation).
  void run(const std::string& action);
  // Whether the texts each frame draws are recorded into Form::lastDrawn (tests).
  void recordDrawnTexts(bool on) { record_ = on; }

 private:
  void update(Form& f);
  void start(const std::shared_ptr<Form>& f, const std::string& action);
  void confirmReset(const std::shared_ptr<Form>& f);

  gui::App& app_;
  ShellService& service_;
  nickservflow::ManualFunc manual_;
  const Texts* texts_ = nullptr;
  gui::Window* parent_ = nullptr;
  gui::Dialogs::Id dialog_ = 0;
  std::shared_ptr<Form> form_;
  bool record_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Background runs_;
};

// Captures the texts ImGui draws between begin and end (labels, entries but not password ones, buttons).
class DrawnTexts {
 public:
  void begin(bool on);
  std::string end();

 private:
  bool on_ = false;
};

}  // namespace qm::desktop
