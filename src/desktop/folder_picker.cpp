/*
 * Shows a dialog for choosing a folder and lists folders on a background lane, so a slow disk does
 * not hold up drawing. pickFolder() starts the first listing, and clicks in the dialog start
 * further ones through load(). When the lane is busy, load() parks the request in the picker and
 * queues the picker. Each finished listing updates its picker if that is still open, then
 * serveWaiting() hands the free lane to the next one. The picker's state is touched on the GUI
 * thread only; the worker gets just a path and returns a Listing.
 */
#include "desktop/folder_picker.h"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "desktop/gui_style.h"
#include "desktop/gui_widgets.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

struct Listing {
  std::string path;
  std::vector<std::string> folders;
  std::string problem;  // empty when the folder was listed
};

// Runs off the GUI thread. Names starting with a dot are left out and the rest are sorted. A
// folder that may not be opened for lack of permission comes back empty without a problem, because
// of skip_permission_denied.
Listing list(const fs::path& wanted) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(wanted, ec);
  if (ec) canonical = wanted;
  Listing out;
  out.path = canonical.string();
  for (fs::directory_iterator it(canonical, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Has its own error code so that one entry that cannot be examined is skipped, while ec stays
    // reserved for errors that end the listing.
    std::error_code dirEc;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".") && it->is_directory(dirEc)) out.folders.push_back(name);
  }
  if (ec) {
    // An error midway would leave a partial list, so it is dropped and only the problem is
    // reported.
    out.folders.clear();
    out.problem = ec.message();
  }
  std::sort(out.folders.begin(), out.folders.end());
  return out;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) : std::string("/");
}

struct Request {
  std::string path;
  bool fallBackHome = false;
};

// Owned by the dialog's callbacks. The selected index refers to folders and is -1 when nothing is
// selected. While pending is set, the picker stands in the lane's queue exactly once.
struct Picker {
  std::string current;
  std::vector<std::string> folders;
  int selected = -1;
  std::string problem;
  bool loading = true;
  std::optional<Request> pending;  // asked for while the lane's listing was out; the newest wins
};

// The pickers waiting for each lane's one listing, oldest first. A listing answers to the picker that asked
// for it, which may be closed by then: the slot it frees serves whoever waits, not only that picker. GUI
// thread only.
std::map<const Background*, std::deque<std::weak_ptr<Picker>>>& waiting() {
  static std::map<const Background*, std::deque<std::weak_ptr<Picker>>> lanes;
  return lanes;
}

void load(const std::shared_ptr<Picker>& picker, Background& lane, std::string path, bool fallBackHome);

// The lane's slot is free: the first waiting picker that is still open gets it.
void serveWaiting(Background& lane) {
  auto it = waiting().find(&lane);
  if (it == waiting().end()) return;
  std::deque<std::weak_ptr<Picker>>& queue = it->second;
  // The load() below makes the lane busy again, so one picker at most is served per free slot;
  // closed pickers are passed over.
  while (!queue.empty() && lane.busy() == 0) {
    std::shared_ptr<Picker> p = queue.front().lock();
    queue.pop_front();
    if (!p || !p->pending) continue;
    Request next = std::move(*p->pending);
    p->pending.reset();
    load(p, lane, std::move(next.path), next.fallBackHome);
  }
  if (queue.empty()) waiting().erase(it);
}

void load(const std::shared_ptr<Picker>& picker, Background& lane, std::string path, bool fallBackHome) {
  if (lane.busy() > 0) {
    // A picker already queued only has its request replaced and keeps its place.
    const bool queued = picker->pending.has_value();
    picker->pending = Request{std::move(path), fallBackHome};
    if (!queued) waiting()[&lane].push_back(picker);
    return;
  }
  picker->loading = true;
  gui::markChanged();
  // A weak reference, so a listing that is still out does not keep a closed picker alive.
  std::weak_ptr<Picker> weak = picker;
  lane.start<Listing>(
      [path, fallBackHome](const Context&) {
        Listing l = list(path.empty() ? fs::path(homeFolder()) : fs::path(path));
        // If the home folder cannot be listed either, the first folder's problem is the one shown.
        if (!l.problem.empty() && fallBackHome) {
          Listing home = list(homeFolder());
          if (home.problem.empty()) return home;
        }
        return l;
      },
      [weak, &lane](Listing l) {
        // A picker that asked for another folder meanwhile waits for that one instead.
        if (auto p = weak.lock(); p && !p->pending) {
          p->loading = false;
          p->selected = -1;
          if (l.problem.empty()) {
            p->current = std::move(l.path);
            p->folders = std::move(l.folders);
            p->problem.clear();
          } else {
            // Stay where we were; say why the other folder did not open.
            p->problem = l.path + ": " + l.problem;
            // Only when the very first listing failed: with a path set, the Up button offers a way
            // out.
            if (p->current.empty()) p->current = l.path;
          }
          gui::markChanged();
        }
        // Runs even when the picker is closed or its listing was passed over, or those waiting
        // would never be served. The lane has already counted this listing as done.
        serveWaiting(lane);
      });
}

}  // namespace

// An empty start, or one that cannot be listed, leads to the home folder. The lane must outlive
// the dialog, whose content refers to it. Calls done with nothing when the dialog is dismissed.
gui::Dialogs::Id pickFolder(gui::Dialogs& dialogs, Background& lane, std::string start,
                            std::function<void(std::optional<std::string>)> done) {
  auto picker = std::make_shared<Picker>();
  load(picker, lane, std::move(start), true);

  gui::Dialogs::Custom c;
  c.title = gui::Dialogs::texts().chooseFolder;
  c.width = 560;
  c.height = 420;
  c.confirmText = gui::Dialogs::texts().open;
  c.dismissText = gui::Dialogs::texts().cancel;
  c.content = [picker, &lane] {
    gui::Button up(gui::Dialogs::texts().up);
    // Off at the root, where parent_path() of "/" is "/" again.
    up.enabled = !picker->current.empty() && fs::path(picker->current).has_parent_path() &&
                 fs::path(picker->current).parent_path() != fs::path(picker->current);
    if (up.draw("up")) load(picker, lane, fs::path(picker->current).parent_path().string(), false);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(picker->current.empty() ? "…" : picker->current.c_str());
    if (!picker->problem.empty()) {
      ImGui::PushTextWrapPos(0.0f);
      ImGui::TextColored(ImVec4(0.7f, 0.1f, 0.1f, 1), "%s", picker->problem.c_str());
      ImGui::PopTextWrapPos();
    }
    // Height kept free below the list for the dialog's button row; the list itself gets at least
    // 80.
    const float buttons = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y * 2;
    ImGui::BeginChild("folders", ImVec2(0, std::max(80.0f, ImGui::GetContentRegionAvail().y - buttons)),
                      true);
    // The old rows are hidden while a listing is out, so nobody can click into a list about to be
    // replaced.
    if (picker->loading) {
      ImGui::TextUnformatted("…");
    } else {
      for (int i = 0; i < static_cast<int>(picker->folders.size()); ++i) {
        ImGui::PushID(i);
        const bool clicked = ImGui::Selectable(picker->folders[i].c_str(), picker->selected == i,
                                               ImGuiSelectableFlags_AllowDoubleClick);
        ImGui::PopID();
        if (!clicked) continue;
        picker->selected = i;
        gui::markChanged();
        if (ImGui::IsMouseDoubleClicked(0)) {
          load(picker, lane, (fs::path(picker->current) / picker->folders[i]).string(), false);
          break;
        }
      }
    }
    ImGui::EndChild();
  };
  c.onClosed = [picker, done = std::move(done)](bool confirmed) {
    if (!done) return;
    if (!confirmed || picker->current.empty()) return done(std::nullopt);
    fs::path chosen = picker->current;
    // A selected row is appended to the current folder: with "docs" selected in /home/a the result
    // is /home/a/docs, and with no selection /home/a itself. While a listing is out the selection
    // is ignored.
    if (!picker->loading && picker->selected >= 0 &&
        picker->selected < static_cast<int>(picker->folders.size()))
      chosen /= picker->folders[picker->selected];
    done(chosen.string());
  };
  return dialogs.custom(std::move(c));
}

}  // namespace qm::desktop
