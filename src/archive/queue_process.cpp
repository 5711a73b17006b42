// Processing of the archive queue: taking the first due record, working it outside the lock, recording the
// outcome, and the completion step that verifies the result before anything is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "archive/byte_source.h"
#include "archive/liveness.h"
#include "archive/publish.h"
#include "archive/queue.h"
#include "archive/tree_walk.h"
#include "archive/volumes.h"
#include "base/files.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/random.h"

namespace qm::archive {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kProgressSaveEvery = std::chrono::seconds(2);

// Failures of the completion step that no later call can mend: the record is completed with the code, its
// sources stay, and it stops being due so it never holds up the records behind it.
constexpr std::string_view kSettlingCodes[] = {
    "archive_source_changed",
    "archive_source_not_regular",
    "archive_published_file_changed",
    "archive_published_file_missing",
    "archive_published_directory_changed",
    "archive_cleanup_destination_missing",
    "archive_cleanup_staging_missing",
    "archive_staging_invalid",
    "archive_publish_intent_invalid",
    "archive_destination_exists",
    "archive_unsafe_path",
    "download_journal_archive_receipt_mismatch",
    "download_journal_archive_destination_missing",
};

bool settlesForGood(const Error& e) {
  if (isContextEnd(e)) return false;
  std::string code = compactQueueError(e);
  return std::find(std::begin(kSettlingCodes), std::end(kSettlingCodes), code) != std::end(kSettlingCodes);
}

int readStarts(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text || !*text) return 0;
  int n = 0;
  auto [end, ec] = std::from_chars((*text)->data(), (*text)->data() + (*text)->size(), n);
  if (ec != std::errc() || n < 0) return 0;
  return n;
}

// The count of cut-off runs goes through a temporary file and a rename but is not flushed: it must outlive
// the process, not the machine (a count lost to a power cut only gives the record one more run), and so its
// write costs no flush on a slow disk.
Status writeCount(const std::string& path, int n) {
  return writeFileAtomic(path, std::to_string(n), 0600, recordTempPrefix(), FileFlush::None);
}

// The extracted and published data on disk before the first source goes.
Status syncFileSystemOf(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  if (::syncfs(fd.get()) != 0) return fail(pathError("sync", path, errno));
  return ok();
}

// The source's base name as log lines and error texts show it: the server chose it.
std::string baseOf(const std::string& p) {
  return printableName(baseName(p));
}

// The record as the owner its extraction names in its marker: part of the record's file name, which is
// already a digest of the client and job ids (32 hex digits keep the marker small).
std::string recordOwner(const std::string& recordPath) {
  return baseName(recordPath).substr(0, 32);
}

// Ends the work's context when it shows no sign of life for too long: a 7-Zip child (or a reader) that hangs
// would otherwise hold the queue until the process is killed, and then again at every start. Every step
// shows that it is alive, by its progress or by beats through the work's context (bytes hashed, read or
// written, a child program's activity); a step that no cancellation could end (a flush, a removal) holds
// the watch while it runs. Watching ends once publishing begins.
class StallWatch final : public Liveness {
 public:
  StallWatch(Canceler cancel, std::chrono::nanoseconds limit)
      : cancel_(std::move(cancel)), limit_(limit), last_(SteadyClock::now()), thread_([this] { run(); }) {}
  ~StallWatch() override { finish(); }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Joins the watch thread here, not where the last reference goes: the thread may still be inside the
  // cancellation it started, and a callback of the context it cancels can hold the last reference to this
  // watch, whose destructor would then join the thread from the thread itself.
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  void report(std::string_view phase) {
    {
      std::lock_guard lock(mu_);
      watching_ = phase != "publishing";
      last_ = SteadyClock::now();
    }
    cv_.notify_all();
  }
  // The watch thread wakes when the limit of the last sign is due and looks again; a beat needs no wake.
  void beat() override {
    std::lock_guard lock(mu_);
    last_ = SteadyClock::now();
  }
  void hold() override {
    std::lock_guard lock(mu_);
    ++holds_;
  }
  void release() override {
    {
      std::lock_guard lock(mu_);
      --holds_;
      last_ = SteadyClock::now();
    }
    cv_.notify_all();
  }
  bool stalled() const {
    std::lock_guard lock(mu_);
    return stalled_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (!watching_ || holds_ > 0) {
        cv_.wait(lock);
        continue;
      }
      auto due = last_ + limit_;
      if (SteadyClock::now() >= due) {
        stalled_ = true;
        watching_ = false;
        lock.unlock();
        cancel_.cancel();
        lock.lock();
        continue;
      }
      cv_.wait_until(lock, due);
    }
  }

  Canceler cancel_;
  const std::chrono::nanoseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool watching_ = true;  // the work begins with the source's verification
  bool stalled_ = false;
  int holds_ = 0;
  SteadyClock::time_point last_;
  std::jthread thread_;  // last: joined before the state it reads goes
};

// Saves the progress of the record in work on a thread of its own, so that the extraction never waits for
// a flush: a report hands over the latest figures and returns. A report of a new phase asks for a save; one
// of the same phase does when no save is in flight and the last one ended at least kProgressSaveEvery ago,
// so a disk whose flushes are slow gets fewer saves, never a slower extraction. Figures that arrive while a
// save is in flight go with the next one.
class ProgressSaver {
 public:
  // save writes the record with the figures filled in; savedPhase is the phase the record holds on disk.
  ProgressSaver(std::string savedPhase, ProgressFn save)
      : save_(std::move(save)), savedPhase_(std::move(savedPhase)), thread_([this] { run(); }) {}
  ~ProgressSaver() { finish(); }
  ProgressSaver(const ProgressSaver&) = delete;
  ProgressSaver& operator=(const ProgressSaver&) = delete;

  void report(std::string_view phase, std::int64_t bytes, std::int64_t total) {
    std::lock_guard lock(mu_);
    phase_ = std::string(phase);
    bytes_ = bytes;
    total_ = total;
    const bool due = phase_ != savedPhase_ ||
                     (!saving_ && (!lastEnd_ || SteadyClock::now() - *lastEnd_ >= kProgressSaveEvery));
    if (!due || wanted_) return;
    wanted_ = true;
    cv_.notify_all();
  }
  // Waits for a save in flight (the outcome that follows must not be overwritten by it) and drops any
  // that has not begun.
  void finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || wanted_; });
      if (done_) return;
      wanted_ = false;
      saving_ = true;
      savedPhase_ = phase_;
      const std::string phase = phase_;
      const std::int64_t bytes = bytes_, total = total_;
      lock.unlock();
      save_(phase, bytes, total);
      lock.lock();
      saving_ = false;
      lastEnd_ = SteadyClock::now();
    }
  }

  const ProgressFn save_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string savedPhase_, phase_;
  std::int64_t bytes_ = 0, total_ = 0;
  bool wanted_ = false, saving_ = false, done_ = false;
  std::optional<SteadyClock::time_point> lastEnd_;
  std::thread thread_;  // last: started once the state it reads is there
};

// A record that failed or settled has no extraction left that could use a temporary folder of its
// destination: what a killed run left goes now, not at a next extraction that may never come.
void sweepTemporaryFolders(const Item& it) {
  removeStaleTempFolders(it.Source + ".extracted");
}

}  // namespace

std::pair<bool, Status> Queue::ProcessOnePolicy(const Context& ctx, const std::string& clientID,
                                                const Limits& limits, int nestedDepth, const Policy& policy) {
  auto p = policy.validated();
  if (!p) return {false, fail(p.error())};
  if (nestedDepth < 0 || nestedDepth > MaxNestedDepth) return {false, fail(ErrNestedDepthInvalid)};

  std::unique_lock lock(mu);
  auto paths = list();
  if (!paths) return {false, fail(paths.error())};
  if (paths->empty()) return {false, ok()};
  auto owned = tryOwnLocked();
  if (!owned) return {false, fail(owned.error())};
  if (!*owned) {
    if (!ownerBusyLogged_) log::line("archive queue is worked by another worker; waiting for it");
    ownerBusyLogged_ = true;
    return {false, ok()};
  }
  std::string path;
  Item it;
  for (const auto& candidate : *paths) {
    auto loaded = load(candidate);
    if (!loaded || !loaded->first) continue;
    const Item& c = loaded->second;
    if (c.ClientID != clientID || (OnlyPlanned && !c.PolicySnapshot)) continue;
    bool due = c.Status == StatusQueued || c.Status == StatusExtracting ||
               (c.Status == StatusCompleted && (c.CleanupPending || !c.StagingDir.empty()));
    if (!due) continue;
    path = candidate;
    it = std::move(loaded->second);
    break;
  }
  if (path.empty()) return {false, ok()};
  if (it.Status == StatusCompleted) {
    lock.unlock();
    return {true, finishCompleted(ctx, path, it)};
  }

  int depth = nestedDepth;
  if (it.PolicySnapshot) {
    depth = it.NestedDepth;
  } else if (it.Status == StatusQueued) {
    it.Layout = p->Layout;
    it.DeleteOriginal = p->DeleteOriginal;
  }

  // A record whose runs keep ending with the process (a crash or a hang in its archive) would otherwise be
  // taken again at every start; after a few such runs it fails and the queue moves on.
  const std::string starts = startsPath(path);
  const int cutOff = readStarts(starts);
  if (cutOff >= MaxInterruptedStarts) {
    it.Status = StatusFailed;
    it.Phase = StatusFailed;
    it.ErrorCode = ErrExtractionInterrupted.text;
    it.UpdatedAt = now();
    if (auto s = save(path, it); !s) return {true, s};
    ::unlink(starts.c_str());
    lock.unlock();
    sweepTemporaryFolders(it);
    return {true, fail(errorf("{}: {} was cut short {} times", ErrExtractionInterrupted.text,
                              baseOf(it.Source), cutOff))};
  }
  {
    // A run taken after its caller stopped cannot be cut off: it ends at once with the cancellation. Under
    // the stop's own lock, so that a stop either comes first or finds the count to remove.
    std::lock_guard stopLock(stopMu_);
    stopped_ = ctx.canceled();
    if (!stopped_) {
      if (auto s = writeCount(starts, cutOff + 1); !s) return {false, s};
      countPath_ = starts;
    }
  }
  it.Status = StatusExtracting;
  it.Phase = "verifying";
  it.ProgressBytes = 0;
  it.ProgressTotalBytes = 0;
  it.UpdatedAt = now();
  if (auto s = save(path, it); !s) {
    // Not taken after all: the count goes back to what it was, unless a stop cleared it meanwhile.
    std::lock_guard stopLock(stopMu_);
    if (!countPath_.empty()) {
      if (cutOff > 0) {
        (void)writeCount(starts, cutOff);
      } else {
        ::unlink(starts.c_str());
      }
      countPath_.clear();
    }
    return {false, s};
  }
  lock.unlock();
  checkpoint("record-saved");

  auto [cancelable, cancelWork] = withCancel(ctx);
  std::shared_ptr<StallWatch> watch;
  if (StallLimit > std::chrono::nanoseconds::zero())
    watch = std::make_shared<StallWatch>(cancelWork, StallLimit);
  const Context workCtx = watch ? withLiveness(cancelable, watch) : cancelable;
  // The saver's own copy of the record: the work changes its record after publishing, when saves are over.
  ProgressSaver saver(it.Phase, [this, &path, it = it](std::string_view phase, std::int64_t bytes,
                                                       std::int64_t total) mutable {
    it.Phase = std::string(phase);
    it.ProgressBytes = bytes;
    it.ProgressTotalBytes = total;
    it.UpdatedAt = now();
    {
      std::lock_guard l(mu);
      if (stopped_ || !save(path, it)) return;
    }
    if (total > 0) {
      if (phase == "extracting") {
        log::printf("archive extraction: {} {}/{} bytes ({}%)", baseOf(it.Source), bytes, total,
                    bytes * 100 / total);
      } else if (phase == "publishing") {
        log::printf("archive extraction: {} {}/{} bytes ({}%), publishing", baseOf(it.Source), bytes, total,
                    bytes * 100 / total);
      }
    }
  });
  ProgressFn progress = [&](std::string_view phase, std::int64_t bytes, std::int64_t total) {
    if (watch) watch->report(phase);
    it.Phase = std::string(phase);
    it.ProgressBytes = bytes;
    it.ProgressTotalBytes = total;
    saver.report(phase, bytes, total);
  };

  std::string destination;
  Status work = [&]() -> Status {
    auto digest = fileDigest(workCtx, it.Source);
    if (!digest) return fail(digest.error());
    if (*digest != it.SHA256) return fail(ErrSourceChanged);
    ExtractOptions options = Extract;
    options.owner = recordOwner(path);
    auto folder =
        ExtractVerifiedNestedProgress(workCtx, it.Source, it.SHA256, depth, progress, limits, options);
    if (!folder) return fail(folder.error());
    progress("publishing", it.ProgressBytes, it.ProgressTotalBytes);
    if (it.Layout == "same") {
      auto target = PublishSameDirectory(workCtx, it.Source, *folder, Checkpoint);
      if (!target) return fail(target.error());
      destination = *target;
      it.StagingDir = *folder;
    } else {
      destination = *folder;
    }
    if (it.DeleteOriginal) {
      auto files = snapshotCleanupFiles(workCtx, it.Source, it.SHA256);
      if (!files) return fail(files.error());
      std::vector<std::string> volumePaths;
      for (const auto& f : *files) volumePaths.push_back(f.Path);
      auto signature = volumeSignature(workCtx, volumePaths);
      if (!signature) return fail(signature.error());
      it.CleanupFiles = std::move(*files);
      it.VolumeSignature = std::move(*signature);
    }
    return ok();
  }();

  const bool stalled = watch && watch->stalled() && !ctx.canceled();
  if (watch) watch->finish();
  watch.reset();
  saver.finish();
  if (!work && stalled) {
    log::printf("archive extraction stalled: {} showed no sign of life for {}", baseOf(it.Source),
                formatDuration(StallLimit));
    work = fail(Error::withIdentity(
        ErrExtractionStalled,
        fmt::format("{}: no progress for {}", ErrExtractionStalled.text, formatDuration(StallLimit))));
  }
  lock.lock();
  if (!work && !stalled && isContextEnd(work.error())) {
    it.Status = StatusQueued;
    it.Phase.clear();
  } else if (!work) {
    it.Status = StatusFailed;
    it.Phase = StatusFailed;
    it.ErrorCode = compactQueueError(work.error());
  } else {
    it.Status = StatusCompleted;
    it.Destination = destination;
    it.ErrorCode.clear();
    it.Phase = StatusCompleted;
    it.CleanupPending = it.DeleteOriginal;
  }
  it.UpdatedAt = now();
  Status saved = save(path, it);
  {
    // The run ended on its own, whatever the save did: it was not cut off.
    std::lock_guard stopLock(stopMu_);
    ::unlink(starts.c_str());
    countPath_.clear();
  }
  lock.unlock();
  if (!saved) return {true, saved};
  if (!work) {
    if (it.Status == StatusFailed) sweepTemporaryFolders(it);
    return {true, work};
  }
  if (auto f = finishCompleted(ctx, path, it); !f) return {true, f};
  log::printf("archive extraction finished: {} -> {}", baseOf(it.Source), printableName(it.Destination));
  return {true, ok()};
}

Status Queue::cleanupSources(const Context& ctx, const std::string& path, Item& it) {
  if (it.Layout == "same") {
    if (it.StagingDir.empty()) return fail(ErrCleanupStagingMissing);
    if (auto s = VerifyPublishedSameDirectory(ctx, it.Source, it.StagingDir); !s) return s;
  } else if (!finishedDirectory(it.Destination, it.SHA256, it.VolumeSignature)) {
    return fail(ErrCleanupDestinationMissing);
  }
  if (!BeforeRemove) return fail(ErrCleanupJournalUnavailable);
  for (const auto& f : it.CleanupFiles) {
    auto d = fileDigest(ctx, f.Path);
    if (!d) {
      if (isContextEnd(d.error())) return fail(d.error());
      struct stat st {};
      if (::lstat(f.Path.c_str(), &st) != 0 && errno == ENOENT) continue;
      return fail(ErrSourceChanged);
    }
    if (*d != f.SHA256) return fail(ErrSourceChanged);
  }
  if (auto s = syncFileSystemOf(it.Destination); !s) return s;
  checkpoint("before-hook");
  if (auto s = BeforeRemove(it.ClientID, it.JobID, it.Source, it.SHA256, it.Destination); !s) return s;
  if (auto s = cleanupOriginalFiles(ctx, it.CleanupFiles, [&](const std::string&) { checkpoint("removed"); });
      !s) {
    return s;
  }
  it.CleanupPending = false;
  it.OriginalDeleted = true;
  it.UpdatedAt = now();
  std::lock_guard l(mu);
  return save(path, it);
}

Status Queue::finishCompleted(const Context& ctx, const std::string& path, Item& it) {
  auto settle = [&](const Error& err) -> Status {
    it.ErrorCode = compactQueueError(err);
    it.CleanupPending = false;
    it.StagingDir.clear();
    it.UpdatedAt = now();
    log::printf("archive cleanup given up for {}: {} (sources kept)", baseOf(it.Source), err);
    {
      std::lock_guard l(mu);
      if (auto s = save(path, it); !s) return s;
    }
    sweepTemporaryFolders(it);
    return fail(err);
  };
  if (it.CleanupPending) {
    if (auto s = cleanupSources(ctx, path, it); !s) return settlesForGood(s.error()) ? settle(s.error()) : s;
  }
  if (!it.StagingDir.empty()) {
    struct stat st {};
    const bool present = ::lstat(it.StagingDir.c_str(), &st) == 0;
    const int lookErr = errno;
    if (present && !extractionOwnedBy(it.StagingDir, recordOwner(path))) {
      // Only an extraction made for this record is ever removed as its staging tree; anything else there
      // (another record's finished destination) stays.
      log::printf("archive staging folder kept for {}: not this record's extraction", baseOf(it.Source));
    } else if (present) {
      if (it.Layout == "same") {
        // The staging tree holds the data until the publication is proven; one that does not verify keeps it.
        if (auto s = VerifyPublishedSameDirectory(ctx, it.Source, it.StagingDir); !s) {
          return settlesForGood(s.error()) ? settle(s.error()) : s;
        }
      }
      // Moved under one of the extraction's temporary names first: a removal cut short leaves a folder the
      // next extraction's sweep knows, never a half-removed tree under the staging name.
      if (::chmod(it.StagingDir.c_str(), 0700) != 0) return fail(pathError("chmod", it.StagingDir, errno));
      std::string doomed = joinPath(dirName(it.StagingDir), tempFolderPrefix(it.StagingDir) + randomHex(8));
      if (::rename(it.StagingDir.c_str(), doomed.c_str()) != 0)
        return fail(pathError("rename", it.StagingDir, errno));
      if (auto s = removeTree(doomed); !s) return s;
    } else if (lookErr == ENOENT) {
      removeStaleTempFolders(it.StagingDir);
    } else {
      return fail(pathError("lstat", it.StagingDir, lookErr));
    }
    it.StagingDir.clear();
    it.UpdatedAt = now();
    std::lock_guard l(mu);
    if (auto s = save(path, it); !s) return s;
  }
  sweepTemporaryFolders(it);
  return ok();
}

}  // namespace qm::archive
