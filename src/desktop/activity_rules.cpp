/*
 * Turns service records into the text that the activity window and the settings dialog show. The
 * functions keep no state: each builds its result from its arguments, with wording taken from
 * Texts where it is translated. Rows keep the order of the entries they are given.
 */
#include "desktop/activity_rules.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/text.h"
#include "desktop/format.h"
#include "desktop/view_rules.h"

namespace qm::desktop {

// The phase, size and attempt count are joined into one line, with any error suffix directly after
// the count. These rows do not offer Retry.
std::vector<ActivityRow> historyRows(const Texts& t, const std::vector<HistoryEntry>& entries) {
  std::vector<ActivityRow> rows;
  rows.reserve(entries.size());
  const std::string attempts = t.T("history.attempts");
  for (const HistoryEntry& e : entries) {
    rows.push_back(ActivityRow{e.JobID, orDash(e.Filename),
                               fmt::format("{} · {} · {}: {}{}", e.Phase, formatBytes(e.Bytes), attempts,
                                           e.AttemptCount, activityErrorSuffix(e.LastErrorCode)),
                               false});
  }
  return rows;
}

std::vector<ActivityRow> archiveRows(const std::vector<ArchiveEntry>& entries) {
  std::vector<ActivityRow> rows;
  rows.reserve(entries.size());
  for (const ArchiveEntry& e : entries) {
    // The error suffix comes before the percentage, which is added only while extracting; a total
    // of 0 shows no percentage.
    std::string detail = e.Status + activityErrorSuffix(e.ErrorCode);
    // Rounded down as the main window's are: "100%" only once the last byte is out.
    if (e.Status == "extracting" && e.ProgressTotalBytes > 0)
      detail += " · " + percentText(e.ProgressBytes, e.ProgressTotalBytes);
    // The title is the last part of the source path, so "/data/a/b.rar" shows as "b.rar". Only the
    // exact status "failed" offers Retry.
    rows.push_back(ActivityRow{e.JobID, orDash(std::filesystem::path(e.Source).filename().string()),
                               std::move(detail), e.Status == "failed"});
  }
  return rows;
}

std::string listFailureText(const Texts& t, std::string_view errorText) {
  return t.T("history.error") + ": " + t.UserError(errorText);
}

std::string settingsPairingStatus(const Texts& t, const observe::Snapshot& s) {
  if (!s.Paired) {
    // A code made only of spaces counts as none and gives the plain "not paired" text.
    const std::string code = trim(s.PairingStatus);
    return code.empty() ? t.T("status.not_paired") : t.Status(code);
  }
  return t.T(s.Connected ? "status.paired_connected" : "status.paired");
}

}  // namespace qm::desktop
