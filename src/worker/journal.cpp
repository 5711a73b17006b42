/*
 * Keeps one JSON receipt per client and job on disk and carries it from downloading through
 * transferred to post-processed. Each change holds the journal lock while it loads the receipt,
 * checks it against what the caller expects and replaces the whole file atomically. Attempts are
 * recorded inside the receipt, and the outcome of their reports decides when it may be deleted:
 * after an acknowledged success, or by age in the cleanup. Load and Write take no lock themselves,
 * so the locked methods can call them.
 */
#include "worker/journal.h"

#include <sys/stat.h>
#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "worker/journal_fs.h"

namespace qm::worker {
namespace {

// 1 MiB. The cleanup leaves a larger file where it is.
constexpr std::int64_t MaxReceiptFileBytes = 1 << 20;

// Load refuses a receipt with a phase not named here, so a new phase must be added here and, if it
// means a finished download, in isDone too.
bool validPhase(std::string_view phase) {
  return phase == PhaseDownloading || phase == PhaseTransferred || phase == PhasePostProcessed;
}

bool isDone(const DownloadReceipt& r) {
  return r.phase == PhaseTransferred || r.phase == PhasePostProcessed;
}

// The last attempt failed in a way the server acknowledged and that may be retried from another source.
bool lastAttemptFailed(const DownloadReceipt& r) {
  if (r.attempts.empty()) return false;
  const DownloadAttempt& last = r.attempts.back();
  if (last.open() || last.reportState != ReportAcknowledged) return false;
  return last.result == "FAILED" || last.result == "NOT_FOUND_YET" || last.result == "RETRYABLE_ERROR";
}

// Both leftovers of a transfer are known to be absent; any other answer keeps the receipt.
bool partialsGone(const std::string& target) {
  for (const char* suffix : {".part", ".part.meta.json"}) {
    auto st = fs::lookNoFollow(target + suffix);
    if (!st || st->has_value()) return false;
  }
  return true;
}

// A finished download whose report was sent and never confirmed (a kill between the report and its
// "acknowledged" record, or a report that never got through): once the server has not leased the job again
// for as long as an abandoned download is kept, the job is settled there and nothing will confirm it here.
bool unconfirmedSuccess(const DownloadReceipt& r) {
  if (!isDone(r) || r.attempts.empty()) return false;
  bool pending = false;
  for (const DownloadAttempt& a : r.attempts) {
    // An open attempt may still be running, and an acknowledged success is left to
    // ForgetAcknowledgedSuccess.
    if (a.open() || (a.result == "SUCCESS" && a.reportState == ReportAcknowledged)) return false;
    // One pending report is enough. If the reports are all lease-lost, for example, the result is
    // false and the receipt stays.
    pending |= a.reportState == ReportPending;
  }
  return pending;
}

}  // namespace

// One mutex for the whole process, shared by all journal objects and by the history view. It is
// not recursive: a method that holds it must not call another that takes it. It does not hold off
// other processes.
std::mutex& journalLock() {
  static std::mutex mu;
  return mu;
}

Result<std::string> DownloadJournal::filename(std::string_view clientID, std::string_view jobID) const {
  if (Dir.empty() || clientID.empty() || jobID.empty()) return fail(ErrJournalMissingIdentity);
  std::string key(clientID);
  // The zero byte separates the two ids. Without it, client "ab" with job "c" and client "a" with
  // job "bc" would share one file name.
  key.push_back('\0');
  key.append(jobID);
  return joinPath(Dir, sha256Hex(key) + ".json");
}

// Tells three cases apart: an error, an empty optional when there is no file, and a valid receipt.
// Damaged content is an error and does not count as absent, otherwise BeginAttempt would overwrite
// it with a fresh receipt.
Result<std::optional<DownloadReceipt>> DownloadJournal::Load(std::string_view clientID,
                                                             std::string_view jobID) const {
  auto path = filename(clientID, jobID);
  if (!path) return fail(path.error());
  auto text = fs::readIfExists(*path);
  if (!text) return fail(text.error());
  if (!text->has_value()) return std::optional<DownloadReceipt>{};
  auto r = decodeReceipt(**text);
  if (!r) return fail(Error::wrap(r.error(), "download_journal_invalid: %w"));
  // The ids inside must match the ones asked for, so a receipt copied to another job's file name
  // is refused.
  if (r->version != 1 || r->clientID != clientID || r->jobID != jobID || !validPhase(r->phase) ||
      r->targetPath.empty() || r->instructionSHA256.empty()) {
    return fail(ErrJournalInvalidRecord);
  }
  return std::optional<DownloadReceipt>(std::move(*r));
}

// A caller that changes an existing receipt must hold journalLock from its Load to this call, or a
// change made in between is lost.
Status DownloadJournal::Write(const DownloadReceipt& receipt) const {
  auto path = filename(receipt.clientID, receipt.jobID);
  if (!path) return fail(path.error());
  if (receipt.version != 1 || receipt.instructionSHA256.empty() || receipt.targetPath.empty()) {
    return fail(ErrJournalInvalidRecord);
  }
  if (auto st = makeDirs(Dir, 0700); !st) return st;
  return writeFileAtomic(*path, encodeReceipt(receipt), 0600, writerTempPrefix(".receipt-"));
}

Status DownloadJournal::BeginAttempt(std::string_view clientID, std::string_view jobID,
                                     std::string_view fingerprint, std::string_view targetPath,
                                     std::string_view attemptID, bool sourceChangeAllowed) const {
  std::lock_guard lock(journalLock());
  if (attemptID.empty()) return fail(ErrAttemptMissingID);
  auto loaded = Load(clientID, jobID);
  if (!loaded) return fail(loaded.error());
  Time at = now();
  DownloadReceipt r;
  if (loaded->has_value()) {
    r = std::move(**loaded);
    // The target stays fixed for the life of the receipt; even an allowed source change must keep
    // it.
    if (r.targetPath != targetPath) return fail(ErrJournalSourceChanged);
    if (r.instructionSHA256 != fingerprint) {
      // A new fingerprint needs all three: the caller's permission, a download not yet finished,
      // and a last attempt whose failure the server acknowledged. Otherwise a file from one source
      // could be recorded under the instruction of another.
      if (!sourceChangeAllowed || r.phase != PhaseDownloading || !lastAttemptFailed(r)) {
        return fail(ErrJournalSourceChanged);
      }
      r.instructionSHA256 = std::string(fingerprint);
    }
  } else {
    r.clientID = std::string(clientID);
    r.jobID = std::string(jobID);
    r.instructionSHA256 = std::string(fingerprint);
    r.targetPath = std::string(targetPath);
    r.phase = std::string(PhaseDownloading);
  }
  for (DownloadAttempt& a : r.attempts) {
    // A repeated begin of the same lease is a no-op, the closing of older open attempts included.
    if (a.attemptID == attemptID) return ok();
    // An attempt still open when a new one begins was cut off, for instance by a crash. It is
    // closed here because the cleanup keeps an unfinished receipt as long as one of its attempts
    // is open.
    if (a.open()) {
      a.result = std::string(ResultInterrupted);
      a.errorCode = std::string(CodeClientInterrupted);
      a.finishedAt = at;
    }
  }
  DownloadAttempt next;
  next.attemptID = std::string(attemptID);
  next.startedAt = at;
  r.attempts.push_back(std::move(next));
  // Drops from the front, so the newest attempts remain, including the one just added.
  if (r.attempts.size() > MaxReceiptAttempts) {
    r.attempts.erase(r.attempts.begin(), r.attempts.end() - MaxReceiptAttempts);
  }
  r.updatedAt = at;
  return Write(r);
}

// Records the finished file but leaves the attempt as it is; SetReportState closes it later with
// its result.
Status DownloadJournal::MarkTransferred(std::string_view clientID, std::string_view jobID,
                                        std::string_view fingerprint, std::int64_t bytes,
                                        std::string_view targetPath, std::string_view sha256) const {
  std::lock_guard lock(journalLock());
  auto loaded = Load(clientID, jobID);
  if (!loaded) return fail(loaded.error());
  // The receipt must still belong to the same instruction and target, or the size and hash would
  // be credited to a different download.
  if (!loaded->has_value() || (*loaded)->instructionSHA256 != fingerprint ||
      (*loaded)->targetPath != targetPath) {
    return fail(ErrJournalMissingOrChanged);
  }
  // An empty file does not count as a completed download. 64 is the length of a SHA-256 in hex
  // digits; only the length is checked.
  if (bytes <= 0 || sha256.size() != 64) return fail(ErrJournalInvalidCompletion);
  DownloadReceipt r = std::move(**loaded);
  r.phase = std::string(PhaseTransferred);
  r.bytes = bytes;
  r.sha256 = std::string(sha256);
  r.updatedAt = now();
  return Write(r);
}

Status DownloadJournal::SetReportState(std::string_view clientID, std::string_view jobID,
                                       std::string_view attemptID, std::string_view result,
                                       std::string_view errorText, std::string_view reportState) const {
  std::lock_guard lock(journalLock());
  if (reportState != ReportPending && reportState != ReportAcknowledged && reportState != ReportLeaseLost) {
    return fail(ErrInvalidReportState);
  }
  auto loaded = Load(clientID, jobID);
  if (!loaded) return fail(loaded.error());
  // No receipt, or no such attempt below, is not an error: a job can fail before BeginAttempt has
  // written anything, and old attempts are dropped from long receipts.
  if (!loaded->has_value()) return ok();
  DownloadReceipt r = std::move(**loaded);
  auto it = std::find_if(r.attempts.rbegin(), r.attempts.rend(),
                         [&](const DownloadAttempt& a) { return a.attemptID == attemptID; });
  if (it == r.attempts.rend()) return ok();
  Time at = now();
  // An attempt can be set more than once, such as pending first and acknowledged later. The last
  // call wins, its finishing time included.
  it->result = std::string(result);
  it->errorCode = compactErrorCode(errorText);
  it->reportState = std::string(reportState);
  it->finishedAt = at;
  r.updatedAt = at;
  return Write(r);
}

Status DownloadJournal::MarkPostProcessed(std::string_view clientID, std::string_view jobID,
                                          std::string_view targetPath, std::string_view sha256,
                                          std::string_view destinationPath) const {
  std::lock_guard lock(journalLock());
  auto loaded = Load(clientID, jobID);
  if (!loaded) return fail(loaded.error());
  // The hash ties the archive step to the exact file that was recorded. A receipt already
  // post-processed passes as well, so the step can be recorded again.
  if (!loaded->has_value() || (*loaded)->targetPath != targetPath || (*loaded)->sha256 != sha256 ||
      !isDone(**loaded)) {
    return fail(ErrArchiveReceiptMismatch);
  }
  // The destination must exist before the phase moves on. The look does not follow links, so a
  // symbolic link is neither a file nor a directory here and is refused.
  auto st = fs::lookNoFollow(std::string(destinationPath));
  if (!st || !st->has_value() || (!S_ISREG((*st)->st_mode) && !S_ISDIR((*st)->st_mode))) {
    return fail(ErrArchiveDestinationMissing);
  }
  DownloadReceipt r = std::move(**loaded);
  r.archiveDestinationKind = std::string(S_ISDIR((*st)->st_mode) ? ArchiveKindDirectory : ArchiveKindFile);
  r.archiveDestination = std::string(destinationPath);
  r.phase = std::string(PhasePostProcessed);
  r.updatedAt = now();
  return Write(r);
}

// False means that the receipt was kept, which is no error. Whether the job is settled is the
// caller's knowledge; the journal adds its own condition that the download is finished and a
// success was acknowledged.
Result<bool> DownloadJournal::ForgetAcknowledgedSuccess(std::string_view clientID, std::string_view jobID,
                                                        bool settled) const {
  std::lock_guard lock(journalLock());
  auto loaded = Load(clientID, jobID);
  if (!loaded) return fail(loaded.error());
  if (!loaded->has_value() || !settled || !isDone(**loaded)) return false;
  // Any attempt may carry the acknowledged success, not just the last one.
  bool acknowledged = std::any_of((*loaded)->attempts.begin(), (*loaded)->attempts.end(), [](const auto& a) {
    return a.result == "SUCCESS" && a.reportState == ReportAcknowledged;
  });
  if (!acknowledged) return false;
  auto path = filename(clientID, jobID);
  if (!path) return fail(path.error());
  if (auto st = fs::removeFile(*path); !st) return fail(st.error());
  return true;
}

// Removes this client's receipts last updated before the cutoff and returns how many went; one
// updated exactly at the cutoff stays. Two kinds qualify: unfinished downloads with nothing open
// or pending, and finished ones whose success was never confirmed.
Result<int> DownloadJournal::PruneOldUnfinished(const Context& ctx, std::string_view clientID,
                                                Time cutoff) const {
  std::lock_guard lock(journalLock());
  // A kill between writing a receipt or a history view and its rename leaves the temporary file; nothing
  // else ever removes it. Another process on this configuration may be inside such a write right now, on a
  // disk whose flush takes minutes: only a file whose writer has ended goes (names without a writer, of an
  // older program, after a minute unchanged).
  auto temps = removeOrphanedTempFiles(Dir, {".receipt-", ".history-view-"}, std::chrono::minutes(1));
  // A failure to remove temporary files is passed over, and the receipts are still swept.
  if (temps && *temps > 0) {
    log::printf("download journal cleanup: {} temporary files", *temps);
  }
  auto entries = fs::listDir(Dir);
  if (!entries) return fail(entries.error());
  if (!entries->has_value()) return 0;
  int removed = 0;
  for (const fs::DirEntry& e : **entries) {
    if (auto err = ctx.err()) return fail(*err);
    if (e.dir || e.link) continue;
    auto dot = e.name.rfind('.');
    if (dot == std::string::npos || e.name.substr(dot) != ".json") continue;
    std::string path = joinPath(Dir, e.name);
    auto info = fs::lookNoFollow(path);
    // A file that cannot be examined is skipped, so it does not stop the cleanup of the others.
    if (!info || !info->has_value() || !S_ISREG((*info)->st_mode) || (*info)->st_size > MaxReceiptFileBytes) {
      continue;
    }
    auto r = readHistoryReceipt(path);
    if (!r || r->clientID != clientID || !(r->updatedAt < cutoff)) continue;
    if (r->phase == PhaseDownloading) {
      bool settledAttempts =
          std::all_of(r->attempts.begin(), r->attempts.end(),
                      [](const DownloadAttempt& a) { return !a.open() && a.reportState != ReportPending; });
      if (!settledAttempts) continue;
    } else if (!unconfirmedSuccess(*r)) {
      continue;
    }
    // While partial files remain, the receipt stays with them. runJobLoop sweeps old partials
    // before it calls this, so both can go in the same start.
    if (!partialsGone(r->targetPath)) continue;
    // Deletes only a file whose name matches the ids inside it; a receipt stored under another
    // name is left alone.
    auto own = filename(r->clientID, r->jobID);
    if (!own || baseName(*own) != e.name) continue;
    // A failed removal is just not counted; the receipt is still there for the next cleanup.
    if (fs::removeFile(path)) ++removed;
  }
  return removed;
}

}  // namespace qm::worker
