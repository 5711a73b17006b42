// The sweep of stale partial downloads and orphaned resume records below the download folder.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "worker/journal.h"

namespace qm::worker {

// Removes, below root, partial files (".part") older than ttl or without a usable resume record, together
// with their record, and resume records (".part.meta.json") whose partial file is gone. Only files that this
// client accounts for are touched: a resume record in one of the transfer engine's forms, or a receipt of
// clientID in the journal whose target the file belongs to; anyone else's "*.part" stays. Extraction folders
// are not entered. ttl <= 0 means 7 days. Per-file failures are logged; only a root that cannot be looked up
// fails.
Status CleanupPartialsTTL(std::string_view root, std::chrono::nanoseconds ttl,
                          const DownloadJournal* journal = nullptr, std::string_view clientID = {});

}  // namespace qm::worker
