// The archive queue: the persistent work list of archive post-processing, one small JSON record per job in
// one folder. Records survive restarts; a record a crash left behind is taken up again, and one that keeps
// cutting its process short is given up. All work runs on the caller's task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/byte_source.h"
#include "archive/errors.h"
#include "archive/pipeline.h"
#include "archive/remove_sources.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace qm::archive {

inline constexpr Sentinel ErrLayoutInvalid{"archive_layout_invalid"};
inline constexpr Sentinel ErrQueueInvalidSource{"archive_queue_invalid_source"};
inline constexpr Sentinel ErrQueueIdentityMissing{"archive_queue_identity_missing"};
inline constexpr Sentinel ErrQueueSourceChanged{"archive_queue_source_changed"};
inline constexpr Sentinel ErrQueuePolicyChanged{"archive_queue_policy_changed"};
inline constexpr Sentinel ErrQueueInvalidFile{"archive_queue_invalid_file"};
inline constexpr Sentinel ErrQueueInvalidRecord{"archive_queue_invalid_record"};
inline constexpr Sentinel ErrQueueInvalidDepth{"archive_queue_invalid_depth"};
inline constexpr Sentinel ErrQueueInvalidLayout{"archive_queue_invalid_layout"};
inline constexpr Sentinel ErrQueueTooManyVolumes{"archive_queue_too_many_volumes"};
inline constexpr Sentinel ErrQueueInvalidStatus{"archive_queue_invalid_status"};
inline constexpr Sentinel ErrQueueJobNotFound{"archive_queue_job_not_found"};
inline constexpr Sentinel ErrQueueNotFailed{"archive_queue_not_failed"};
inline constexpr Sentinel ErrCleanupStagingMissing{"archive_cleanup_staging_missing"};
inline constexpr Sentinel ErrCleanupDestinationMissing{"archive_cleanup_destination_missing"};
inline constexpr Sentinel ErrCleanupJournalUnavailable{"archive_cleanup_journal_unavailable"};
// A record whose extraction cut its process short this many times is failed instead of taken again.
inline constexpr Sentinel ErrExtractionInterrupted{"archive_extraction_interrupted"};
inline constexpr int MaxInterruptedStarts = 3;
// An extraction that reports no progress for this long is ended like a hang and fails with this code.
inline constexpr Sentinel ErrExtractionStalled{"archive_extraction_stalled"};

inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusExtracting = "extracting";
inline constexpr std::string_view StatusCompleted = "completed";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::size_t MaxRecordBytes = 131072;
inline constexpr std::string_view RecordTempPrefix = ".archive-record-";
// The temporary-file prefix of this process's record writes: RecordTempPrefix and the writer's identity.
std::string recordTempPrefix();
inline constexpr std::string_view OwnerLockName = ".archive-queue.lock";

struct Policy {
  std::string Layout;  // "separate" or "same"; empty means "separate"
  bool DeleteOriginal = false;
  Result<Policy> validated() const;
};

struct Item {
  int Version = 1;
  std::string ClientID;
  std::string JobID;
  std::string Source;
  std::string SHA256;
  std::string Status;
  std::string Destination;
  std::string ErrorCode;
  Time UpdatedAt{};
  std::string Layout;
  bool PolicySnapshot = false;
  int NestedDepth = 0;
  bool DeleteOriginal = false;
  std::string StagingDir;
  bool CleanupPending = false;
  std::vector<CleanupFile> CleanupFiles;
  bool OriginalDeleted = false;
  std::string VolumeSignature;
  std::string Phase;
  std::int64_t ProgressBytes = 0;
  std::int64_t ProgressTotalBytes = 0;

  // A completed record with nothing left to do.
  bool settled() const { return Status == StatusCompleted && !CleanupPending && StagingDir.empty(); }
};

std::string encodeItem(const Item& it);
Result<Item> decodeItem(std::string_view text);

using BeforeRemoveFn =
    std::function<Status(const std::string& clientID, const std::string& jobID, const std::string& source,
                         const std::string& sha256, const std::string& destination)>;

// Beside a record, under a name the listing never returns: how many runs took the record and were cut off
// before they could record an outcome.
std::string startsPath(const std::string& recordPath);

// Built literally by its users. Several objects may serve one folder; each has its own lock, and one at a
// time processes it (TryOwn).
struct Queue {
  std::string Dir;
  bool OnlyPlanned = false;
  BeforeRemoveFn BeforeRemove;
  // Seams for tests: the extraction's options (its checkpoints and free space) and named steps of the
  // queue's own ("record-saved", "before-hook", "removed", and the publisher's).
  ExtractOptions Extract{};
  std::function<void(std::string_view step)> Checkpoint;
  // How long the work on a record (from the source's verification until publishing) may go without a sign
  // of life: progress, bytes hashed or read, a 7-Zip run's activity (archive/liveness.h).
  std::chrono::nanoseconds StallLimit = std::chrono::minutes(15);
  // Takes the exclusive lock of the folder's owner file like flock(fd, LOCK_EX | LOCK_NB): 0, or -1 with
  // errno. Unset, flock itself; a seam for file systems without locks.
  std::function<int(int fd)> LockOwnerFile;
  std::mutex mu{};

  Status EnqueuePlanned(const std::string& clientID, const std::string& jobID, const std::string& source,
                        const std::string& digest, const Policy& policy, int nestedDepth);
  // Works the first due record of the client to its next resting state. processed is false when nothing
  // was due or nothing could be taken.
  std::pair<bool, Status> ProcessOnePolicy(const Context& ctx, const std::string& clientID,
                                           const Limits& limits, int nestedDepth, const Policy& policy);
  Status Retry(const std::string& clientID, const std::string& jobID);
  Result<std::vector<Item>> History(const std::string& clientID, int limit);
  Result<bool> FinishedForJob(const std::string& clientID, const std::string& jobID);

  // Processing owns the folder: ProcessOnePolicy takes an exclusive lock on a file in it, which this object
  // keeps until Disown or its end and the system drops with the process, so a killed worker never blocks
  // the next. While another object (of this process or another) holds it, TryOwn is false and
  // ProcessOnePolicy returns at once with nothing processed: only the worker that took a record writes it.
  // On a file system without file locks the folder is worked without one (logged once): the program's
  // single-instance lock keeps it to one process, and the objects of this process still exclude each other.
  // Taking the folder removes the temporary record files whose writer has ended.
  Result<bool> TryOwn();
  void Disown();
  // For the caller that has cancelled the context of its processing call: the run in work stops counting as
  // cut off at once, by the removal of its count and nothing else, so it waits for no save in flight and no
  // flush; a process that ends before the work has unwound (a flush, a removal) has made an orderly stop,
  // and the record it leaves is taken again like a queued one. No progress is saved after it; the work still
  // records its own outcome.
  void RecordStop();

  Result<std::string> itemPath(const std::string& clientID, const std::string& jobID) const;
  // found is false for an absent file.
  Result<std::pair<bool, Item>> load(const std::string& path) const;
  Status save(const std::string& path, const Item& it) const;
  Result<std::vector<std::string>> list() const;

 private:
  UniqueFd owner_;
  // Held instead of the lock where the file system has none: this process's claim on the folder.
  std::shared_ptr<void> localClaim_;
  // Guarded by stopMu_, which is never held across a flush: the count of cut-off runs that the run in work
  // wrote (empty when none). mu may be held when stopMu_ is taken, never the other way round.
  std::mutex stopMu_;
  std::string countPath_;
  std::atomic<bool> stopped_{false};
  bool ownerBusyLogged_ = false;
  bool noLockLogged_ = false;

  Status finishCompleted(const Context& ctx, const std::string& path, Item& it);
  Status cleanupSources(const Context& ctx, const std::string& path, Item& it);
  Result<bool> tryOwnLocked();
  void checkpoint(std::string_view step) const {
    if (Checkpoint) Checkpoint(step);
  }
};

// The code part of an error's text, as stored in a failed record: up to the first ":", at most 100 bytes,
// only ASCII letters, digits, "-", "." and "_"; anything else (an empty code too) is
// "archive_extraction_failed".
std::string compactQueueError(const Error& err);

}  // namespace qm::archive
