#include "desktop/irc_settings_dialog.h"

#include <imgui.h>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/main_view.h"
#include "desktop/nickserv_dialog.h"
#include "irc/nick.h"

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

std::string portText(int port) {
  return port >= 1 ? std::to_string(port) : std::string();
}

void wrapped(const std::string& text) {
  gui::Label(text, FontKind::Regular, true).draw();
}

}  // namespace

IRCSettingsDialog::IRCSettingsDialog(gui::App& app, ShellService& service, OpenNickServ openNickServ)
    : service_(service), openNickServ_(std::move(openNickServ)), saves_(app.poster(), 0) {}

IRCSettingsDialog::~IRCSettingsDialog() {
  *alive_ = false;
}

void IRCSettingsDialog::open(MainView& view) {
  const Texts& t = view.texts();
  texts_ = &t;
  view_ = &view;
  const config::IRCConfig irc = service_.IRCConfig().WithDefaults();
  auto f = std::make_shared<Form>();
  f->opened = irc.Networks;
  f->working = irc.Networks;
  f->selected = clampNetworkSelection(-1, f->working.size());
  f->split.offset = 0.28f;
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
  spec.content = [this, f, &t, alive = alive_] {
    if (!*alive) return;
    DrawnTexts drawn;
    drawn.begin(record_);
    f->split.draw(
        "irc",
        [&] {
          ImGui::Indent(6);
          f->left.draw(
              "left", [&] { gui::Label(t.T("irc.existing_networks"), FontKind::Bold).draw(); },
              [&] {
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
          f->right.draw(
              "right", [&] { f->openRegistration.draw("register"); },
              [&] {
                gui::scrollArea("column", 0, 0, [&] {
                  wrapped(t.T("irc.local_only_hint"));
                  f->heading.draw("##heading");
                  f->credentials.draw("##credentials");
                  gui::form("network", {
                                           {t.T("irc.display_name"), [&] { f->name.draw("##name"); }},
                                           {t.T("irc.host"), [&] { f->host.draw("##host"); }},
                                           {t.T("irc.port"), [&] { f->port.draw("##port"); }},
                                           {"TLS", [&] { f->tls.draw("##tls"); }},
                                           {t.T("irc.channels"),
                                            [&] {
                                              f->channels.draw("##channels");
                                              wrapped(t.T("irc.job_channels_hint"));
                                            }},
                                           {t.T("irc.nick"),
                                            [&] {
                                              f->nick.draw("##nick");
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
                    gui::form(
                        "global",
                        {
                            {t.T("irc.default_nick"),
                             [&] {
                               const float button = f->generateDefault.width();
                               f->defaultNick.draw("##defnick", ImGui::GetContentRegionAvail().x - button -
                                                                    ImGui::GetStyle().ItemSpacing.x);
                               ImGui::SameLine();
                               f->generateDefault.draw("gendefault");
                             }},
                            {"Reverse DCC",
                             [&] {
                               f->reverseDCC.draw("##rdcc");
                               gui::Label(t.T("irc.dcc_port_range")).draw();
                               gui::grid2("ports", 2, [&](int cell) {
                                 (cell == 0 ? f->dccMin : f->dccMax).draw(cell == 0 ? "##min" : "##max");
                               });
                               wrapped(t.T("irc.reverse_dcc_hint"));
                               wrapped(t.T("irc.local_storage_hint"));
                             }},
                        });
                  });
                });
              },
              nullptr);
          ImGui::Unindent(8);
        });
    f->lastDrawn = drawn.end();
  };
  spec.onClosed = [this, f, alive = alive_, &view](bool confirmed) {
    if (!*alive) return;
    if (form_ == f) {
      form_.reset();
      parent_ = nullptr;
    }
    if (confirmed) startSave(view, f);
  };
  dialog_ = parent_->dialogs().custom(std::move(spec));
}

void IRCSettingsDialog::showSelected(Form& f) {
  const Texts& t = *texts_;
  f.selected = clampNetworkSelection(f.selected, f.working.size());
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
  f.sasl.setChecked(n.SASL.Enabled);
  f.heading.setText(
      t.T("irc.selected_network", {{"Network", networkTitle(t, static_cast<std::size_t>(f.selected), n)},
                                   {"Channels", channelSummary(t, n)}}));
  refreshCredentials(f);
}

void IRCSettingsDialog::refreshCredentials(Form& f) {
  if (f.selected < 0) return;
  f.credentials.setText(networkCredentialLine(*texts_, f.working[static_cast<std::size_t>(f.selected)]));
}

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
  if (storeNetworkForm(f.working[static_cast<std::size_t>(f.selected)], in)) f.nickServ.setChecked(false);
}

void IRCSettingsDialog::selectNetwork(int row) {
  if (!form_) return;
  Form& f = *form_;
  if (row < 0 || static_cast<std::size_t>(row) >= f.working.size()) return;
  if (row != f.selected) {
    storeSelected(f);
    f.selected = row;
  }
  f.list.select(row);
  showSelected(f);
}

void IRCSettingsDialog::generateNetworkNick() {
  if (!form_) return;
  Form& f = *form_;
  const std::string old = trim(f.nick.text);
  const std::string nick = irc::GenerateDefaultNick();
  if (f.selected >= 0) {
    dropNickServIdentity(f.working[static_cast<std::size_t>(f.selected)]);
    f.nickServPassword.setText("");
    f.nickServ.setChecked(false);
  }
  f.nick.setText(nick);
  if (const std::string user = trim(f.username.text); user.empty() || user == old) f.username.setText(nick);
}

void IRCSettingsDialog::deleteNickServPassword() {
  if (!form_ || form_->selected < 0) return;
  Form& f = *form_;
  dropNickServIdentity(f.working[static_cast<std::size_t>(f.selected)]);
  f.nickServPassword.setText("");
  f.nickServ.setChecked(false);
  refreshCredentials(f);
}

void IRCSettingsDialog::deleteSASLCredentials() {
  if (!form_ || form_->selected < 0) return;
  Form& f = *form_;
  auto& sasl = f.working[static_cast<std::size_t>(f.selected)].SASL;
  sasl.Username.clear();
  sasl.Password.clear();
  sasl.KeptPassword.clear();
  sasl.Enabled = false;
  f.sasl.setChecked(false);
  f.saslUsername.setText("");
  f.saslPassword.setText("");
  refreshCredentials(f);
}

void IRCSettingsDialog::save() {
  if (parent_) parent_->dialogs().close(dialog_, true);
}

void IRCSettingsDialog::close() {
  if (parent_) parent_->dialogs().close(dialog_, false);
}

void IRCSettingsDialog::startSave(MainView& view, std::shared_ptr<Form> f) {
  storeSelected(*f);
  struct Edits {
    std::vector<IRCNetwork> opened, edited;
    std::string defaultNick;
    bool reverseDCC;
    std::optional<int> dccMin, dccMax;
  };
  Edits e{f->opened,
          f->working,
          trim(f->defaultNick.text),
          f->reverseDCC.checked,
          parsePort(f->dccMin.text),
          parsePort(f->dccMax.text)};
  ShellService* service = &service_;
  saves_.start<Status>(
      [service, e = std::move(e)](const Context&) {
        config::IRCConfig irc = service->IRCConfig();
        irc.DefaultNick = e.defaultNick;
        irc.ReverseDCCEnabled = e.reverseDCC;
        if (e.dccMin) irc.ReverseDCCPortMin = *e.dccMin;
        if (e.dccMax) irc.ReverseDCCPortMax = *e.dccMax;
        irc.Networks = mergeNetworkEdits(irc.Networks, e.opened, e.edited);
        irc.AutoRegister = false;
        irc.RegistrationEmail.clear();
        return service->UpdateLocalSettings(service->DownloadDir(), irc, false, "");
      },
      [alive = alive_, &view](Status st) {
        if (!*alive) return;
        if (!st) {
          view.setActionText(view.texts().UserError(st.error().text()));
          return;
        }
        view.setActionText(view.texts().T("notice.irc_settings_saved"));
        view.refresh();
      });
}

void IRCSettingsDialog::openRegistration() {
  if (!form_ || !parent_) return;
  std::shared_ptr<Form> f = form_;
  const Texts& t = *texts_;
  storeSelected(*f);
  if (f->selected < 0) {
    parent_->dialogs().information(t.T("irc.title"), t.T("irc.no_networks"));
    return;
  }
  const IRCNetwork chosen = f->working[static_cast<std::size_t>(f->selected)];
  if (trimSpace(chosen.Host).empty() || trimSpace(chosen.Nick).empty() || !chosen.TLS) {
    parent_->dialogs().information(t.T("irc.title"), t.T("irc.desktop.save_tls_nick"));
    return;
  }
  f->openRegistration.setEnabled(false);
  ShellService* service = &service_;
  saves_.start<Status>(
      [service, opened = f->opened, edited = f->working](const Context&) {
        config::IRCConfig irc = service->IRCConfig();
        irc.Networks = mergeNetworkEdits(irc.Networks, opened, edited);
        irc.AutoRegister = false;
        return service->UpdateLocalSettings(service->DownloadDir(), irc, false, irc.RegistrationEmail);
      },
      [this, alive = alive_, f, host = trim(chosen.Host), nick = trim(chosen.Nick)](Status st) {
        if (!*alive) return;
        f->openRegistration.setEnabled(true);
        MainView* view = view_;
        if (!st) {
          if (view) view->window().dialogs().error(st.error());
          return;
        }
        if (form_ == f) close();
        if (view && openNickServ_) openNickServ_(*view, host, nick);
      });
}

}  // namespace qm::desktop
