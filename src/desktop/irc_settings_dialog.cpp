/*
 * Shows the IRC networks and the general IRC options in one dialog and merges the user's edits
 * into the stored settings. open() takes the networks twice, as an untouched baseline and as a
 * working copy; the widgets hold the fields of the selected network alone, and storeSelected moves
 * them into the working copy once checkForm has passed them. Saving and opening the registration
 * hand both copies to saves_, and a completion callback then reports the failure or closes the
 * dialog. Callbacks that may outlive the object test a shared alive flag before they touch it.
 */
#include "desktop/irc_settings_dialog.h"

#include <imgui.h>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/main_view.h"
#include "desktop/nickserv_dialog.h"
#include "download/irc/rules/nick.h"

namespace qm::desktop {

using config::IRCNetwork;
using gui::FontKind;

namespace {

gui::Entry entry(std::string placeholder = {}, bool password = false) {
  gui::Entry e;
  e.placeholder = std::move(placeholder);
  e.password = password;
  return e;
}

// A port below 1 counts as not set and gives an empty field: 0 becomes "", 6697 becomes "6697".
std::string portText(int port) {
  return port >= 1 ? std::to_string(port) : std::string();
}

void wrapped(const std::string& text) {
  gui::Label(text, FontKind::Regular, true).draw();
}

}  // namespace

IRCSettingsDialog::IRCSettingsDialog(gui::App& app, ShellService& service, OpenNickServ openNickServ)
    : service_(service), openNickServ_(std::move(openNickServ)), saves_(app.poster(), 0) {}

// The callbacks hold their own reference to this flag, so they can still read it after the object
// is gone and return before using any member.
IRCSettingsDialog::~IRCSettingsDialog() {
  *alive_ = false;
}

void IRCSettingsDialog::open(MainView& view) {
  // A second dialog would share this one's operations and service calls: the open one stays the only one.
  if (form_) return;
  const Texts& t = view.texts();
  texts_ = &t;
  view_ = &view;
  const config::IRCConfig irc = service_.IRCConfig().WithDefaults();
  auto f = std::make_shared<Form>();
  // Both copies start equal. Edits go to working only; opened stays as it was read, so that the
  // merge can tell a field the user changed from one that merely differs from the stored settings.
  f->opened = irc.Networks;
  f->working = irc.Networks;
  f->selected = clampNetworkSelection(-1, f->working.size());
  f->split.offset = 0.28f;
  // The order of the titles is relied on elsewhere: the draw callback and checkForm take section 0
  // as authentication and section 1 as the general options. With single off, both can be open at
  // once, which checkForm needs when it refuses fields in each.
  f->advanced.titles = {t.T("irc.desktop.advanced_auth"), t.T("irc.desktop.advanced_global")};
  f->advanced.single = false;
  f->heading = gui::Label("", FontKind::Regular, true);
  f->credentials = gui::Label("", FontKind::Regular, true);
  f->channels = gui::Label("", FontKind::Regular, true);
  f->tls = gui::Check(t.T("irc.use_tls"));
  f->nickServ = gui::Check(t.T("irc.use_nickserv"));
  f->sasl = gui::Check(t.T("irc.use_sasl"));
  f->email = entry(t.T("irc.desktop.email_placeholder"));
  f->nickServPassword = entry(t.T("irc.leave_unchanged"), true);
  f->saslPassword = entry(t.T("irc.leave_unchanged"), true);
  f->defaultNick = entry(t.T("irc.default_nick_example"));
  f->defaultNick.text = trim(irc.DefaultNick);
  f->reverseDCC = gui::Check(t.T("irc.accept_reverse_dcc"), irc.ReverseDCCEnabled);
  f->dccMin = entry(t.T("irc.port_min_example"));
  f->dccMin.text = std::to_string(irc.ReverseDCCPortMin);
  f->dccMax = entry(t.T("irc.port_max_example"));
  f->dccMax.text = std::to_string(irc.ReverseDCCPortMax);
  // These are the texts as first shown, kept for comparison at save time. The nick is already
  // trimmed here, so only trimmed text may be compared with it.
  f->openedDefaultNick = f->defaultNick.text;
  f->openedReverseDCC = irc.ReverseDCCEnabled;
  f->openedDccMin = f->dccMin.text;
  f->openedDccMax = f->dccMax.text;
  f->status = gui::Label("", FontKind::Bold, true);

  // Turns a member function into a button handler. The flag is captured by value as a shared
  // reference, so it is valid to test even when the dialog object no longer exists.
  auto call = [this, alive = alive_](void (IRCSettingsDialog::*op)()) {
    return [this, alive, op] {
      if (*alive) (this->*op)();
    };
  };
  f->openRegistration = gui::Button(t.T("irc.desktop.open_registration"));
  f->openRegistration.onTap = call(&IRCSettingsDialog::openRegistration);
  f->generateNick = gui::Button(t.T("action.generate_nick"));
  f->generateNick.onTap = call(&IRCSettingsDialog::generateNetworkNick);
  f->generateDefault = gui::Button(t.T("action.generate_new"));
  // The button belongs to the form, so a strong reference in its handler would make the form own
  // itself and never be freed.
  std::weak_ptr<Form> weak = f;
  f->generateDefault.onTap = [weak] {
    if (auto f = weak.lock()) f->defaultNick.setText(irc::GenerateDefaultNick());
  };
  f->deleteNickServ = gui::Button(t.T("action.delete_nickserv_password"));
  f->deleteNickServ.onTap = call(&IRCSettingsDialog::deleteNickServPassword);
  f->deleteSASL = gui::Button(t.T("action.delete_sasl_access"));
  f->deleteSASL.onTap = call(&IRCSettingsDialog::deleteSASLCredentials);
  f->list.onSelected = [this, alive = alive_](int row) {
    if (*alive) selectNetwork(row);
  };

  // The form is published before the list selects its row, because selectNetwork, the list's
  // callback, returns at once while form_ is null. The row equals f->selected at this point, so
  // that callback would not store the still empty widgets over the first network.
  form_ = f;
  parent_ = &view.window();
  f->list.select(f->selected);
  showSelected(*f);

  gui::Dialogs::Custom spec;
  spec.title = t.T("irc.title");
  spec.confirmText = t.T("action.save");
  spec.dismissText = t.T("action.close");
  spec.width = 850;
  spec.height = 620;
  // The content holds the form strongly, so the widgets stay valid for as long as the dialog draws
  // them, even after form_ has been reset. The texts are held by reference and must outlive the
  // dialog.
  spec.content = [this, f, &t, alive = alive_] {
    if (!*alive) return;
    DrawnTexts drawn;
    drawn.begin(record_);
    // Shared by two places: the second accordion section, and the bare column shown when there is
    // no network to edit.
    auto drawGeneral = [&] {
      gui::form("global", {
                              {t.T("irc.default_nick"),
                               [&] {
                                 // The entry gets what the button and one item gap leave of the
                                 // row: with 400 pixels available, a button of 100 and a gap of 8,
                                 // it is 292 wide.
                                 const float button = f->generateDefault.width();
                                 f->defaultNick.draw("##defnick", ImGui::GetContentRegionAvail().x - button -
                                                                      ImGui::GetStyle().ItemSpacing.x);
                                 ImGui::SameLine();
                                 f->generateDefault.draw("gendefault");
                                 gui::problemText(f->defaultNickError, "##defnickerr");
                               }},
                              {"Reverse DCC",
                               [&] {
                                 f->reverseDCC.draw("##rdcc");
                                 gui::Label(t.T("irc.dcc_port_range")).draw();
                                 gui::grid2("ports", 2, [&](int cell) {
                                   (cell == 0 ? f->dccMin : f->dccMax).draw(cell == 0 ? "##min" : "##max");
                                 });
                                 gui::problemText(f->dccError, "##dccerr");
                                 wrapped(t.T("irc.reverse_dcc_hint"));
                                 wrapped(t.T("irc.local_storage_hint"));
                               }},
                          });
    };
    f->split.draw(
        "irc",
        [&] {
          ImGui::Indent(6);
          f->left.draw(
              "left", [&] { gui::Label(t.T("irc.existing_networks"), FontKind::Bold).draw(); },
              [&] {
                // The height leaves room for two lines, the title and the channel summary, plus 14
                // pixels: a font size of 16 gives rows of 46.
                f->list.draw("networks", static_cast<int>(f->working.size()), 2 * ImGui::GetFontSize() + 14,
                             [&](int row) {
                               const IRCNetwork& n = f->working[static_cast<std::size_t>(row)];
                               gui::Label(networkTitle(t, static_cast<std::size_t>(row), n), FontKind::Bold,
                                          true)
                                   .draw();
                               wrapped(channelSummary(t, n));
                             });
              },
              [&] { wrapped(t.T("irc.no_manual_creation")); });
          ImGui::Unindent(6);
        },
        [&] {
          ImGui::Indent(8);
          const bool none = f->working.empty();
          f->right.draw(
              "right",
              [&] {
                if (!none) f->openRegistration.draw("register");
              },
              [&] {
                gui::scrollArea("column", 0, 0, [&] {
                  f->status.draw("##status");
                  wrapped(t.T("irc.local_only_hint"));
                  f->heading.draw("##heading");
                  // Without a network there is nothing to edit but the general options: the heading says how
                  // a network comes.
                  if (none) {
                    gui::Label(t.T("irc.desktop.advanced_global"), FontKind::Bold).draw();
                    drawGeneral();
                    // Leaves only this scroll area's callback; the enclosing layouts still finish
                    // their own drawing.
                    return;
                  }
                  f->credentials.draw("##credentials");
                  gui::form("network", {
                                           {t.T("irc.display_name"), [&] { f->name.draw("##name"); }},
                                           {t.T("irc.host"), [&] { f->host.draw("##host"); }},
                                           {t.T("irc.port"),
                                            [&] {
                                              f->port.draw("##port");
                                              gui::problemText(f->portError, "##porterr");
                                            }},
                                           {"TLS", [&] { f->tls.draw("##tls"); }},
                                           {t.T("irc.channels"),
                                            [&] {
                                              f->channels.draw("##channels");
                                              wrapped(t.T("irc.job_channels_hint"));
                                            }},
                                           {t.T("irc.nick"),
                                            [&] {
                                              f->nick.draw("##nick");
                                              gui::problemText(f->nickError, "##nickerr");
                                              f->generateNick.draw("gennick");
                                            }},
                                           {t.T("irc.username"), [&] { f->username.draw("##user"); }},
                                           {t.T("irc.realname"), [&] { f->realname.draw("##real"); }},
                                           {t.T("irc.desktop.network_email_label"),
                                            [&] {
                                              f->email.draw("##email");
                                              wrapped(t.T("irc.desktop.network_email_hint"));
                                            }},
                                       });
                  f->advanced.draw("advanced", [&](int section) {
                    if (section == 0) {
                      gui::form("auth",
                                {
                                    {"NickServ", [&] { f->nickServ.draw("##ns"); }},
                                    {t.T("irc.nickserv_command"), [&] { f->nickServCommand.draw("##cmd"); }},
                                    {t.T("irc.nickserv_password"),
                                     [&] {
                                       f->nickServPassword.draw("##nspw");
                                       gui::problemText(f->nickServPasswordError, "##nspwerr");
                                       f->deleteNickServ.draw("delns");
                                     }},
                                    {"SASL", [&] { f->sasl.draw("##sasl"); }},
                                    {t.T("irc.sasl_username"), [&] { f->saslUsername.draw("##sasluser"); }},
                                    {t.T("irc.sasl_password"),
                                     [&] {
                                       f->saslPassword.draw("##saslpw");
                                       f->deleteSASL.draw("delsasl");
                                     }},
                                });
                      return;
                    }
                    drawGeneral();
                  });
                });
              },
              nullptr);
          ImGui::Unindent(8);
        });
    f->lastDrawn = drawn.end();
  };
  // confirmSave returns false on every path, so confirming does not close the dialog by itself. It
  // stays open while the save runs, and the completion callback closes it on success.
  spec.beforeConfirm = [this, f, alive = alive_, &view] { return *alive && confirmSave(view, f); };
  spec.onClosed = [this, f, alive = alive_](bool) {
    if (!*alive) return;
    // Only the form this dialog was built with is released; a newer one would be left alone.
    // Clearing form_ is also what lets open() show the dialog again.
    if (form_ == f) {
      form_.reset();
      parent_ = nullptr;
    }
  };
  dialog_ = parent_->dialogs().custom(std::move(spec));
}

// Loads the selected network from the working copy into the widgets and overwrites whatever they
// held, so edits worth keeping must have gone through storeSelected first. A negative selection
// means there is no network: the fields are emptied and the heading says so.
void IRCSettingsDialog::showSelected(Form& f) {
  const Texts& t = *texts_;
  f.selected = clampNetworkSelection(f.selected, f.working.size());
  f.portError.clear();
  f.nickError.clear();
  f.nickServPasswordError.clear();
  // Stored passwords and the SASL user name are not copied into the entries, which start blank at
  // each switch. This also keeps a secret typed for one network from being stored into the next
  // one shown.
  f.nickServPassword.setText("");
  f.saslUsername.setText("");
  f.saslPassword.setText("");
  if (f.selected < 0) {
    for (gui::Entry* e :
         {&f.name, &f.host, &f.port, &f.nick, &f.username, &f.realname, &f.email, &f.nickServCommand})
      e->setText("");
    for (gui::Check* c : {&f.tls, &f.nickServ, &f.sasl}) c->setChecked(false);
    f.channels.setText("");
    f.credentials.setText("");
    f.heading.setText(t.T("irc.no_networks"));
    return;
  }
  const IRCNetwork& n = f.working[static_cast<std::size_t>(f.selected)];
  f.name.setText(n.Name);
  f.host.setText(n.Host);
  f.port.setText(portText(n.Port));
  f.tls.setChecked(n.TLS);
  f.channels.setText(n.Channels.empty() ? t.T("irc.job_channels_empty")
                                        : fmt::format("{}", fmt::join(n.Channels, ", ")));
  f.nick.setText(n.Nick);
  f.username.setText(n.Username);
  f.realname.setText(n.Realname);
  f.email.setText(n.RegistrationEmail);
  f.nickServ.setChecked(n.NickServ.Enabled);
  f.nickServCommand.setText(n.NickServ.Command);
  // A stored password that cannot be used is pointed out as soon as its network is shown, without
  // the user having typed anything.
  if (std::string key = savedNickServPasswordProblem(n); !key.empty()) f.nickServPasswordError = t.T(key);
  f.sasl.setChecked(n.SASL.Enabled);
  f.heading.setText(
      t.T("irc.selected_network", {{"Network", networkTitle(t, static_cast<std::size_t>(f.selected), n)},
                                   {"Channels", channelSummary(t, n)}}));
  refreshCredentials(f);
}

// Reads the working copy, not the widgets, so callers change the network first and refresh
// afterwards.
void IRCSettingsDialog::refreshCredentials(Form& f) {
  if (f.selected < 0) return;
  f.credentials.setText(networkCredentialLine(*texts_, f.working[static_cast<std::size_t>(f.selected)]));
}

// Copies the widgets into the selected network of the working copy; nothing reaches the stored
// settings here. It does not validate, so callers run checkForm first. Without a valid selection
// it does nothing.
void IRCSettingsDialog::storeSelected(Form& f) {
  if (f.selected < 0 || static_cast<std::size_t>(f.selected) >= f.working.size()) return;
  NetworkForm in{f.name.text,
                 f.host.text,
                 f.port.text,
                 f.tls.checked,
                 f.nick.text,
                 f.username.text,
                 f.realname.text,
                 f.email.text,
                 f.nickServ.checked,
                 f.nickServCommand.text,
                 f.nickServPassword.text,
                 f.sasl.checked,
                 f.saslUsername.text,
                 f.saslPassword.text};
  // When the store reports true, the box has to be cleared as well, or the next store would read
  // the old tick and pass it in again.
  if (storeNetworkForm(f.working[static_cast<std::size_t>(f.selected)], in)) f.nickServ.setChecked(false);
}

// Switches the dialog to another network, keeping the edits of the one being left. Rows outside
// the list are ignored: with three networks, -1 and 3 do nothing. Choosing the row already
// selected skips the check and the store and reloads its fields from the working copy.
void IRCSettingsDialog::selectNetwork(int row) {
  if (!form_) return;
  Form& f = *form_;
  if (row < 0 || static_cast<std::size_t>(row) >= f.working.size()) return;
  if (row != f.selected) {
    // A field that cannot be stored keeps its network shown, with the reason under it.
    if (!checkForm(f, false)) {
      f.list.select(f.selected);
      return;
    }
    // The store must come before the index changes, since it writes to f.selected: the other way
    // round, the fields of the old network would overwrite the new one.
    storeSelected(f);
    f.selected = row;
  }
  f.list.select(row);
  showSelected(f);
}

// Puts a new random nick in the field and drops the NickServ identity, which belonged to the nick
// being replaced. The identity goes from the working copy at once, while the nick itself gets
// there with the next storeSelected.
void IRCSettingsDialog::generateNetworkNick() {
  if (!form_) return;
  Form& f = *form_;
  // Read before the field is overwritten, because the user name check below needs the previous
  // nick.
  const std::string old = trim(f.nick.text);
  const std::string nick = irc::GenerateDefaultNick();
  if (f.selected >= 0) {
    dropNickServIdentity(f.working[static_cast<std::size_t>(f.selected)]);
    f.nickServPassword.setText("");
    f.nickServPasswordError.clear();
    f.nickServ.setChecked(false);
  }
  f.nick.setText(nick);
  // The user name follows the nick only where it was blank or the same. With the old nick "moss",
  // a user name "moss" is replaced too, while "anna" stays.
  if (const std::string user = trim(f.username.text); user.empty() || user == old) f.username.setText(nick);
}

// Removes the identity from the working copy only, so the stored settings change with the next
// save. The entry and the box are reset as well, since storeSelected would otherwise carry a typed
// password or the old tick back into the network.
void IRCSettingsDialog::deleteNickServPassword() {
  if (!form_ || form_->selected < 0) return;
  Form& f = *form_;
  dropNickServIdentity(f.working[static_cast<std::size_t>(f.selected)]);
  f.nickServPassword.setText("");
  f.nickServPasswordError.clear();
  f.nickServ.setChecked(false);
  refreshCredentials(f);
}

void IRCSettingsDialog::deleteSASLCredentials() {
  if (!form_ || form_->selected < 0) return;
  Form& f = *form_;
  auto& sasl = f.working[static_cast<std::size_t>(f.selected)].SASL;
  sasl.Username.clear();
  sasl.Password.clear();
  // The kept password is held apart from the current one and has to be cleared too, or part of the
  // login would survive the deletion.
  sasl.KeptPassword.clear();
  sasl.Enabled = false;
  f.sasl.setChecked(false);
  f.saslUsername.setText("");
  f.saslPassword.setText("");
  refreshCredentials(f);
}

// Does nothing once onClosed has cleared parent_, so a late call cannot reach a dialog that is
// gone.
void IRCSettingsDialog::save() {
  if (parent_) parent_->dialogs().close(dialog_, true);
}

void IRCSettingsDialog::close() {
  if (parent_) parent_->dialogs().close(dialog_, false);
}

// Checks the shown fields, puts each reason under its field and returns whether all may be stored;
// no value is stored here. With general false only the selected network is checked, which is
// enough for switching networks. With general true the default nick and the port range are checked
// too. When no network is selected, the first part is skipped and only the general fields can be
// refused.
bool IRCSettingsDialog::checkForm(Form& f, bool general) {
  const Texts& t = *texts_;
  auto reason = [&t](const std::string& key) { return key.empty() ? std::string() : t.T(key); };
  f.portError.clear();
  f.nickError.clear();
  bool passwordRefused = false;
  if (f.selected >= 0 && static_cast<std::size_t>(f.selected) < f.working.size()) {
    // A network learned from a job may have no nick of its own (it uses the default nick); one the user
    // empties is refused.
    const bool hadNick = !trimSpace(f.working[static_cast<std::size_t>(f.selected)].Nick).empty();
    f.portError = reason(portProblem(f.port.text));
    f.nickError = reason(nickProblem(f.nick.text, !hadNick));
    // A password typed is refused here, where it was entered. With the entry blank, a stored password that
    // cannot be sent is only pointed out: it may be kept, deleted or replaced.
    if (std::string typed = nickServPasswordProblem(f.nickServPassword.text); !typed.empty()) {
      f.nickServPasswordError = reason(typed);
      passwordRefused = true;
      // The password field sits in section 0, which may be folded, so it is opened to show the
      // reason. The size is tested first because open can still be empty.
      if (!f.advanced.open.empty()) f.advanced.open[0] = true;
    } else if (trimSpace(f.nickServPassword.text).empty()) {
      f.nickServPasswordError =
          reason(savedNickServPasswordProblem(f.working[static_cast<std::size_t>(f.selected)]));
    } else {
      f.nickServPasswordError.clear();
    }
  }
  // The password's error text is left out on purpose of the test: it may describe a stored
  // password, which is only a notice. passwordRefused is set for a typed one alone.
  bool fine = f.portError.empty() && f.nickError.empty() && !passwordRefused;
  if (general) {
    f.defaultNickError = reason(nickProblem(f.defaultNick.text, false));
    std::string dcc = portProblem(f.dccMin.text);
    // Both ports share one error line, so the second is looked at only when the first is fine;
    // with both wrong, the reason for the lower port is shown.
    if (dcc.empty()) dcc = portProblem(f.dccMax.text);
    f.dccError = reason(dcc);
    fine = fine && f.defaultNickError.empty() && f.dccError.empty();
    // The general section may be folded away: open it where its field is refused.
    if ((!f.defaultNickError.empty() || !f.dccError.empty()) && f.advanced.open.size() > 1)
      f.advanced.open[1] = true;
  }
  if (!fine) f.status.setText(t.T("irc.desktop.fix_fields"));
  // The error texts are plain strings assigned without a setter, so nothing else tells the loop
  // that they need a redraw.
  gui::markChanged();
  return fine;
}

// Validates, gathers the edits and starts the save. The false it returns means "do not close yet",
// not that the save failed. The saving flag makes a second confirmation do nothing until the
// running save has reported back.
bool IRCSettingsDialog::confirmSave(MainView& view, const std::shared_ptr<Form>& f) {
  const Texts& t = view.texts();
  if (f->saving) return false;
  if (!checkForm(*f, true)) {
    view.setActionText(t.T("notice.irc_settings_not_saved"));
    return false;
  }
  storeSelected(*f);
  struct Edits {
    std::vector<IRCNetwork> opened, edited;
    std::optional<std::string> defaultNick;
    std::optional<bool> reverseDCC;
    std::optional<int> dccMin, dccMax;
  };
  // Only what the user changed in the general form is written, like the networks' fields.
  Edits e{f->opened, f->working, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Both sides are trimmed, so added spaces are no change: opened as "5000", the text " 5000 "
  // leaves the optional empty and the stored port untouched, while "5001" is parsed and written.
  if (trim(f->defaultNick.text) != f->openedDefaultNick) e.defaultNick = trim(f->defaultNick.text);
  if (f->reverseDCC.checked != f->openedReverseDCC) e.reverseDCC = f->reverseDCC.checked;
  if (trim(f->dccMin.text) != f->openedDccMin) e.dccMin = parsePort(f->dccMin.text);
  if (trim(f->dccMax.text) != f->openedDccMax) e.dccMax = parsePort(f->dccMax.text);
  f->saving = true;
  f->status.setText(t.T("irc.desktop.saving"));
  ShellService* service = &service_;
  // The work gets its own copies of the edits and a plain service pointer, and uses neither the
  // form nor the widgets, which the user can go on changing meanwhile. The service must outlive
  // the operation.
  saves_.start<Status>(
      [service, e = std::move(e)](const Context&) {
        return service->EditLocalSettings(
            [&e](config::LocalSettings& s) {
              config::IRCConfig& irc = s.IRC;
              if (e.defaultNick) irc.DefaultNick = *e.defaultNick;
              if (e.reverseDCC) irc.ReverseDCCEnabled = *e.reverseDCC;
              if (e.dccMin) irc.ReverseDCCPortMin = *e.dccMin;
              if (e.dccMax) irc.ReverseDCCPortMax = *e.dccMax;
              // The merge starts from the networks in the settings being edited, not from those
              // read when the dialog opened, so the baseline is passed along with the edited list.
              irc.Networks = mergeNetworkEdits(irc.Networks, e.opened, e.edited);
              // Every save switches automatic registration off and clears the general registration
              // email; the address of each network is a field of its own.
              irc.AutoRegister = false;
              irc.RegistrationEmail.clear();
              return ok();
            },
            false);
      },
      [this, alive = alive_, f, &view](Status st) {
        if (!*alive) return;
        f->saving = false;
        if (!st) {
          const std::string why = view.texts().UserError(st.error().text());
          f->status.setText(why);  // the dialog stays open with the edits, when it still is
          view.setActionText(why);
          return;
        }
        // The user may have closed this dialog and opened another during the save; the comparison
        // keeps the new one from being closed.
        if (form_ == f) close();
        view.setActionText(view.texts().T("notice.irc_settings_saved"));
        view.refresh();
      });
  return false;
}

// Saves the networks and then opens the NickServ dialog for the selected one, so that dialog
// starts from stored settings. The general options are not written on this path.
void IRCSettingsDialog::openRegistration() {
  if (!form_ || !parent_) return;
  std::shared_ptr<Form> f = form_;
  const Texts& t = *texts_;
  if (f->saving || !checkForm(*f, false)) return;
  storeSelected(*f);
  if (f->selected < 0) {
    parent_->dialogs().information(t.T("irc.title"), t.T("irc.no_networks"));
    return;
  }
  const IRCNetwork chosen = f->working[static_cast<std::size_t>(f->selected)];
  // Stricter than checkForm: a network without a nick of its own passes there, as it can use the
  // default nick, but is stopped here. The values tested are the typed ones, since storeSelected
  // has just run.
  if (trimSpace(chosen.Host).empty() || trimSpace(chosen.Nick).empty() || !chosen.TLS) {
    parent_->dialogs().information(t.T("irc.title"), t.T("irc.desktop.save_tls_nick"));
    return;
  }
  // Keeps a second click from starting the same save again; the completion callback enables the
  // button on success and on failure.
  f->openRegistration.setEnabled(false);
  ShellService* service = &service_;
  saves_.start<Status>(
      [service, opened = f->opened, edited = f->working](const Context&) {
        return service->EditLocalSettings(
            [&](config::LocalSettings& s) {
              s.IRC.Networks = mergeNetworkEdits(s.IRC.Networks, opened, edited);
              s.IRC.AutoRegister = false;
              return ok();
            },
            false);
      },
      [this, alive = alive_, f, host = trim(chosen.Host), nick = trim(chosen.Nick)](Status st) {
        if (!*alive) return;
        f->openRegistration.setEnabled(true);
        MainView* view = view_;
        if (!st) {
          if (view) view->window().dialogs().error(st.error());
          return;
        }
        // The settings dialog is closed before the NickServ dialog opens. If the user had already
        // closed it during the save, the NickServ dialog still opens, with the host and nick
        // captured at the click.
        if (form_ == f) close();
        if (view && openNickServ_) openNickServ_(*view, host, nick);
      });
}

}  // namespace qm::desktop
