// The IRC settings dialog: the networks the client learned from download jobs (never created or removed
// here), their identity and credentials, and the general IRC options. It edits a private copy; Save, or the
// registration button, checks the form (ports, nicks), then hands the edits to the service on a task of its
// own, which merges them into the settings as stored at that moment. The dialog stays open until the save
// has answered: it closes on success, and shows why otherwise. Stored secrets are never shown: an empty
// secret field keeps what is stored. One dialog at a time. GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/background.h"
#include "desktop/gui_app.h"
#include "desktop/gui_widgets.h"
#include "desktop/irc_settings_rules.h"
#include "desktop/shell.h"

namespace qm::desktop {

class MainView;

class IRCSettingsDialog {
 public:
  // openNickServ opens the NickServ dialog for a host and nick once the registration button has saved.
  using OpenNickServ = std::function<void(MainView&, const std::string& host, const std::string& nick)>;
  IRCSettingsDialog(gui::App& app, ShellService& service, OpenNickServ openNickServ);
  ~IRCSettingsDialog();
  IRCSettingsDialog(const IRCSettingsDialog&) = delete;
  IRCSettingsDialog& operator=(const IRCSettingsDialog&) = delete;

  // Builds the dialog over the main window from the stored settings and returns at once; nothing while one
  // is open already.
  void open(MainView& view);

  struct Form {
    std::vector<config::IRCNetwork> opened;   // as read when the dialog opened (after defaults)
    std::vector<config::IRCNetwork> working;  // the edits; same length as opened
    int selected = -1;
    gui::List list;
    gui::SplitPane split;
    gui::BorderLayout left, right;
    gui::Accordion advanced;  // NickServ and SASL; general
    gui::Label heading, credentials, channels;
    gui::Entry name, host, port, nick, username, realname, email;
    gui::Check tls;
    gui::Check nickServ, sasl;
    gui::Entry nickServCommand, nickServPassword, saslUsername, saslPassword;
    gui::Entry defaultNick, dccMin, dccMax;
    gui::Check reverseDCC;
    gui::Button openRegistration, generateNick, generateDefault, deleteNickServ, deleteSASL;
    // What the general form showed when the dialog opened: only what the user changed there is saved.
    std::string openedDefaultNick;
    bool openedReverseDCC = false;
    std::string openedDccMin, openedDccMax;
    // Why a field cannot be saved (shown under it), empty when it can; the dialog's own status line
    // ("saving", or why the save was refused).
    std::string portError, nickError, nickServPasswordError, defaultNickError, dccError;
    gui::Label status;
    bool saving = false;    // a save of this dialog has not answered yet
    std::string lastDrawn;  // every text the last frame drew, when recording (tests)
  };
  Form* form() const { return form_.get(); }

  // The dialog's operations, as its widgets call them (also for tests).
  void selectNetwork(int row);
  void generateNetworkNick();
  void deleteNickServPassword();
  void deleteSASLCredentials();
  void openRegistration();
  void save();   // as the Save button
  void close();  // as the Close button
  void recordDrawnTexts(bool on) { record_ = on; }

 private:
  void showSelected(Form& f);
  void storeSelected(Form& f);
  void refreshCredentials(Form& f);
  // Checks the shown network's fields (and with general, the general form's), putting the reasons under
  // the fields; whether all can be saved.
  bool checkForm(Form& f, bool general);
  // The Save button: checks the form and starts the save; the dialog stays open until it answers.
  bool confirmSave(MainView& view, const std::shared_ptr<Form>& f);

  ShellService& service_;
  OpenNickServ openNickServ_;
  const Texts* texts_ = nullptr;
  MainView* view_ = nullptr;
  gui::Window* parent_ = nullptr;
  gui::Dialogs::Id dialog_ = 0;
  std::shared_ptr<Form> form_;
  bool record_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Background saves_;
};

}  // namespace qm::desktop
