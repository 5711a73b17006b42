#include "desktop/view_rules.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "desktop/format.h"

namespace qm::desktop {

UIState deriveUIState(const observe::Snapshot& s) {
  if (!s.Paired) return UIState::Pairing;
  return s.ActiveDownload ? UIState::Downloading : UIState::Idle;
}

std::string buildStatusLine(const Texts& t, const observe::Snapshot& s) {
  if (s.Paired && s.ActiveDownload) {
    const observe::DownloadSnapshot& d = *s.ActiveDownload;
    std::vector<std::string> parts;
    parts.push_back(t.T(d.Total > 0 || d.Downloaded > 0 ? "status.download" : "status.connect_download"));
    if (std::string target = trim(d.Target); !target.empty()) parts.push_back(target);
    if (d.Total >= 1) {
      const double pct =
          std::clamp(static_cast<double>(d.Downloaded) * 100.0 / static_cast<double>(d.Total), 0.0, 100.0);
      parts.push_back(fmt::format("{:.0f}%", pct));
    }
    if (d.Total < 1 || d.Downloaded < d.Total) {
      if (d.SpeedBps > 0) parts.push_back(formatBytes(static_cast<std::int64_t>(d.SpeedBps)) + "/s");
      if (std::string eta = t.FormatDurationSeconds(d.ETASeconds); !eta.empty())
        parts.push_back("ETA " + eta);
    } else {
      parts.push_back(t.T("status.download_finalizing"));
    }
    return join(parts, " · ");
  }
  if (s.Paired) {
    if (std::string err = trim(s.LastError); !err.empty()) {
      return t.T("status.error", {{"Message", t.UserError(err)}});
    }
    if (s.Connected) return t.T("status.connected");
    if (s.Running) return t.T("status.connecting");
    return t.T("status.ready");
  }
  if (std::string code = trim(s.PairingStatus); !code.empty()) return t.Status(code);
  return t.T("status.not_paired");
}

std::string titleFor(const observe::Snapshot& s) {
  std::string name = trim(s.ClientName);
  return name.empty() ? std::string(kWindowTitle) : name;
}

ActionStates actionStates(const observe::Snapshot& s) {
  ActionStates a;
  if (!s.Paired) return a;
  a.repairEnabled = true;
  if (s.Running || s.ActiveDownload) {
    a.pauseEnabled = true;
    return a;
  }
  a.primaryEnabled = true;
  if (!trim(s.LastError).empty()) a.primaryKey = "action.resume";
  return a;
}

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
  v.code = trim(s.PairingCode);
  if (v.code.empty()) v.code = "—";
  const std::string expires = t.FormatTimestamp(s.PairingExpiry);
  const std::string remaining = t.FormatRemaining(s.PairingExpiry);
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
  if (d.Total >= 1)
    v.progress = std::clamp(static_cast<double>(d.Downloaded) / static_cast<double>(d.Total), 0.0, 1.0);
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
  return {
      {TrayItem::Open, t.T("tray.open_window"), true},
      {TrayItem::Separator, "", true},
      {TrayItem::Start, t.T("action.start"), true},
      {TrayItem::Pause, t.T("action.pause"), true},
      {TrayItem::Activity, t.T("activity.title"), true},
      {TrayItem::Settings, t.T("action.settings"), true},
      {TrayItem::Repair, t.T("action.repair"), true},
      {TrayItem::Separator, "", true},
      {TrayItem::Version, "Version " + std::string(version), false},
      {TrayItem::Update, std::string(updateLabel), updateEnabled},
      {TrayItem::Quit, t.T("action.quit"), true},
  };
}

}  // namespace qm::desktop
