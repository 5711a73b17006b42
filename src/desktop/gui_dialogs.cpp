/*
 * Keeps a stack of modal dialogs and draws it as nested ImGui popups. The ready-made dialogs fill
 * in a Custom spec, which custom() pushes; draw() then walks the stack from the bottom in each
 * frame. Closing takes two steps: close() marks the entry and records the answer, and
 * finishClosed() takes it off the stack and reports the answer through onClosed. A button can
 * therefore close its dialog while that dialog is still being drawn.
 */
#include "desktop/gui_dialogs.h"

#include <imgui.h>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "desktop/gui_style.h"
#include "desktop/gui_widgets.h"

namespace qm::desktop::gui {

DialogTexts DialogTexts::forLanguage(const std::string& language) {
  DialogTexts t;
  // The match is exact, so "de-AT" or an empty language keeps the default texts.
  if (language == "de") {
    t.yes = "Ja";
    t.no = "Nein";
    t.ok = "OK";
    t.cancel = "Abbrechen";
    t.open = "Öffnen";
    t.up = "Nach oben";
    t.error = "Fehler";
    t.information = "Information";
    t.chooseFolder = "Ordner wählen";
  }
  return t;
}

// One set for all Dialogs objects. The ready-made dialogs read it while they are built, but the
// picker's up button reads it in each frame.
DialogTexts& Dialogs::texts() {
  static DialogTexts t;
  return t;
}

Dialogs::Id Dialogs::custom(Custom spec) {
  auto open = std::make_unique<Open>();
  open->id = nextId_++;
  open->spec = std::move(spec);
  // Read before the move below, which leaves open null.
  Id id = open->id;
  stack_.push_back(std::move(open));
  markChanged();
  return id;
}

namespace {

// A dialog body of one wrapped paragraph.
std::function<void()> wrappedMessage(std::string message) {
  return [message = std::move(message)] {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420);
    // Printed as it is, so a percent sign in the message is not taken for a format.
    ImGui::TextUnformatted(message.c_str());
    ImGui::PopTextWrapPos();
  };
}

}  // namespace

void Dialogs::confirm(std::string title, std::string message, std::function<void(bool)> done) {
  Custom c;
  c.title = std::move(title);
  c.content = wrappedMessage(std::move(message));
  c.confirmText = texts().yes;
  c.dismissText = texts().no;
  c.onClosed = std::move(done);
  custom(std::move(c));
}

void Dialogs::information(std::string title, std::string message) {
  Custom c;
  c.title = std::move(title);
  c.content = wrappedMessage(std::move(message));
  c.dismissText = texts().ok;
  custom(std::move(c));
}

void Dialogs::error(const Error& err) {
  information(texts().error, err.text());
}

void Dialogs::folderPicker(std::string startFolder, std::function<void(std::optional<std::string>)> done) {
  namespace fs = std::filesystem;
  struct Picker {
    fs::path current;
    std::vector<std::string> children;
    int selected = -1;
    std::string problem;
    // Lists into a local vector and replaces the state only after the whole listing has succeeded.
    // On failure the previous folder, children and selection stay, and problem holds the reason to
    // show.
    void load(fs::path p) {
      std::error_code ec;
      fs::path canonical = fs::weakly_canonical(p, ec);
      if (ec) canonical = p;
      std::vector<std::string> names;
      // The error_code forms do not throw for file system errors; a failure halfway ends the loop
      // and is reported like one at the start.
      for (fs::directory_iterator it(canonical, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        // A separate code, so that one entry whose type cannot be read is skipped without ending
        // the listing.
        std::error_code dirEc;
        if (it->is_directory(dirEc) && !it->path().filename().string().starts_with(".")) {
          names.push_back(it->path().filename().string());
        }
      }
      if (ec) {
        problem = ec.message();
        return;
      }
      std::sort(names.begin(), names.end());
      current = canonical;
      children = std::move(names);
      selected = -1;
      problem.clear();
      markChanged();
    }
  };
  auto picker = std::make_shared<Picker>();
  std::error_code ec;
  fs::path start = startFolder.empty() ? fs::path() : fs::path(startFolder);
  // A blank start, a missing path or a plain file falls back to HOME, and to the working directory
  // when HOME is unset or empty.
  if (start.empty() || !fs::is_directory(start, ec)) {
    const char* home = std::getenv("HOME");
    start = home && *home ? fs::path(home) : fs::current_path(ec);
  }
  picker->load(start);

  Custom c;
  c.title = texts().chooseFolder;
  c.width = 560;
  c.height = 420;
  c.confirmText = texts().open;
  c.dismissText = texts().cancel;
  c.content = [picker] {
    Button up(texts().up);
    up.importance = Importance::Normal;
    // The parent of the root is the root itself, so there the button just lists it again.
    if (up.draw("up") && picker->current.has_parent_path()) picker->load(picker->current.parent_path());
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    std::string shown = picker->current.string();
    ImGui::TextUnformatted(shown.c_str());
    if (!picker->problem.empty())
      ImGui::TextColored(ImVec4(0.7f, 0.1f, 0.1f, 1), "%s", picker->problem.c_str());
    const float buttons = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y * 2;
    ImGui::BeginChild("folders", ImVec2(0, std::max(80.0f, ImGui::GetContentRegionAvail().y - buttons)),
                      true);
    for (int i = 0; i < static_cast<int>(picker->children.size()); ++i) {
      ImGui::PushID(i);
      if (ImGui::Selectable(picker->children[i].c_str(), picker->selected == i,
                            ImGuiSelectableFlags_AllowDoubleClick)) {
        picker->selected = i;
        markChanged();
        if (ImGui::IsMouseDoubleClicked(0)) {
          // Built before load() replaces children. The loop must then stop, since its index
          // belongs to the old list, and the break skips the PopID() at the end of the loop, hence
          // the one here.
          fs::path next = picker->current / picker->children[i];
          ImGui::PopID();
          picker->load(next);
          break;
        }
      }
      ImGui::PopID();
    }
    ImGui::EndChild();
  };
  c.onClosed = [picker, done = std::move(done)](bool confirmed) {
    if (!done) return;
    if (!confirmed) return done(std::nullopt);
    // Without a selection the folder being shown is the answer; with docs selected in /srv it is
    // /srv/docs.
    fs::path chosen = picker->current;
    if (picker->selected >= 0 && picker->selected < static_cast<int>(picker->children.size())) {
      chosen /= picker->children[picker->selected];
    }
    done(chosen.string());
  };
  custom(std::move(c));
}

// Ignores an unknown id and a dialog already closing, so the first answer stands. beforeConfirm
// can refuse a confirmation, which leaves the dialog open; a dismissal does not ask it.
void Dialogs::close(Id id, bool confirmed) {
  auto it = std::find_if(stack_.begin(), stack_.end(), [id](const auto& d) { return d->id == id; });
  if (it == stack_.end() || (*it)->closing) return;
  Open* d = it->get();  // stays valid when the check below opens dialogs (the stack holds pointers)
  if (confirmed && d->spec.beforeConfirm && !d->spec.beforeConfirm()) return;
  d->closing = true;
  d->confirmed = confirmed;
  markChanged();
}

// Dismisses without asking beforeConfirm and runs the callbacks before returning. A dialog already
// closing keeps the answer it has.
void Dialogs::closeAll() {
  for (auto& d : stack_) {
    if (!d->closing) {
      d->closing = true;
      d->confirmed = false;
    }
  }
  finishClosed();
}

void Dialogs::draw() {
  if (!stack_.empty()) drawFrom(0);
  finishClosed();
}

// Draws one dialog and, before ending its popup, the one above it, because ImGui stacks modal
// popups by nesting.
void Dialogs::drawFrom(std::size_t index) {
  Open& d = *stack_[index];
  // ImGui hides what follows ##, so "Error##dialog7" reads "Error", while the id keeps dialogs
  // with equal titles apart.
  const std::string name = d.spec.title + "##dialog" + std::to_string(d.id);
  if (!d.closing && !ImGui::IsPopupOpen(name.c_str())) ImGui::OpenPopup(name.c_str());
  // Asked on the first frame only, with the same margin of 16 that the size limit below subtracts:
  // a 560 by 420 dialog asks for 576 by 436.
  if (d.framesDrawn == 0 && d.spec.width > 0 && d.spec.height > 0 && ensureRoom_) {
    ensureRoom_(d.spec.width + 16, d.spec.height + 16);
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const ImVec2 center(display.x * 0.5f, display.y * 0.5f);
  ImGui::SetNextWindowPos(center, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (d.spec.width > 0 && d.spec.height > 0) {
    ImGui::SetNextWindowSize(
        ImVec2(std::min<float>(d.spec.width, display.x - 16), std::min<float>(d.spec.height, display.y - 16)),
        ImGuiCond_Always);
  }
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
  if (d.spec.width <= 0 || d.spec.height <= 0) flags |= ImGuiWindowFlags_AlwaysAutoResize;
  // A new popup measures itself on its first frames before it shows: ask for those frames.
  if (d.framesDrawn < 3) {
    ++d.framesDrawn;
    markChanged();
  }
  // EndPopup() may be called only after a true result; on false the dialogs above are skipped for
  // this frame too.
  if (!ImGui::BeginPopupModal(name.c_str(), nullptr, flags)) return;
  const bool sized = d.spec.width > 0 && d.spec.height > 0;
  const float buttonRow = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
  // The child stops short of the button row, so long content scrolls and the buttons stay in view.
  if (sized) ImGui::BeginChild("content", ImVec2(0, ImGui::GetContentRegionAvail().y - buttonRow), false);
  if (d.spec.content) d.spec.content();
  if (sized) ImGui::EndChild();
  ImGui::Separator();
  Button dismiss(d.spec.dismissText);
  Button confirm(d.spec.confirmText);
  confirm.importance = Importance::High;
  const float total = (d.spec.dismissText.empty() ? 0 : dismiss.width()) +
                      (d.spec.confirmText.empty() ? 0 : confirm.width()) + ImGui::GetStyle().ItemSpacing.x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - total));
  if (!d.spec.dismissText.empty()) {
    // Escape goes to the topmost dialog alone, and only if it has a dismiss button.
    if (dismiss.draw("dismiss") ||
        (index + 1 == stack_.size() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))) {
      close(d.id, false);
    }
    if (!d.spec.confirmText.empty()) ImGui::SameLine();
  }
  if (!d.spec.confirmText.empty() && confirm.draw("confirm")) close(d.id, true);
  if (index + 1 < stack_.size()) drawFrom(index + 1);
  // Tested after the nested dialogs were drawn, so a close made from one of them counts in this
  // frame; it must come before EndPopup().
  if (d.closing) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

void Dialogs::finishClosed() {
  // Callbacks run after the dialogs are off the stack: they may open new dialogs.
  std::vector<std::unique_ptr<Open>> done;
  for (auto it = stack_.begin(); it != stack_.end();) {
    if ((*it)->closing) {
      done.push_back(std::move(*it));
      it = stack_.erase(it);
    } else {
      ++it;
    }
  }
  // Runs from the bottom dialog up; done owns each entry until its callback has returned.
  for (auto& d : done) {
    if (d->spec.onClosed) d->spec.onClosed(d->confirmed);
  }
}

}  // namespace qm::desktop::gui
