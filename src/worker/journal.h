// The download journal: one small receipt per job the client worked on, kept beside the configuration file.
// It keeps a job's target stable across leases and restarts, refuses to continue a job whose source changed,
// proves a download that an earlier lease already finished, and records every attempt with its report state.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace qm::api {
struct DownloadInstruction;
}

namespace qm::worker {

// Phases of a receipt.
inline constexpr std::string_view PhaseDownloading = "downloading";
inline constexpr std::string_view PhaseTransferred = "transferred";
inline constexpr std::string_view PhasePostProcessed = "postprocessed";

// Report states of an attempt.
inline constexpr std::string_view ReportPending = "pending";
inline constexpr std::string_view ReportAcknowledged = "acknowledged";
inline constexpr std::string_view ReportLeaseLost = "lease_lost";

// Kinds of an archive destination.
inline constexpr std::string_view ArchiveKindFile = "file";
inline constexpr std::string_view ArchiveKindDirectory = "directory";

// The result and code of an attempt that was still open when the next one began.
inline constexpr std::string_view ResultInterrupted = "INTERRUPTED";
inline constexpr std::string_view CodeClientInterrupted = "client_interrupted";

// The journal's failures; each error carries the sentinel, so callers can test with qm::is.
inline constexpr Sentinel ErrJournalMissingIdentity{"download_journal_missing_identity"};
inline constexpr Sentinel ErrJournalInvalidRecord{"download_journal_invalid_record"};
inline constexpr Sentinel ErrAttemptMissingID{"download_attempt_missing_id"};
inline constexpr Sentinel ErrJournalSourceChanged{"download_journal_source_changed"};
inline constexpr Sentinel ErrJournalMissingOrChanged{"download_journal_missing_or_changed"};
inline constexpr Sentinel ErrJournalInvalidCompletion{"download_journal_invalid_completion"};
inline constexpr Sentinel ErrInvalidReportState{"invalid_report_state"};
inline constexpr Sentinel ErrPostProcessedDestinationMissing{"download_postprocessed_destination_missing"};
inline constexpr Sentinel ErrJournalFileChanged{"download_journal_file_changed"};
inline constexpr Sentinel ErrArchiveReceiptMismatch{"download_journal_archive_receipt_mismatch"};
inline constexpr Sentinel ErrArchiveDestinationMissing{"download_journal_archive_destination_missing"};
inline constexpr Sentinel ErrInvalidHistoryReceipt{"invalid_history_receipt"};
inline constexpr Sentinel ErrTargetNotRegularFile{"download_target_not_regular_file"};
inline constexpr Sentinel ErrFileModifiedDuringVerification{"download_file_modified_during_verification"};
// Load's decoding failures read "download_journal_invalid: <cause>" and VerifyCompleted's hashing failures
// "download_journal_file_invalid: <cause>", with the cause attached.

// The newest attempts a receipt keeps.
inline constexpr std::size_t MaxReceiptAttempts = 32;

struct DownloadAttempt {
  std::string attemptID;
  Time startedAt{};
  Time finishedAt{};  // zero while the attempt is open
  std::string result;
  std::string errorCode;
  std::string reportState;

  bool open() const { return isZero(finishedAt); }
  bool operator==(const DownloadAttempt&) const = default;
};

struct DownloadReceipt {
  int version = 1;
  std::string clientID;
  std::string jobID;
  std::string instructionSHA256;
  std::string targetPath;
  std::string phase;
  std::int64_t bytes = 0;
  std::string sha256;
  std::string archiveDestination;
  std::string archiveDestinationKind;
  Time updatedAt{};
  std::vector<DownloadAttempt> attempts;  // oldest first

  bool operator==(const DownloadReceipt&) const = default;
};

// One row of the local download history.
struct DownloadHistoryItem {
  std::string JobID;
  std::string Filename;
  std::string Phase;
  std::int64_t Bytes = 0;
  std::string LastResult;
  std::string LastErrorCode;
  std::string ReportState;
  int AttemptCount = 0;
  Time UpdatedAt{};
};

// A journal folder. A plain value: make one wherever needed; all values share one process-wide lock.
struct DownloadJournal {
  std::string Dir;

  // The receipt of a job, or nothing when it has none. Reads without the lock.
  Result<std::optional<DownloadReceipt>> Load(std::string_view clientID, std::string_view jobID) const;
  // Replaces the receipt file whole (temporary file, fsync, rename). The caller holds the journal lock.
  Status Write(const DownloadReceipt& receipt) const;

  // Opens an attempt for a lease; the same attempt id again changes nothing. sourceChangeAllowed lets a new
  // fingerprint replace the stored one after an acknowledged failure while still downloading.
  Status BeginAttempt(std::string_view clientID, std::string_view jobID, std::string_view fingerprint,
                      std::string_view targetPath, std::string_view attemptID,
                      bool sourceChangeAllowed = false) const;
  Status MarkTransferred(std::string_view clientID, std::string_view jobID, std::string_view fingerprint,
                         std::int64_t bytes, std::string_view targetPath, std::string_view sha256) const;
  // Records the completion status sent for an attempt and whether the server took it. errorText is reduced
  // with compactErrorCode. A job or attempt the journal does not know is not an error.
  Status SetReportState(std::string_view clientID, std::string_view jobID, std::string_view attemptID,
                        std::string_view result, std::string_view errorText,
                        std::string_view reportState) const;
  // Whether a receipt that Load returned proves a finished download at targetPath. Reads without the lock.
  Result<bool> VerifyCompleted(const Context& ctx, std::string_view fingerprint, std::string_view targetPath,
                               const DownloadReceipt& receipt) const;
  Status MarkPostProcessed(std::string_view clientID, std::string_view jobID, std::string_view targetPath,
                           std::string_view sha256, std::string_view destinationPath) const;
  // Deletes the receipt once a SUCCESS was acknowledged and the caller says the archive step is settled.
  Result<bool> ForgetAcknowledgedSuccess(std::string_view clientID, std::string_view jobID,
                                         bool settled) const;
  // Deletes receipts of abandoned downloads last changed before cutoff; returns how many went.
  Result<int> PruneOldUnfinished(const Context& ctx, std::string_view clientID, Time cutoff) const;

  // The receipt file's path: Dir / hex(SHA-256(client id, NUL, job id)) + ".json".
  Result<std::string> filename(std::string_view clientID, std::string_view jobID) const;

  // The history rows of a client, newest first; limit outside 1..100 means 100.
  Result<std::vector<DownloadHistoryItem>> History(const Context& ctx, std::string_view clientID,
                                                   int limit) const;
  // Hides one row (until its receipt changes again), or with all every row up to now.
  Status HideHistory(const Context& ctx, std::string_view clientID, std::string_view jobID, bool all) const;
};

// The process-wide journal lock. Everything that changes a journal folder holds it from load to write; it is
// taken last, and nothing waits for another lock while holding it.
std::mutex& journalLock();

// Reads a receipt for listings: version 1 and every identity field set, phase not checked.
Result<DownloadReceipt> readHistoryReceipt(const std::string& path);

// The snake_case code at the front of an error text: "http_404: not found" gives "http_404", anything that is
// not a plain code gives "error".
std::string compactErrorCode(std::string_view errorText);

// The lower-case hex SHA-256 of the instruction's compact JSON form.
Result<std::string> instructionFingerprint(const api::DownloadInstruction& instruction);

// Size and lower-case hex SHA-256 of a regular file, read in 1 MiB blocks with a cancellation check before
// each.
struct LocalFileHash {
  std::int64_t size = 0;
  std::string sha256;
};
Result<LocalFileHash> hashLocalFile(const Context& ctx, const std::string& path);

// Receipt encoding, shared by the journal and its history view.
std::string encodeReceipt(const DownloadReceipt& receipt);
Result<DownloadReceipt> decodeReceipt(std::string_view text);
// Journal times: UTC RFC 3339 with the fraction as needed; the zero time is written as year 1.
std::string formatJournalTime(Time t);
Result<Time> parseJournalTime(std::string_view text);

}  // namespace qm::worker
