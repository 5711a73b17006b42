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
  return d > kDay ? kDay : d;
}

std::string localStopMode(const Context& ctx) {
  const StopModeGetter* getter = ctx.valueAs<StopModeGetter>(StopModeKey);
  if (getter == nullptr || !*getter) return {};
  return trim((*getter)());
}

Status Runner::pruneReceiptIfSettled(std::string_view jobID,
                                     const std::optional<api::ArchiveProcessing>& archive) {
  bool settled = !archive || !archive->enabled;
  DownloadJournal journal{JournalDir};
  if (!settled) {
    // A file that is no archive has no archive step to wait for. A receipt that cannot be read settles
    // nothing here.
    auto receipt = journal.Load(ClientID, jobID);
    if (receipt && *receipt && !qm::archive::Supported((*receipt)->targetPath)) settled = true;
  }
  // The archive queue is not wired into this runner yet: a job whose archive step is still open keeps its
  // receipt until that step can settle it (the journal's own pruning never touches a finished receipt).
  auto removed = journal.ForgetAcknowledgedSuccess(ClientID, jobID, settled);
  if (!removed) return fail(removed.error());
  return ok();
}

void Runner::enqueueArchive(const api::LeasedJob& job, const std::string& targetPath, const std::string&) {
  const auto& block = job.payload.archive_processing;
  if (!block || !block->enabled || !block->Validate()) return;
  if (ArchiveQueueDir.empty()) {
    log::line("archive extraction not queued: archive_queue_dir_missing");
    return;
  }
  // The extraction queue is the seam for the archive step; until it exists the download stays a plain,
  // completed download and only this line tells.
  log::printf("archive extraction not queued: archive_extraction_unavailable ({})", targetPath);
}

}  // namespace qm::worker
