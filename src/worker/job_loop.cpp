#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/log.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "download/instruction.h"
#include "worker/journal.h"
#include "worker/output_paths.h"
#include "worker/runner.h"
#include "worker/sweep.h"

namespace qm::worker {

namespace {

using std::chrono::nanoseconds;

bool sourceChangeAllowed(const api::JobPayload& payload, const api::DownloadInstruction& inst) {
  const auto& sel = payload.irc_source_selection;
  if (!sel || sel->mode != "auto" || sel->tried_source_ids.size() < 2) return false;
  return sel->tried_source_ids.back() == inst.candidate_id;
}

// Whether the job's previous attempt ended before the download task could judge its file: cut off (a crash
// or kill leaves it open, and the next begin marks it interrupted), stopped by the client or the server, or
// with the file accepted and only its record missing. Only then may a finished file at the target be taken
// for this job's download; after any other end (a size mismatch, a failed hash, a transfer error) a file
// there is nothing this job produced and proved.
bool endedBeforeItsVerdict(const std::optional<DownloadReceipt>& before) {
  if (!before || before->attempts.empty()) return false;
  const DownloadAttempt& last = before->attempts.back();
  if (last.open() || last.result == ResultInterrupted) return true;
  static constexpr std::string_view unjudged[] = {
      "client_paused", "client_shutdown",       "job_paused",
      "job_canceled",  "download_flush_failed", "download_journal_write_failed"};
  return std::find(std::begin(unjudged), std::end(unjudged), last.errorCode) != std::end(unjudged);
}

}  // namespace

Status Runner::Run(const Context& ctx) {
  startArchiveWorker(ctx);
  Status st = runJobLoop(ctx);
  stopArchiveWorker();
  return st;
}

Status Runner::runJobLoop(const Context& ctx) {
  Backoff backoff = timing.leaseBackoff;
  backoff.reset();
  int refusals = 0;
  nanoseconds retryDelay =
      AuthRetryDelay > nanoseconds::zero() ? AuthRetryDelay : nanoseconds(std::chrono::seconds(30));
  observe::Observer& obs = observer();
  DownloadJournal journal{JournalDir};

  if (auto st = CleanupPartialsTTL(DownloadDir, timing.partialTTL, &journal, ClientID); !st) {
    log::printf("cleanup error: {}", st.error());
  }
  if (auto pruned = journal.PruneOldUnfinished(ctx, ClientID, now() - std::chrono::hours(24 * 7)); !pruned) {
    log::printf("download journal cleanup deferred: {}", pruned.error());
  } else if (*pruned > 0) {
    log::printf("download journal cleanup: {} stale entries", *pruned);
  }

  std::optional<std::chrono::steady_clock::time_point> lastRefresh;
  // A refusal of the credentials: counts, and after the third ends the run; else waits the retry delay.
  auto refused = [&]() -> std::optional<Status> {
    ++refusals;
    if (refusals >= 3) return fail(ErrAuthenticationSuspended);
    log::printf("server rejected client authentication ({}/3); retry in {}", refusals,
                formatDuration(retryDelay));
    if (!ctx.wait_for(retryDelay)) return fail(ctx.errOrCanceled());
    return std::nullopt;
  };

  for (;;) {
    if (ctx.canceled()) return fail(ctx.errOrCanceled());

    if (RuntimeConfig &&
        (!lastRefresh || std::chrono::steady_clock::now() - *lastRefresh >= timing.refreshEvery)) {
      Status st = RuntimeConfig->Refresh(ctx);
      if (st) {
        lastRefresh = std::chrono::steady_clock::now();
      } else if (stoppedBy(ctx, st.error())) {
        return fail(ctx.errOrCanceled());
      } else if (api::IsRevoked(st.error())) {
        return fail(ErrClientRevokedOrDeleted);
      } else if (api::IsAuthDenied(st.error())) {
        obs.Poll(false, now(), st.error());
        if (auto end = refused()) return *end;
        continue;
      } else {
        refusals = 0;
        log::printf("runtime config refresh failed: {}", st.error());
      }
    }

    auto lease = API->LeaseJob(ctx);
    if (!lease) {
      const Error& err = lease.error();
      if (stoppedBy(ctx, err)) return fail(ctx.errOrCanceled());
      obs.Poll(false, now(), err);
      obs.Error(err);
      if (api::IsRevoked(err)) return fail(ErrClientRevokedOrDeleted);
      if (api::IsAuthDenied(err)) {
        if (auto end = refused()) return *end;
        continue;
      }
      refusals = 0;
      nanoseconds delay = backoff.Next();
      log::printf("lease error: {} (sleep {})", err, formatDuration(delay));
      if (!ctx.wait_for(delay)) return fail(ctx.errOrCanceled());
      continue;
    }
    backoff.reset();
    refusals = 0;
    obs.Poll(true, now(), std::nullopt);

    if (!lease->job) {
      obs.JobCleared();
      nanoseconds wait = std::chrono::seconds(2);
      constexpr std::int64_t kDaySeconds = 24 * 3600;
      if (lease->retry_after_seconds > 0) {
        wait = std::chrono::seconds(std::min(lease->retry_after_seconds, kDaySeconds));
      } else if (auto poll = currentRuntimeConfig().PollInterval(); poll > nanoseconds::zero()) {
        wait = clampServerWait(poll);
      }
      if (!ctx.wait_for(wait)) return fail(ctx.errOrCanceled());
      continue;
    }

    const api::LeasedJob& job = *lease->job;
    obs.JobLeased(job.job_id, job.type);
    log::printf("leased job={} type={} attempt={}", printableName(job.job_id), printableName(job.type),
                printableName(job.lease.attempt_id));
    if (Status st = workJob(ctx, job); !st && is(st.error(), ErrClientRevokedOrDeleted)) return st;
  }
}

Status Runner::workJob(const Context& ctx, const api::LeasedJob& job) {
  observe::Observer& obs = observer();
  DownloadJournal journal{JournalDir};
  // The server chose the job's id. Texts need no escaping of their own: every log line escapes what is left.
  const std::string shownJob = printableName(job.job_id);
  // Every report of the loop itself; only a revocation is passed on. A job that fails here never reached
  // its download: it is logged and becomes the last error like a failed download, or the user would hear
  // of it only from the server. cause, when given, is shown instead of the code.
  std::optional<Error> cause;
  auto report = [&](std::string_view status, std::string_view code,
                    const std::optional<ReportData>& data = std::nullopt) -> Status {
    // A step cut short by the run's stop is no failure of the job: the job is leased again later.
    if ((status == StatusFailed || status == StatusRetryable) && !ctx.canceled()) {
      log::printf("job failed before its download job={} status={}: {}", shownJob, status, code);
      obs.Error(cause ? *cause : Error(std::string(code)));
    }
    Status st = completeWithRetry(ctx, job, status, code, data);
    if (!st && is(st.error(), ErrClientRevokedOrDeleted)) return st;
    return ok();
  };

  const api::JobPayload& payload = job.payload;
  if (!payload.download) return report(StatusFailed, "missing payload.download");
  const api::DownloadInstruction& wire = payload.download->instruction;
  if (wire.download_method == "irc_command" && payload.schema_version != 2 && payload.schema_version != 3) {
    return report(StatusFailed, "irc_command_requires_schema_v2_or_v3");
  }
  if (wire.irc && (wire.irc->tls_verification == "pinned" || wire.irc->tls_verification == "unverified") &&
      payload.schema_version != 3) {
    return report(StatusFailed, "irc_tls_policy_requires_schema_v3");
  }
  auto parsed = download::ParseDownloadInstruction(payload.download->download_path, wire);
  if (!parsed) {
    log::printf("invalid download instruction for job={}: {}", shownJob, parsed.error());
    return report(StatusFailed, parsed.error().text());
  }
  const download::ParsedInstruction& inst = *parsed;

  std::string dedupeKey = trim(inst.DedupeKey);
  if (dedupeKey.empty() && payload.dedupe) dedupeKey = trim(payload.dedupe->dedupe_key);

  auto safe = safeDownloadPath(DownloadDir, inst.Output.Dir, inst.Output.FilenameVideo);
  if (!safe) return report(StatusFailed, safe.error().text());
  const std::string display = download::RelativeOutputPath(inst.Output);
  // As log lines show it: the server chose it.
  const std::string shown = printableName(display);

  auto fingerprint = instructionFingerprint(wire);
  if (!fingerprint) return report(StatusFailed, "invalid_instruction_fingerprint");

  auto loaded = journal.Load(ClientID, job.job_id);
  if (!loaded) {
    log::printf("journal load failed: {}", loaded.error());
    return report(StatusRetryable, "download_journal_read_failed");
  }
  const bool hadReceipt = loaded->has_value();
  const bool unjudgedBefore = endedBeforeItsVerdict(*loaded);
  std::string target;
  if (hadReceipt) {
    target = (*loaded)->targetPath;
  } else {
    auto chosen = chooseNewJobOutput(*safe, job.job_id);
    if (!chosen) return report(StatusRetryable, "download_output_selection_failed");
    target = *chosen;
  }

  bool allowance = sourceChangeAllowed(payload, wire);
  if (auto st =
          journal.BeginAttempt(ClientID, job.job_id, *fingerprint, target, job.lease.attempt_id, allowance);
      !st) {
    log::printf("download history start failed job={}: {}", shownJob, st.error());
    if (contains(st.error().text(), errnoText(EACCES))) cause = st.error();
    return report(StatusRetryable, "download_journal_start_failed");
  }

  if (!dedupeKey.empty()) {
    api::DedupeClaimRequest req;
    req.client_id = ClientID;
    req.job_id = job.job_id;
    req.attempt_id = job.lease.attempt_id;
    req.dedupe_key = dedupeKey;
    req.ttl_seconds = currentRuntimeConfig().DedupeClaimTTLSec;
    req.quality.selected = inst.Quality.selected;
    req.quality.requested = inst.Quality.requested;
    req.meta = api::Table{
        {"provider", inst.Provider}, {"candidate_id", inst.CandidateID}, {"website_url", inst.WebsiteURL}};
    auto claim = API->DedupeClaim(ctx, std::move(req));
    if (!claim) {
      if (api::IsRevoked(claim.error())) return fail(ErrClientRevokedOrDeleted);
      return report(StatusRetryable, "dedupe_claim_failed: " + claim.error().text());
    }
    if (claim->status == "IN_PROGRESS") {
      log::printf("download in progress elsewhere: {}", shown);
      return report(StatusNotFoundYet, "dedupe_in_progress", ReportData{{"dedupe_key", dedupeKey}});
    }
    if (claim->status == "ALREADY_SUCCEEDED") {
      ReportData data{{"reason", "DEDUPED"}, {"dedupe_key", dedupeKey}};
      if (claim->result) {
        for (const auto& [k, v] : claim->result->data) data[k] = v;
      }
      log::printf("download deduped: {}", shown);
      return report(StatusSuccess, "", data);
    }
    if (claim->status != "CLAIMED") return report(StatusRetryable, "unknown_dedupe_status: " + claim->status);
  }

  auto again = journal.Load(ClientID, job.job_id);
  if (!again) {
    Status st = report(StatusRetryable, "download_journal_read_failed");
    log::printf("download journal read failed job={}: {}", shownJob, again.error());
    return st;
  }
  if (again->has_value()) {
    const DownloadReceipt& receipt = **again;
    auto done = journal.VerifyCompleted(ctx, *fingerprint, target, receipt);
    if (!done) {
      log::printf("download journal mismatch job={}: {}", shownJob, done.error());
      return report(StatusFailed, done.error().text());
    }
    if (*done) {
      if (auto st = enqueueArchive(ctx, job, target, receipt.sha256); !st) {
        return report(StatusRetryable, st.error().text());
      }
      log::printf("download recovered from journal: {}", shown);
      return report(StatusSuccess, "",
                    ReportData{{"reason", "LOCAL_RECEIPT"},
                               {"file_path", target},
                               {"bytes", receipt.bytes},
                               {"dedupe_key", dedupeKey}});
    }
  }

  struct stat sb {};
  if (::lstat(target.c_str(), &sb) != 0) {
    if (errno != ENOENT) return report(StatusRetryable, "download_target_stat_failed");
    return downloadWithHeartbeat(ctx, job, target, display, inst, dedupeKey, JournalDir, *fingerprint);
  }

  // A finished file under the name that this job's own receipt chose, left by an attempt that ended between
  // publishing it and recording it (a pause, a stop or a crash), is this job's download: record it now
  // instead of refusing it for good.
  if (hadReceipt && unjudgedBefore && again->has_value() && (**again).phase == PhaseDownloading &&
      S_ISREG(sb.st_mode)) {
    if (sb.st_size == 0) {
      // An empty file proves nothing; it goes and the job downloads again.
      ::unlink(target.c_str());
      return downloadWithHeartbeat(ctx, job, target, display, inst, dedupeKey, JournalDir, *fingerprint);
    }
    LocalFileHash h;
    Status st = recordFinishedFile(ctx, job, target, *fingerprint, JournalDir, 0, false, inst.ExpectedSize,
                                   trim(inst.Mode).empty() || trim(inst.Mode) == "single", &h);
    if (!st) {
      log::printf("download recovery failed job={}: {}", shownJob, st.error());
      // A stop during the hashing leaves the attempt open, so the next lease may verify the file again.
      if (ctx.canceled()) return ok();
      return report(StatusRetryable, st.error().text());
    }
    log::printf("download recovered from journal: {}", shown);
    return report(StatusSuccess, "",
                  ReportData{{"reason", "LOCAL_RECEIPT"},
                             {"file_path", target},
                             {"bytes", h.size},
                             {"dedupe_key", dedupeKey}});
  }
  log::printf("download target already exists without verified receipt: {}", shown);
  return report(StatusFailed, "existing_file_unverified");
}

}  // namespace qm::worker
