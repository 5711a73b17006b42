// What the main window and the tray show for a snapshot of the observed state: the content view, the status
// line, the buttons, the tray icon and menu, the pairing and download views and the update offer. Plain
// functions of their inputs; the drawing code only applies them.
#pragma once

#include <cstdint>
#include <functional>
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

// The status line in three pieces, so that a narrow window can cut the file name in its middle and keep the
// percentage, speed and time left in sight: before + target + after is the whole line.
struct StatusLine {
  std::string before;
  std::string target;  // the download's file name; empty outside a download
  std::string after;

  std::string text() const { return before + target + after; }
  bool operator==(const StatusLine&) const = default;
};
StatusLine statusLineParts(const Texts& t, const observe::Snapshot& s);
std::string buildStatusLine(const Texts& t, const observe::Snapshot& s);

// Whole percent of done bytes, rounded down so that 100 shows only once every byte is there; empty when the
// total is unknown.
std::string percentText(std::int64_t downloaded, std::int64_t total);

// The line cut to width: the target loses characters from its middle (an ellipsis in their place) before
// anything else does. measure gives the drawn width of a text. When even a bare ellipsis does not fit, the
// line keeps that ellipsis and the caller's end clipping does the rest.
std::string fitStatusLine(const StatusLine& line, float width,
                          const std::function<float(std::string_view)>& measure);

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
  // After a failed pairing: the reason in the user's words, shown in place of the code and its validity, and
  // the code's actions are off.
  bool failed = false;
  std::string failure;
};
PairingViewText pairingView(const Texts& t, const observe::Snapshot& s);

struct DownloadView {
  double progress = 0;  // 0..1
  std::string label;    // the percentage on the bar; empty when the total is unknown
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
// The tray menu in its order. The update item, with updateLabel, is there only while an update is known: a
// greyed "Update available:" with nothing after it says nothing.
std::vector<TrayItemModel> trayMenuModel(const Texts& t, std::string_view version,
                                         std::string_view updateLabel, bool updateEnabled);

struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
};
struct ScreenPoint {
  int x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};
// Where a tray menu of size w x h opens for a click at (x, y): below and to the right of the click, moved
// left as far as the work area's right edge asks, above the click when there is no room below, and never past
// the area's top-left corner.
ScreenPoint menuPosition(int x, int y, int w, int h, ScreenRect area);

}  // namespace qm::desktop
