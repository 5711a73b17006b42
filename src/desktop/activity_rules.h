// What the activity window and the settings dialog show, as plain functions of their inputs: the download
// and archive rows, the failure line of a list, and the pairing status row of the settings dialog.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/texts.h"
#include "observe/state.h"

namespace qm::desktop {

// How many rows each list of the activity window asks for.
inline constexpr int kActivityRowLimit = 50;

// One job of the download journal's history, newest first as the service lists them.
struct HistoryEntry {
  std::string JobID;
  std::string Filename;
  std::string Phase;
  std::int64_t Bytes = 0;
  std::string LastErrorCode;
  int AttemptCount = 0;
};

// One record of the archive queue.
struct ArchiveEntry {
  std::string JobID;
  std::string Source;
  std::string Status;
  std::string ErrorCode;
  std::int64_t ProgressBytes = 0;
  std::int64_t ProgressTotalBytes = 0;
};

// One row as drawn: a bold title, a one-line detail, and whether the row offers Retry.
struct ActivityRow {
  std::string jobID;
  std::string title;
  std::string detail;
  bool retry = false;
  bool operator==(const ActivityRow&) const = default;
};

std::vector<ActivityRow> historyRows(const Texts& t, const std::vector<HistoryEntry>& entries);
std::vector<ActivityRow> archiveRows(const std::vector<ArchiveEntry>& entries);

// The single line that replaces a list whose read failed: "history.error", ": " and the user's text.
std::string listFailureText(const Texts& t, std::string_view errorText);

// The settings dialog's status row: the pairing status code's text while not paired (when there is one),
// else "not paired", "paired" or "paired and connected".
std::string settingsPairingStatus(const Texts& t, const observe::Snapshot& s);

}  // namespace qm::desktop
