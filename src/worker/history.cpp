/*
 * Builds a client's download history from the receipt files in the journal directory, filtered
 * through a small view file kept for that client. Listing reads the view first, then walks the
 * receipts, leaves out the hidden ones, and sorts and cuts what remains. Hiding changes only the
 * view file; the receipts stay as they are. It loads, changes and rewrites the view under the
 * journal lock, so two hides in one process cannot lose each other's marks. Listing takes no lock.
 */
#include "worker/history.h"

#include <sys/stat.h>
#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "worker/journal_fs.h"

namespace qm::worker {
namespace {

constexpr std::int64_t MaxViewFileBytes = 2 << 20;
constexpr std::int64_t MaxReceiptFileBytes = 1 << 20;
constexpr int MaxHistoryRows = 100;

// All or nothing: a single unreadable mark makes the whole view invalid, so a damaged file cannot
// bring hidden rows back unnoticed.
Result<historyVisibility> decodeVisibility(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return fail(ErrHistoryVisibilityInvalid);
  historyVisibility v;
  // Starts from 0 instead of the struct's default 1, so the final check passes only on a version
  // that came from the file.
  v.version = 0;
  JsonReader rd(*j, "historyVisibility");
  rd.i32("version", v.version);
  std::string cleared;
  rd.str("cleared_before", cleared);
  if (!cleared.empty()) {
    auto t = parseJournalTime(cleared);
    if (!t) return fail(ErrHistoryVisibilityInvalid);
    v.clearedBefore = *t;
  }
  if (const Json* hidden = rd.object("hidden")) {
    for (const auto& [job, mark] : hidden->items()) {
      if (!mark.is_string()) return fail(ErrHistoryVisibilityInvalid);
      auto t = parseJournalTime(mark.get<std::string>());
      if (!t) return fail(ErrHistoryVisibilityInvalid);
      v.hidden[job] = *t;
    }
  }
  if (!rd.status() || v.version != 1) return fail(ErrHistoryVisibilityInvalid);
  return v;
}

// The result columns come from the newest attempt; without attempts they keep their defaults.
// AttemptCount covers the attempts still in the receipt, and BeginAttempt drops the oldest above
// its limit.
DownloadHistoryItem rowOf(const DownloadReceipt& r) {
  DownloadHistoryItem row;
  row.JobID = r.jobID;
  row.Filename = baseName(r.targetPath);
  row.Phase = r.phase;
  row.Bytes = r.bytes;
  if (!r.attempts.empty()) {
    row.LastResult = r.attempts.back().result;
    row.LastErrorCode = r.attempts.back().errorCode;
    row.ReportState = r.attempts.back().reportState;
  }
  row.AttemptCount = static_cast<int>(r.attempts.size());
  row.UpdatedAt = r.updatedAt;
  return row;
}

}  // namespace

// A receipt must be newer than both marks. With a mark at 10:00, one updated at exactly 10:00
// stays hidden, and one updated at 10:01 is shown again.
bool historyVisibility::shows(const DownloadReceipt& receipt) const {
  if (!isZero(clearedBefore) && !(receipt.updatedAt > clearedBefore)) return false;
  auto it = hidden.find(receipt.jobID);
  return it == hidden.end() || receipt.updatedAt > it->second;
}

std::string encodeVisibility(const historyVisibility& v) {
  Json j = Json::object();
  j["version"] = v.version;
  j["cleared_before"] = formatJournalTime(v.clearedBefore);
  if (!v.hidden.empty()) {
    Json hidden = Json::object();
    for (const auto& [job, mark] : v.hidden) hidden[job] = formatJournalTime(mark);  // map order: sorted keys
    j["hidden"] = std::move(hidden);
  }
  return dumpCompact(j);
}

Result<std::string> visibilityPath(const DownloadJournal& journal, std::string_view clientID) {
  if (journal.Dir.empty() || clientID.empty()) return fail(ErrHistoryVisibilityMissingIdentity);
  return joinPath(journal.Dir, ".history-view-" + sha256Hex(clientID) + ".json");
}

// A client without a view file gets the default view, which hides nothing.
Result<historyVisibility> readVisibility(const DownloadJournal& journal, std::string_view clientID) {
  auto path = visibilityPath(journal, clientID);
  if (!path) return fail(path.error());
  // Refuse an oversized file before reading it into memory.
  auto info = fs::lookFollow(*path);
  if (!info) return fail(info.error());
  if (info->has_value() && (*info)->st_size > MaxViewFileBytes) return fail(ErrHistoryVisibilityInvalid);
  auto text = fs::readIfExists(*path);
  if (!text) return fail(text.error());
  if (!text->has_value()) return historyVisibility{};
  // The file may have grown or been replaced between the size look and the read, so the limit is
  // checked again.
  if (static_cast<std::int64_t>((*text)->size()) > MaxViewFileBytes) return fail(ErrHistoryVisibilityInvalid);
  return decodeVisibility(**text);
}

Status saveVisibility(const DownloadJournal& journal, std::string_view clientID,
                      const historyVisibility& record) {
  auto path = visibilityPath(journal, clientID);
  if (!path) return fail(path.error());
  if (auto st = makeDirs(journal.Dir, 0700); !st) return st;
  // PruneOldUnfinished looks for this same prefix when it removes temporary files left by a kill;
  // change both together.
  return writeFileAtomic(*path, encodeVisibility(record), 0600, writerTempPrefix(".history-view-"));
}

Result<std::vector<DownloadHistoryItem>> DownloadJournal::History(const Context& ctx,
                                                                  std::string_view clientID,
                                                                  int limit) const {
  if (clientID.empty()) return fail(ErrHistoryClientIDMissing);
  auto view = readVisibility(*this, clientID);
  if (!view) return fail(view.error());
  auto entries = fs::listDir(Dir);
  if (!entries) return fail(entries.error());
  std::vector<DownloadHistoryItem> rows;
  if (!entries->has_value()) return rows;
  for (const fs::DirEntry& e : **entries) {
    if (auto err = ctx.err()) return fail(*err);
    if (e.dir || e.link || !hasSuffix(e.name, ".json")) continue;
    std::string path = joinPath(Dir, e.name);
    auto info = fs::lookNoFollow(path);
    if (!info) return fail(info.error());
    // A receipt deleted since the listing (settled or pruned meanwhile) simply has no row any more.
    if (!info->has_value()) continue;
    // The entry may have been replaced since the listing, so its type is checked again here.
    if (!S_ISREG((*info)->st_mode) || (*info)->st_size > MaxReceiptFileBytes) continue;
    auto r = readHistoryReceipt(path);
    // An unreadable receipt costs only its own row, while an unreadable view above fails the whole
    // call.
    if (!r || r->clientID != clientID || !view->shows(*r)) continue;
    auto own = filename(r->clientID, r->jobID);
    // The name must be the one derived from the ids inside. This keeps a copied receipt from
    // adding a second row for its job.
    if (!own || baseName(*own) != e.name) continue;
    rows.push_back(rowOf(*r));
  }
  std::sort(rows.begin(), rows.end(), [](const DownloadHistoryItem& a, const DownloadHistoryItem& b) {
    // Newest first. The job id settles equal times, because std::sort alone gives them no fixed
    // order.
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.JobID < b.JobID;
  });
  // A limit of 20 keeps 20 rows; 0, -5 or 500 falls outside the range and gives 100.
  std::size_t keep = limit >= 1 && limit <= MaxHistoryRows ? static_cast<std::size_t>(limit) : MaxHistoryRows;
  if (rows.size() > keep) rows.resize(keep);
  return rows;
}

Status DownloadJournal::HideHistory(const Context& ctx, std::string_view clientID, std::string_view jobID,
                                    bool all) const {
  if (auto err = ctx.err()) return fail(*err);
  // The lock is not recursive. Load can be called below because it takes no lock itself.
  std::lock_guard lock(journalLock());
  auto view = readVisibility(*this, clientID);
  if (!view) return fail(view.error());
  Time at = now();
  if (all) {
    // One mark for everything replaces the marks of single jobs, which also keeps the file small.
    view->clearedBefore = at;
    view->hidden.clear();
  } else {
    if (jobID.empty()) return fail(ErrHistoryJobIDRequired);
    // Only a job with a receipt gets a mark, so unknown ids cannot pile up in the view.
    auto loaded = Load(clientID, jobID);
    if (!loaded) return fail(loaded.error());
    if (!loaded->has_value()) return fail(ErrHistoryJobNotFound);
    view->hidden[std::string(jobID)] = at;
  }
  return saveVisibility(*this, clientID, *view);
}

}  // namespace qm::worker
