// The per-client view over the journal's receipts: which history rows the user hid or cleared.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "worker/journal.h"

namespace qm::worker {

inline constexpr Sentinel ErrHistoryClientIDMissing{"client_id missing"};
inline constexpr Sentinel ErrHistoryVisibilityMissingIdentity{"history_visibility_missing_identity"};
inline constexpr Sentinel ErrHistoryVisibilityInvalid{"history_visibility_invalid"};
inline constexpr Sentinel ErrHistoryJobIDRequired{"history_job_id_required"};
inline constexpr Sentinel ErrHistoryJobNotFound{"history_job_not_found"};

// Hiding is a time mark: a row stays hidden only while its receipt is not updated after the mark.
struct historyVisibility {
  int version = 1;
  Time clearedBefore{};                // zero: never cleared
  std::map<std::string, Time> hidden;  // job id -> mark

  bool shows(const DownloadReceipt& receipt) const;
};

// The view file: Dir / ".history-view-" + hex(SHA-256(client id)) + ".json".
Result<std::string> visibilityPath(const DownloadJournal& journal, std::string_view clientID);
Result<historyVisibility> readVisibility(const DownloadJournal& journal, std::string_view clientID);
Status saveVisibility(const DownloadJournal& journal, std::string_view clientID,
                      const historyVisibility& record);
std::string encodeVisibility(const historyVisibility& record);

}  // namespace qm::worker
