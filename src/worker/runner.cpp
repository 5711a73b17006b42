/*
 * Helpers shared by the parts of a run: defaults for an absent observer or configuration, the stop
 * mode, and the decision whether a job's receipt may go. The receipt decision combines the job's
 * archive request, the receipt's file name and the archive queue.
 */
#include "worker/runner.h"

#include "archive/pipeline.h"
#include "base/log.h"
#include "base/text.h"
#include "worker/journal.h"

namespace qm::worker {

observe::Observer& Runner::observer() {
  if (Observer) return *Observer;
  return nop_;
}

runtime::Config Runner::currentRuntimeConfig() const {
  if (RuntimeConfig) return RuntimeConfig->Current();
  runtime::Config c;
  c.PollIntervalSec = 2;
  c.HeartbeatIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(HeartbeatInterval).count();
  c.HeartbeatExtendSec = HeartbeatExtend;
  c.DedupeClaimTTLSec = DedupeTTLSeconds;
  return c.WithDefaults();
}

std::chrono::nanoseconds clampServerWait(std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kDay = std::chrono::hours(24);
  // Only the upper side is bounded: 48 h becomes 24 h, while zero and negative values pass
  // unchanged.
  return d > kDay ? kDay : d;
}

std::string localStopMode(const Context& ctx) {
  const StopModeGetter* getter = ctx.valueAs<StopModeGetter>(StopModeKey);
  if (getter == nullptr || !*getter) return {};
  return trim((*getter)());
}

Status Runner::pruneReceiptIfSettled(std::string_view jobID,
                                     const std::optional<api::ArchiveProcessing>& archive) {
  // Without an enabled archive step there is nothing to wait for.
  bool settled = !archive || !archive->enabled;
  DownloadJournal journal{JournalDir};
  if (!settled) {
    // A file that is no archive has no archive step to wait for. A receipt that cannot be read settles
    // nothing here.
    auto receipt = journal.Load(ClientID, jobID);
    if (receipt && *receipt && !qm::archive::Supported((*receipt)->targetPath)) settled = true;
  }
  // With no queue attached, a supported archive stays unsettled. A queue error returns before the
  // journal is asked to forget anything.
  if (!settled && archiveQueue) {
    auto finished = archiveQueue->FinishedForJob(ClientID, std::string(jobID));
    if (!finished) return fail(finished.error());
    settled = *finished;
  }
  auto removed = journal.ForgetAcknowledgedSuccess(ClientID, jobID, settled);
  if (!removed) return fail(removed.error());
  return ok();
}

}  // namespace qm::worker
