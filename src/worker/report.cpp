/*
 * Reports the end of a job to the server and keeps the journal receipt in step with it. A failed
 * transfer is classified first and then goes through the retry loop, which sends the single
 * request up to three times. The journal state moves from pending to acknowledged or lease lost;
 * it is left at pending when the tries run out, the context ends or the client is revoked.
 */
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "worker/journal.h"
#include "worker/runner.h"

namespace qm::worker {

Status Runner::complete(const Context& ctx, const api::LeasedJob& job, std::string_view status,
                        std::string_view errorCode, const std::optional<ReportData>& data) {
  api::CompleteRequest req;
  req.client_id = ClientID;
  req.attempt_id = job.lease.attempt_id;
  req.result.status = std::string(status);
  req.result.error = std::string(errorCode);
  if (data) req.result.data = *data;
  api::CompleteOutcome out = API->Complete(ctx, job.job_id, std::move(req));
  if (out.ok()) return ok();
  // Revocation is tested before the status, so a revoked client is reported as such even if the
  // answer is a 409.
  if (api::IsRevoked(*out.error)) return fail(ErrClientRevokedOrDeleted);
  if (out.status == 409) {
    log::printf("complete 409 (late complete), lease lost: {}", printableName(job.job_id));
    return fail(errCompletionLeaseLost);
  }
  return fail(*out.error);
}

Status Runner::completeWithRetry(const Context& ctx, const api::LeasedJob& job, std::string_view status,
                                 std::string_view errorCode, const std::optional<ReportData>& data) {
  DownloadJournal journal{JournalDir};
  const std::string& attempt = job.lease.attempt_id;
  auto setState = [&](std::string_view state) {
    return journal.SetReportState(ClientID, job.job_id, attempt, status, errorCode, state);
  };
  // Written before the first request, so that an unfinished report leaves its status and code in
  // the journal. A failed write does not hold back the report.
  if (auto st = setState(ReportPending); !st) log::printf("journal report pending: {}", st.error());

  constexpr int kTries = 3;
  Error last("complete: no try made");
  for (int tryNo = 1; tryNo <= kTries; ++tryNo) {
    if (tryNo > 1) {
      // Try 2 takes reportWaits[0] (2 s by default) and try 3 takes reportWaits[1] (5 s); a
      // shorter list means no wait.
      std::size_t i = static_cast<std::size_t>(tryNo - 2);
      auto wait = i < timing.reportWaits.size() ? timing.reportWaits[i] : std::chrono::nanoseconds(0);
      if (!ctx.wait_for(wait)) return fail(ctx.errOrCanceled());
    }
    Status st = complete(ctx, job, status, errorCode, data);
    if (st) {
      // The server has accepted the report by now, so journal trouble is logged and the result
      // stays ok. Pruning needs the stored acknowledgement, hence the else.
      if (auto ack = setState(ReportAcknowledged); !ack) {
        log::printf("journal report ack: {}", ack.error());
      } else if (status == StatusSuccess) {
        std::optional<api::ArchiveProcessing> archive = job.payload.archive_processing;
        if (auto pr = pruneReceiptIfSettled(job.job_id, archive); !pr) {
          log::printf("journal prune deferred: {}", pr.error());
        }
      }
      return ok();
    }
    if (is(st.error(), errCompletionLeaseLost)) {
      if (auto ll = setState(ReportLeaseLost); !ll) log::printf("journal lease lost: {}", ll.error());
      return st;
    }
    if (is(st.error(), ErrClientRevokedOrDeleted)) return st;
    log::printf("complete retry {}/{} failed job={} attempt={} status={} err={}", tryNo, kTries,
                printableName(job.job_id), printableName(attempt), status, st.error());
    last = st.error();
  }
  return fail(last);
}

Error Runner::reportFailure(const Context& ctx, const api::LeasedJob& job, const Error& err,
                            const ReportIRC& irc, std::string_view videoURL, std::string_view dedupeKey) {
  Classification c = classifyFailure(err, irc, videoURL, dedupeKey);
  Status st = completeWithRetry(ctx, job, c.status, c.code, c.data);
  // Other report failures do not replace the transfer's own error.
  if (!st && is(st.error(), ErrClientRevokedOrDeleted)) return st.error();
  return err;
}

}  // namespace qm::worker
