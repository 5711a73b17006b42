#include "desktop/settings_dialog.h"

#include <imgui.h>

#include "base/text.h"
#include "desktop/activity_rules.h"
#include "desktop/folder_picker.h"
#include "desktop/format.h"
#include "desktop/main_view.h"
#include "desktop/web_address.h"

namespace qm::desktop {

using gui::FontKind;

SettingsDialog::SettingsDialog(gui::App& app, ShellService& service)
    : service_(service), saves_(app.poster(), 0), listings_(app.poster(), 1) {}

SettingsDialog::~SettingsDialog() {
  *alive_ = false;
}

void SettingsDialog::open(MainView& view, std::function<void()> openIRC) {
  const Texts& t = view.texts();
  const observe::Snapshot s = service_.Snapshot();
  auto form = std::make_shared<Form>();
  form->clientName = orDash(s.ClientName);
  form->server = std::string(kPublicWebAddress);
  form->status = settingsPairingStatus(t, s);
  form->folder.text = trim(service_.DownloadDir());
  form->folder.placeholder = t.T("settings.download_folder_placeholder");
  form->chooseFolder = gui::Button(t.T("action.choose_folder"), gui::Icon::FolderOpen);
  form->openIRC = gui::Button(t.T("action.open_irc_settings"), gui::Icon::Settings);
  form->openIRC.enabled = static_cast<bool>(openIRC);

  gui::Window* parent = &view.window();
  std::weak_ptr<Form> weak = form;
  form->chooseFolder.onTap = [this, parent, weak] {
    auto f = weak.lock();
    if (!f) return;
    pickFolder(parent->dialogs(), listings_, trim(f->folder.text), [weak](std::optional<std::string> chosen) {
      if (auto f = weak.lock(); f && chosen) f->folder.setText(*chosen);
    });
  };
  form->openIRC.onTap = [openIRC = std::move(openIRC)] {
    if (openIRC) openIRC();
  };

  gui::Dialogs::Custom spec;
  spec.title = t.T("settings.title");
  spec.confirmText = t.T("action.save");
  spec.dismissText = t.T("action.cancel");
  spec.width = 680;
  spec.height = 520;
  spec.content = [form, &t] {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::Indent(8);
    gui::form(
        "settings",
        {
            {t.T("settings.client_name"),
             [form] { gui::Label(form->clientName, FontKind::Regular, true).draw(); }},
            {t.T("settings.server"), [form] { gui::Label(form->server).draw(); }},
            {t.T("settings.status"), [form] { gui::Label(form->status, FontKind::Regular, true).draw(); }},
            {t.T("settings.download_folder"),
             [form, &t] {
               form->folder.draw("##folder");
               form->chooseFolder.draw("choose");
               gui::Label(t.T("settings.local_changes_hint"), FontKind::Regular, true).draw();
             }},
            {"IRC",
             [form, &t] {
               form->openIRC.draw("irc");
               gui::Label(t.T("settings.irc_hint"), FontKind::Regular, true).draw();
             }},
        });
    ImGui::Unindent(8);
  };
  spec.onClosed = [this, alive = alive_, form, &view](bool confirmed) {
    if (!*alive) return;
    if (form_ == form) {
      form_.reset();
      parent_ = nullptr;
    }
    if (confirmed) startSave(view, form->folder.text);
  };
  form_ = form;
  parent_ = parent;
  dialog_ = parent->dialogs().custom(std::move(spec));
}

void SettingsDialog::save() {
  if (parent_) parent_->dialogs().close(dialog_, true);
}

void SettingsDialog::cancel() {
  if (parent_) parent_->dialogs().close(dialog_, false);
}

void SettingsDialog::startSave(MainView& view, std::string folder) {
  ShellService* service = &service_;
  saves_.start<Status>(
      [service, folder = std::move(folder)](const Context&) {
        // A fresh copy of the stored IRC settings, taken now: what the IRC dialog saved meanwhile stays.
        const config::IRCConfig irc = service->IRCConfig();
        return service->UpdateLocalSettings(folder, irc, irc.AutoRegister, irc.RegistrationEmail);
      },
      [alive = alive_, &view](Status st) {
        if (!*alive) return;
        if (!st) {
          view.setActionText(view.texts().UserError(st.error().text()));
          return;
        }
        view.setActionText(view.texts().T("notice.settings_saved"));
        view.refresh();
      });
}

}  // namespace qm::desktop
