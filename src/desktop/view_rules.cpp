/*
 * Turns a snapshot of the observed state into what the window and the tray show: status line,
 * enabled actions, icon, pairing and download texts, menu entries and the menu's place on the
 * screen. The functions keep no state between calls; wording comes in through Texts and text
 * widths through a callback, so the rules run without the toolkit. The status line is built as
 * three parts, so that fitStatusLine can later shorten the target in the middle and leave the text
 * around it whole.
 */
#include "desktop/view_rules.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "desktop/format.h"

namespace qm::desktop {

// Pairing comes first: an unpaired snapshot gives Pairing even if it still carries an
// ActiveDownload.
UIState deriveUIState(const observe::Snapshot& s) {
  if (!s.Paired) return UIState::Pairing;
  return s.ActiveDownload ? UIState::Downloading : UIState::Idle;
}

StatusLine statusLineParts(const Texts& t, const observe::Snapshot& s) {
  StatusLine line;
  if (s.Paired && s.ActiveDownload) {
    const observe::DownloadSnapshot& d = *s.ActiveDownload;
    std::vector<std::string> tail;
    if (std::string pct = percentText(d.Downloaded, d.Total); !pct.empty()) tail.push_back(pct);
    // An unknown total (below 1) counts as still loading, so speed and ETA can appear without a
    // percentage. Once Downloaded reaches a known total, the finalizing text replaces both and
    // follows "100%".
    if (d.Total < 1 || d.Downloaded < d.Total) {
      if (d.SpeedBps > 0) tail.push_back(formatBytes(static_cast<std::int64_t>(d.SpeedBps)) + "/s");
      if (std::string eta = t.FormatDurationSeconds(d.ETASeconds); !eta.empty()) tail.push_back("ETA " + eta);
    } else {
      tail.push_back(t.T("status.download_finalizing"));
    }
    constexpr std::string_view sep = " · ";
    // The connecting text shows only until a size or a first byte is known.
    line.before = t.T(d.Total > 0 || d.Downloaded > 0 ? "status.download" : "status.connect_download");
    line.target = trim(d.Target);
    // This separator belongs to the target. Without a target it is left out, and the one that
    // opens line.after still divides the text from the details.
    if (!line.target.empty()) line.before += sep;
    if (!tail.empty()) line.after = std::string(sep) + join(tail, sep);
    return line;
  }
  if (s.Paired) {
    // The error stays in the state, but once something that answers it has succeeded since, it no longer
    // says how the client is: a server that was down at the first start must not haunt the idle window for
    // good, and a job's failure stays past the polls that follow it.
    if (std::string err = trim(s.LastError); !err.empty() && !s.LastErrorOutdated) {
      line.before = t.T("status.error", {{"Message", t.UserError(err)}});
    } else if (s.Connected) {
      line.before = t.T("status.connected");
    } else if (s.Running) {
      line.before = t.T("status.connecting");
    } else {
      line.before = t.T("status.ready");
    }
    return line;
  }
  if (std::string code = trim(s.PairingStatus); !code.empty()) {
    line.before = t.Status(code);
  } else {
    line.before = t.T("status.not_paired");
  }
  return line;
}

std::string buildStatusLine(const Texts& t, const observe::Snapshot& s) {
  return statusLineParts(t, s).text();
}

// Rounds down and stops at 99 so that "100%" appears only when everything has arrived: 999 of 1000
// gives 99.9 and shows "99%". An unknown total gives an empty string, which callers leave out.
std::string percentText(std::int64_t downloaded, std::int64_t total) {
  if (total < 1) return {};
  if (downloaded >= total) return "100%";
  const double pct =
      std::clamp(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total), 0.0, 99.0);
  return fmt::format("{:.0f}%", std::floor(pct));
}

namespace {

// The start of the UTF-8 character at or before i.
std::size_t charStart(std::string_view s, std::size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  // An index at the end of s comes back unchanged; it is already a boundary.
  return i;
}

}  // namespace

std::string fitStatusLine(const StatusLine& line, float width,
                          const std::function<float(std::string_view)>& measure) {
  std::string whole = line.text();
  // Past this line the target is not empty, so target.size() - 1 below cannot wrap around.
  if (line.target.empty() || measure(whole) <= width) return whole;
  const std::string_view target = line.target;
  constexpr std::string_view ellipsis = "…";
  auto cut = [&](std::size_t keep) {
    // keep bytes of the name survive, split between its start and its end at character boundaries
    const std::size_t head = charStart(target, keep / 2 + keep % 2);
    // The odd byte goes to the head: keep 5 of 10 ASCII bytes leaves the first 3 and the last 2.
    // The head boundary moves back and the tail boundary forward, so a split character is dropped
    // and never more than keep bytes survive.
    std::size_t tailFrom = target.size() - keep / 2;
    while (tailFrom < target.size() && (static_cast<unsigned char>(target[tailFrom]) & 0xC0) == 0x80)
      ++tailFrom;
    return line.before + std::string(target.substr(0, head)) + std::string(ellipsis) +
           std::string(target.substr(tailFrom)) + line.after;
  };
  // The longest cut that fits: the width grows with what is kept.
  std::size_t lo = 0, hi = target.size() - 1;
  // Even the bare ellipsis is too wide, so the result may exceed width; the text before and after
  // the name is not shortened.
  if (measure(cut(0)) > width) return cut(0);
  while (lo < hi) {
    // Rounds up so the search ends: with lo 3 and hi 4, rounding down would give mid 3 and lo =
    // mid would repeat forever.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (measure(cut(mid)) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return cut(lo);
}

std::string titleFor(const observe::Snapshot& s) {
  std::string name = trim(s.ClientName);
  return name.empty() ? std::string(kWindowTitle) : name;
}

ActionStates actionStates(const observe::Snapshot& s) {
  ActionStates a;
  if (!s.Paired) {
    // After a failed pairing only Start moves the user on: it asks for a new code.
    a.primaryEnabled = trim(s.PairingStatus) == "pairing_failed";
    return a;
  }
  a.repairEnabled = true;
  // A download that is still active keeps Pause available even when Running is already false.
  if (s.Running || s.ActiveDownload) {
    a.pauseEnabled = true;
    return a;
  }
  a.primaryEnabled = true;
  if (!trim(s.LastError).empty()) a.primaryKey = "action.resume";
  return a;
}

// The order ranks the states: a download or a connection outweighs a stored error, so Fail needs a
// running, unconnected client with an error. A paused client with an error is Pending.
TrayIcon trayIconForSnapshot(const observe::Snapshot& s) {
  if (s.Paired && s.ActiveDownload) return TrayIcon::Okay;
  if (s.Paired && s.Connected) return TrayIcon::Okay;
  if (s.Paired && s.Running && !trim(s.LastError).empty()) return TrayIcon::Fail;
  return TrayIcon::Pending;
}

std::string_view trayIconKey(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::Okay:
      return "okay";
    case TrayIcon::Fail:
      return "fail";
    case TrayIcon::Pending:
      break;
  }
  return "pending";
}

PairingViewText pairingView(const Texts& t, const observe::Snapshot& s) {
  PairingViewText v;
  if (!s.Paired && trim(s.PairingStatus) == "pairing_failed") {
    v.failed = true;
    const std::string err = trim(s.LastError);
    v.failure = err.empty() ? t.Status("pairing_failed") : t.UserError(err);
  }
  v.code = trim(s.PairingCode);
  if (v.code.empty()) v.code = "—";
  const std::string expires = t.FormatTimestamp(s.PairingExpiry);
  const std::string remaining = t.FormatRemaining(s.PairingExpiry);
  // Without a formatted expiry the remaining time is ignored, and the checking text is shown.
  if (!expires.empty() && !remaining.empty()) {
    v.expiry = t.T("pairing.valid_until", {{"Expires", expires}, {"Remaining", remaining}});
  } else if (!expires.empty()) {
    v.expiry = t.T("pairing.valid_until_no_remaining", {{"Expires", expires}});
  } else {
    v.expiry = t.T("pairing.validity_checking");
  }
  return v;
}

DownloadView downloadView(const observe::Snapshot& s) {
  DownloadView v;
  if (!s.ActiveDownload) return v;
  const auto& d = *s.ActiveDownload;
  // Guards the division; with an unknown total, progress keeps its initial value. Unlike the
  // label, the fraction is not rounded down: 999 of 1000 gives 0.999 beside "99%".
  if (d.Total >= 1)
    v.progress = std::clamp(static_cast<double>(d.Downloaded) / static_cast<double>(d.Total), 0.0, 1.0);
  v.label = percentText(d.Downloaded, d.Total);
  v.file = trim(d.Target);
  return v;
}

UpdateOffer updateOffer(const Texts& t, bool available, std::string_view latest) {
  UpdateOffer o;
  if (!available) return o;
  o.available = true;
  o.key = std::string(latest);
  o.label = fmt::format("{} {}", t.T("update.available_short"), latest);
  return o;
}

std::vector<TrayItemModel> trayMenuModel(const Texts& t, std::string_view version,
                                         std::string_view updateLabel, bool updateEnabled) {
  std::vector<TrayItemModel> items = {
      {TrayItem::Open, t.T("tray.open_window"), true},
      {TrayItem::Separator, "", true},
      {TrayItem::Start, t.T("action.start"), true},
      {TrayItem::Pause, t.T("action.pause"), true},
      {TrayItem::Activity, t.T("activity.title"), true},
      {TrayItem::Settings, t.T("action.settings"), true},
      {TrayItem::Repair, t.T("action.repair"), true},
      {TrayItem::Separator, "", true},
      {TrayItem::Version, "Version " + std::string(version), false},
  };
  // Added after the fixed entries so that Update sits between Version and Quit.
  if (updateEnabled) items.push_back({TrayItem::Update, std::string(updateLabel), true});
  items.push_back({TrayItem::Quit, t.T("action.quit"), true});
  return items;
}

// In an area of 1280 by 800 at the origin, a 200 by 100 menu asked for at (1270, 790) lands at
// (1080, 690): pushed left to the edge and opened upwards.
ScreenPoint menuPosition(int x, int y, int w, int h, ScreenRect area) {
  ScreenPoint p{x, y};
  const int right = area.x + area.w, bottom = area.y + area.h;
  if (p.x + w > right) p.x = right - w;
  if (p.y + h > bottom) {
    p.y = y - h;                         // opens upwards from a tray at the bottom
    if (p.y < area.y) p.y = bottom - h;  // no room either way: as low as it still fits
  }
  // Runs last so that a menu larger than the area keeps its top left corner visible and overflows
  // to the right or below.
  p.x = std::max(p.x, area.x);
  p.y = std::max(p.y, area.y);
  return p;
}

}  // namespace qm::desktop
