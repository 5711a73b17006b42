// What the main window and the tray show for a snapshot of the observed state: the content view, the status
// line, the buttons, the tray icon and menu, the pairing and download views and the update offer. Plain
// functions of their inputs; the drawing code only applies them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/texts.h"
#include "observe/state.h"

namespace qm::desktop {

inline constexpr std::string_view kWindowTitle = "quillmoss-client";

enum class UIState { Unknown = -1, Pairing = 0, Idle = 1, Downloading = 2 };

// Pairing when not paired; Downloading with an active download; Idle otherwise.
UIState deriveUIState(const observe::Snapshot& s);

std::string buildStatusLine(const Texts& t, const observe::Snapshot& s);

// The trimmed client name, or "quillmoss-client" when it is blank.
std::string titleFor(const observe::Snapshot& s);

struct ActionStates {
  bool primaryEnabled = false;
  std::string primaryKey = "action.start";  // "action.start" or "action.resume"
  bool pauseEnabled = false;
  bool repairEnabled = false;

  bool operator==(const ActionStates&) const = default;
};
ActionStates actionStates(const observe::Snapshot& s);

enum class TrayIcon { Pending, Okay, Fail };
TrayIcon trayIconForSnapshot(const observe::Snapshot& s);
// "pending", "okay" or "fail".
std::string_view trayIconKey(TrayIcon icon);

struct PairingViewText {
  std::string code;    // the trimmed code, or "—"
  std::string expiry;  // the validity line
};
PairingViewText pairingView(const Texts& t, const observe::Snapshot& s);

struct DownloadView {
  double progress = 0;  // 0..1
  std::string file;
};
DownloadView downloadView(const observe::Snapshot& s);

// The update offer: key is the latest version while one is available, else empty; label is the catalog
// text, a blank and the version.
struct UpdateOffer {
  std::string key;
  bool available = false;
  std::string label;
};
UpdateOffer updateOffer(const Texts& t, bool available, std::string_view latest);

enum class TrayItem { Open, Separator, Start, Pause, Activity, Settings, Repair, Version, Update, Quit };
struct TrayItemModel {
  TrayItem id;
  std::string label;
  bool enabled = true;
};
// The tray menu in its order. The update item carries updateLabel and is enabled only with an update.
std::vector<TrayItemModel> trayMenuModel(const Texts& t, std::string_view version,
                                         std::string_view updateLabel, bool updateEnabled);

}  // namespace qm::desktop
