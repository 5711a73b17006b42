/*
 * Fills a Form from a snapshot of the service, lets the content closure draw it each frame, and
 * turns Save into a background edit of the stored settings. Save never closes the dialog directly:
 * confirmSave() starts the task and refuses the close, and the task's answer later closes the
 * dialog or puts the reason into the Form. The Form carries its own window and dialog id, so an
 * answer reaches the dialog that asked even if another has been opened since.
 */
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

// Closures share the flag and return early once it is false, before they use any member.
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
  // Has to be read before openIRC is moved into the tap closure below; afterwards the function
  // could be empty and the button disabled.
  form->openIRC.enabled = static_cast<bool>(openIRC);

  gui::Window* parent = &view.window();
  // The tap closure lives in a button of the Form itself; a weak pointer avoids a cycle that would
  // keep the Form alive forever.
  std::weak_ptr<Form> weak = form;
  form->chooseFolder.onTap = [this, parent, weak] {
    auto f = weak.lock();
    if (!f) return;
    // The picker starts from the trimmed entry text, which may be unsaved. Its answer can come
    // after the dialog has closed, or empty when nothing was chosen; the entry then stays as it
    // is.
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
               gui::problemText(form->folderError, "##foldererr");
               if (form->saving) gui::Label(t.T("settings.saving")).draw("##saving");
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
  // The flag is tested first, so a confirm after destruction neither calls the member nor closes
  // the dialog.
  spec.beforeConfirm = [this, alive = alive_, form, &view] { return *alive && confirmSave(view, form); };
  spec.onClosed = [this, alive = alive_, form](bool) {
    if (!*alive) return;
    // Only the current Form is forgotten; an older dialog that closes late leaves its successor's
    // state in place.
    if (form_ == form) {
      form_.reset();
      parent_ = nullptr;
    }
  };
  form_ = form;
  parent_ = parent;
  dialog_ = parent->dialogs().custom(std::move(spec));
  // The id exists only once custom() has returned, so the Form learns it last. A save's answer
  // uses these two fields, not parent_ and dialog_, which belong to the latest opening.
  form->parent = parent;
  form->dialog = dialog_;
}

void SettingsDialog::save() {
  if (parent_) parent_->dialogs().close(dialog_, true);
}

void SettingsDialog::cancel() {
  if (parent_) parent_->dialogs().close(dialog_, false);
}

bool SettingsDialog::confirmSave(MainView& view, const std::shared_ptr<Form>& form) {
  // A second press while a save is pending is ignored, and the dialog stays open.
  if (form->saving) return false;
  form->saving = true;
  form->folderError.clear();
  gui::markChanged();
  ShellService* service = &service_;
  // The folder is copied as it reads now; edits made while the save runs are not part of it.
  saves_.start<Status>(
      [service, folder = form->folder.text](const Context&) {
        // Only the folder is this dialog's: the IRC settings stay as stored at the moment of the save, also
        // what the IRC dialog or a job stored while this one was open. The folder is checked even unchanged.
        return service->EditLocalSettings(
            [&folder](config::LocalSettings& s) {
              s.DownloadDir = folder;
              return ok();
            },
            true);
      },
      [this, alive = alive_, form, &view](Status st) {
        // The captured Form is still valid if the dialog was cancelled meanwhile, so both outcomes
        // can write to it and still give their notice on the status line.
        if (!*alive) return;
        form->saving = false;
        gui::markChanged();
        if (!st) {
          const std::string why = view.texts().UserError(st.error().text());
          form->folderError = why;  // the dialog stays open with the folder, when it still is
          view.setActionText(view.texts().T("notice.settings_not_saved", {{"Reason", why}}));
          return;
        }
        // Closed as dismissed: the save is done, and onClosed only forgets the form.
        form->parent->dialogs().close(form->dialog, false);
        view.setActionText(view.texts().T("notice.settings_saved"));
        // Shows the effects of the save at once instead of at the next periodic refresh.
        view.refresh();
      });
  // Refuses the close in every case; a successful answer closes the dialog itself.
  return false;
}

}  // namespace qm::desktop
