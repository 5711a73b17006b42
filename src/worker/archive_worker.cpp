// The runner's archive step: finished archives are handed to the persistent queue with the job's own
// policy, and one worker task per run works that queue a record at a time.
#include <condition_variable>

#include "archive/pipeline.h"
#include "base/context.h"
#include "base/log.h"
#include "base/text.h"
#include "worker/journal.h"
#include "worker/runner.h"

namespace qm::worker {

struct Runner::ArchiveWorkerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Status Runner::enqueueArchive(const Context& ctx, const api::LeasedJob& job, const std::string& targetPath,
                              const std::string& sha256) {
  const auto& block = job.payload.archive_processing;
  if (!block || !block->enabled || !block->Validate()) return ok();
  if (!archive::Supported(targetPath)) return ok();
  std::shared_ptr<archive::Queue> queue = archiveQueue;
  if (!queue && !ArchiveQueueDir.empty()) {
    queue = std::make_shared<archive::Queue>();
    queue->Dir = ArchiveQueueDir;
    queue->OnlyPlanned = true;
  }
  if (!queue) {
    log::line("archive extraction not queued: archive_queue_dir_missing");
    return ok();
  }
  const archive::Policy policy{block->layout, block->delete_original};
  const std::string shownJob = printableName(job.job_id);
  Status st;
  for (std::size_t tryNo = 0;; ++tryNo) {
    st = queue->EnqueuePlanned(ClientID, job.job_id, targetPath, sha256, policy,
                               static_cast<int>(block->nested_depth));
    if (st) break;
    if (is(st.error(), archive::ErrQueueSourceChanged) || is(st.error(), archive::ErrQueuePolicyChanged)) {
      log::printf("archive enqueue failed job={}: {} (download remains completed)", shownJob, st.error());
      return ok();
    }
    // A disk that failed one write (full for a moment, a network share that dropped) may take the next.
    if (tryNo >= timing.enqueueWaits.size() || !ctx.wait_for(timing.enqueueWaits[tryNo])) break;
  }
  if (!st) {
    log::printf("archive enqueue failed job={}: {} (job reported for another try)", shownJob, st.error());
    return fail(Error::wrap(st.error(), "archive_enqueue_failed: %w"));
  }
  log::printf("archive extraction queued: {}", printableName(targetPath));
  return ok();
}

void Runner::runArchiveQueue(const Context& ctx) {
  if (!archiveQueue) return;
  const archive::Policy fallback{"separate", false};
  // Processing owns the queue folder; a worker of an earlier run that still unwinds keeps it until it ends,
  // and this one finds nothing to do until then.
  struct Disown {
    archive::Queue& q;
    ~Disown() { q.Disown(); }
  } disown{*archiveQueue};
  // Taking the folder at once clears what an earlier process left in it, records or not; one it cannot
  // take yet is taken, and cleared, by processing.
  (void)archiveQueue->TryOwn();
  while (!ctx.canceled()) {
    auto [worked, err] = archiveQueue->ProcessOnePolicy(ctx, ClientID, archive::Limits{}, 0, fallback);
    // A record that failed is logged even when the stop comes meanwhile; only the stop's own end of a
    // run is no failure.
    if (!err && !stoppedBy(ctx, err.error())) {
      // The error may name the source or a path in its folder, which the server chose: the log line escapes
      // what they hold.
      log::printf("archive post-processing failed: {} (see local archive history)", err.error());
      if (!ctx.wait_for(timing.archiveTick)) return;
    }
    if (worked) {
      auto history = archiveQueue->History(ClientID, 100);
      if (history) {
        DownloadJournal journal{JournalDir};
        for (const auto& it : *history) {
          if (it.settled()) (void)journal.ForgetAcknowledgedSuccess(ClientID, it.JobID, true);
        }
      }
      continue;
    }
    if (!ctx.wait_for(timing.archiveTick)) return;
  }
}

void Runner::startArchiveWorker(const Context& runCtx) {
  if (ArchiveQueueDir.empty()) return;
  // A worker of an earlier run that outlived its stop wait ends here before a new one starts.
  if (archiveWorker_.joinable()) archiveWorker_.join();
  auto [ctx, cancel] = withCancel(runCtx);
  cancelArchive_ = cancel;
  auto queue = std::make_shared<archive::Queue>();
  queue->Dir = ArchiveQueueDir;
  queue->OnlyPlanned = true;
  queue->Extract = ArchiveExtract;
  queue->BeforeRemove = [journalDir = JournalDir](const std::string& clientID, const std::string& jobID,
                                                  const std::string& source, const std::string& sha256,
                                                  const std::string& destination) {
    return DownloadJournal{journalDir}.MarkPostProcessed(clientID, jobID, source, sha256, destination);
  };
  archiveQueue = queue;
  archiveEnd_ = std::make_shared<ArchiveWorkerEnd>();
  archiveWorker_ = std::jthread([this, ctx = ctx, end = archiveEnd_] {
    runArchiveQueue(ctx);
    std::lock_guard lock(end->mu);
    end->done = true;
    end->cv.notify_all();
  });
  // The stop of a run is recorded the moment it comes, whatever the work still has to unwind and however
  // long the rest of the run takes to end: a process that ends on a quit leaves the record as a plain stop,
  // not as a run cut off.
  archiveStopper_ = std::jthread([ctx = ctx, cancel = cancel, queue](std::stop_token stop) {
    std::stop_callback ending(stop, [&] { cancel.cancel(); });
    ctx.wait();
    queue->RecordStop();
  });
}

void Runner::stopArchiveWorker() {
  if (!archiveEnd_) return;
  cancelArchive_.cancel();
  if (archiveStopper_.joinable()) archiveStopper_.join();
  std::unique_lock lock(archiveEnd_->mu);
  if (!archiveEnd_->cv.wait_for(lock, timing.archiveStopWait, [&] { return archiveEnd_->done; })) {
    log::line("archive worker shutdown timeout");
  }
}

}  // namespace qm::worker
