/*
 * Supervises one transfer: a second thread downloads while the calling thread waits, samples
 * progress and sends heartbeats. Both sides meet in the shared TaskState, which carries the
 * progress, the verifying flag, the end signal and the final error or result. The loop ends either
 * when the task signals its end, which leads to a success, failure or local release report, or
 * when a heartbeat orders a stop. The task has to be joined before its result is read or its
 * partial files are removed.
 */
#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "download/instruction.h"
#include "download/irc/dcc_partial.h"
#include "worker/runner.h"
#include "worker/supervise_progress.h"
#include "worker/task.h"

namespace qm::worker {

namespace {

using Clock = std::chrono::steady_clock;

// What one heartbeat tick decided.
enum class Tick { Continue, Return };

}  // namespace

// One job's supervision; lives on the job loop's task for the length of downloadWithHeartbeat.
class Supervisor {
 public:
  // Most arguments are kept as references and must outlive this object, which holds because
  // downloadWithHeartbeat keeps it as a local. The printable names are copies made once for the
  // log lines.
  Supervisor(Runner& r, const Context& runCtx, const api::LeasedJob& job, const std::string& target,
             const std::string& display, const download::ParsedInstruction& inst,
             const std::string& dedupeKey, const std::string& journalDir, const std::string& fingerprint)
      : r_(r),
        obs_(r.observer()),
        runCtx_(runCtx),
        job_(job),
        target_(target),
        display_(display),
        logged_(printableName(display)),
        shownJob_(printableName(job.job_id)),
        inst_(inst),
        dedupeKey_(dedupeKey),
        journalDir_(journalDir),
        fingerprint_(fingerprint),
        sampler_(Clock::now()) {}

  // Covers the returns that merely cancelled the task, such as a revocation or a pause whose wait
  // ran out: the thread is joined here before the members it uses go.
  ~Supervisor() { stopTask(); }

  Status run();

 private:
  void startTask();
  // Cancels the download context and waits for the task: bounded before a line is logged, then to its end,
  // so that no transfer outlives its supervision and a later lease never meets a second writer.
  void stopTask();
  ProgressSample sample();
  api::ProgressInfo progressInfo(const ProgressSample& s);
  // One heartbeat tick; when it returns Tick::Return, out holds the result of downloadWithHeartbeat.
  Tick heartbeat(Status& out);
  Tick actOnAnswer(const api::HeartbeatOutcome& o, Status& out);
  Status outcome();
  Status localRelease(const Error& taskErr);
  ReportData keyData(std::string_view reason) const {
    return ReportData{{"dedupe_key", dedupeKey_}, {"reason", std::string(reason)}};
  }

  Runner& r_;
  observe::Observer& obs_;
  const Context& runCtx_;
  const api::LeasedJob& job_;
  const std::string& target_;
  const std::string& display_;
  // The display name as log lines show it: the server chose it.
  const std::string logged_;
  const std::string shownJob_;
  const download::ParsedInstruction& inst_;
  const std::string& dedupeKey_;
  const std::string& journalDir_;
  const std::string& fingerprint_;

  // A child of the run context: cancelling it stops this transfer alone, while the end of the run
  // stops it too.
  Context dctx_;
  Canceler dcancel_;
  std::shared_ptr<TaskState> state_;
  std::jthread task_;
  ProgressSampler sampler_;
  // Read from the configuration once, at the start of run(), and sent with every heartbeat of this
  // job.
  std::int64_t extend_ = 0;
};

// The state and its first progress record are in place before the thread starts, so the first
// sample finds them. The thread holds its own share of the state, but it reaches the job, the
// instruction and the runner through pointers and this object, which is why it must be joined
// before they go.
void Supervisor::startTask() {
  std::tie(dctx_, dcancel_) = withCancel(runCtx_);
  state_ = std::make_shared<TaskState>(dctx_);
  state_->progress.store(download::NewProgress(inst_.ExpectedSize));
  TaskInput in{&job_, &inst_, target_, journalDir_, fingerprint_};
  task_ = std::jthread([this, in, st = state_] { r_.runDownloadTask(*st, in); });
}

// May be called repeatedly: once the thread is joined, later calls return early. The wait limit
// decides only when the line is logged; the join after it has no limit.
void Supervisor::stopTask() {
  dcancel_.cancel();
  if (!task_.joinable()) return;
  if (!state_->waitEnd(r_.timing.serverStopWait)) {
    log::printf("download task still running after cancel, waiting: {}", logged_);
  }
  task_.join();
}

// Feeds the observer and moves the smoothed speed, so a call from a heartbeat counts as a sample
// like one from the progress tick. Without a progress record the observer gets zeros and the
// sampler is left as it was.
ProgressSample Supervisor::sample() {
  auto p = state_->progress.load();
  if (!p) {
    obs_.DownloadProgress(display_, 0, 0, 0, std::chrono::nanoseconds(0));
    return {};
  }
  ProgressSample s =
      sampler_.sample(p->Downloaded.load(), p->Expected.load(), Clock::now(), state_->verifying.load());
  obs_.DownloadProgress(display_, s.count, s.expected, s.shownSpeed, s.eta);
  return s;
}

// Reads the counters again, so the bytes may be slightly ahead of the sample s, from which only
// the speed is taken.
api::ProgressInfo Supervisor::progressInfo(const ProgressSample& s) {
  api::ProgressInfo pi;
  auto p = state_->progress.load();
  if (!p) {
    pi.phase = "starting";
    pi.pct = 0;
    return pi;
  }
  std::int64_t count = p->Downloaded.load();
  std::int64_t expected = p->Expected.load();
  // With an unknown size this call itself raises the percentage by one when bytes have arrived, so
  // it must run once per heartbeat and not once per try.
  pi.pct = sampler_.heartbeatPercent(count, expected);
  pi.phase = state_->verifying.load() ? "verifying" : "downloading";
  pi.bytes_done = count;
  if (expected > 0) pi.bytes_total = expected;
  // The fraction is cut off, so 0.9 bytes per second becomes 0 and the field is left unset.
  auto speed = static_cast<std::int64_t>(s.shownSpeed);
  if (speed > 0) pi.speed_bps = speed;
  return pi;
}

// The request is built once and sent unchanged on each try, so a late try carries the progress of
// the first. The calling loop stands still meanwhile: no progress tick runs and the task's end is
// noticed only afterwards.
Tick Supervisor::heartbeat(Status& out) {
  ProgressSample s = sample();
  api::HeartbeatRequest req;
  req.client_id = r_.ClientID;
  req.attempt_id = job_.lease.attempt_id;
  req.extend_seconds = extend_;
  req.progress = progressInfo(s);
  req.dedupe_key = dedupeKey_;

  constexpr int kTries = 4;
  for (int tryNo = 1; tryNo <= kTries; ++tryNo) {
    if (tryNo > 1) {
      // By default tries 2, 3 and 4 wait 2, 5 and 10 s, up to 17 s of waiting in one tick.
      auto i = static_cast<std::size_t>(tryNo - 2);
      auto wait =
          i < r_.timing.heartbeatWaits.size() ? r_.timing.heartbeatWaits[i] : std::chrono::nanoseconds(0);
      // The run has ended during the wait. This returns the context's error directly, without the
      // release report that outcome() would send.
      if (!runCtx_.wait_for(wait)) {
        dcancel_.cancel();
        out = fail(runCtx_.errOrCanceled());
        return Tick::Return;
      }
    }
    api::HeartbeatOutcome o = r_.API->Heartbeat(runCtx_, job_.job_id, req);
    if (o.error) {
      if (api::IsRevoked(*o.error)) {
        dcancel_.cancel();
        out = fail(ErrClientRevokedOrDeleted);
        return Tick::Return;
      }
      // These two statuses with an error count as no usable answer and are tried again. An error
      // with another status, such as 409, is the server's answer and is acted on at once.
      if (o.status == 0 || o.status == 200) {
        log::printf("heartbeat transport error job={} (try {}/{}): {}", shownJob_, tryNo, kTries, *o.error);
        continue;
      }
    }
    return actOnAnswer(o, out);
  }
  // No try brought an answer; the transfer goes on and the next beat tries again.
  return Tick::Continue;
}

// The order of the cases matters: a 409 that carries canceled_at is handled as a cancel even if
// its code is "job_paused". Cases that stop the transfer cancel its context first and set out; the
// rest leave out untouched.
Tick Supervisor::actOnAnswer(const api::HeartbeatOutcome& o, Status& out) {
  std::string code = o.apiError ? o.apiError->error : std::string();
  bool canceledAt = o.apiError && o.apiError->canceled_at.has_value();
  if (o.status == 403 && code == "CLIENT_REVOKED_OR_MISSING") {
    dcancel_.cancel();
    out = fail(ErrClientRevokedOrDeleted);
    return Tick::Return;
  }
  if (o.status == 409 && (code == "job_canceled" || canceledAt)) {
    dcancel_.cancel();
    if (!state_->waitEnd(r_.timing.serverStopWait)) log::printf("download cancel timeout: {}", logged_);
    // The partial files go only once the task has let go of them.
    stopTask();
    // Results are ignored, since either file may not exist. This differs from a pause, which
    // leaves the partial files in place.
    std::remove((target_ + ".part").c_str());
    std::remove((target_ + ".part.meta.json").c_str());
    download::clearDCCResumeDoubt(target_);
    log::printf("download canceled: {}", logged_);
    obs_.DownloadFinished(display_, "download_canceled");
    obs_.JobCleared();
    Status rep =
        r_.completeWithRetry(runCtx_, job_, StatusCanceled, "job_canceled", keyData("CANCELED_BY_SERVER"));
    // Whether the server took the report or not, the caller sees ErrCanceled; only a revocation
    // takes its place.
    if (!rep && is(rep.error(), ErrClientRevokedOrDeleted)) {
      out = rep;
    } else {
      out = fail(ErrCanceled);
    }
    return Tick::Return;
  }
  if (o.status == 409 && code == "job_paused") {
    dcancel_.cancel();
    // The pause is acknowledged only if the task stopped in time. Otherwise no report is sent, and
    // the destructor waits for the task after the return value is set.
    if (state_->waitEnd(r_.timing.serverStopWait)) {
      log::printf("download paused: {}", logged_);
      obs_.DownloadFinished(display_, "download_paused");
      obs_.JobCleared();
      Status rep = r_.completeWithRetry(runCtx_, job_, StatusPaused, "job_paused", keyData("PAUSED_BY_USER"));
      if (!rep) log::printf("pause acknowledgement unconfirmed job={}: {}", shownJob_, rep.error());
    } else {
      log::printf("download pause timeout: {}", logged_);
    }
    out = fail("job_paused");
    return Tick::Return;
  }
  // The server no longer knows this attempt as open, so no completion report is sent for it. The
  // partial files stay.
  if ((o.status == 404 && code == "attempt_not_found") || (o.status == 409 && code == "attempt_not_open")) {
    dcancel_.cancel();
    bool notFound = o.status == 404;
    log::printf("heartbeat {} {}, giving up job={} attempt={}", o.status, code, shownJob_,
                printableName(job_.lease.attempt_id));
    obs_.DownloadFinished(display_, "download_canceled");
    obs_.JobCleared();
    out = fail(notFound ? "attempt_not_found" : "attempt_not_open");
    return Tick::Return;
  }
  if (o.status == 200) return Tick::Continue;
  // Any other answer, for example a 500, is logged and the transfer carries on.
  std::string at = canceledAt ? formatRFC3339Nano(*o.apiError->canceled_at) : std::string("<nil>");
  log::printf("heartbeat non-200 job={}: code={} api_error={} canceled_at={}", shownJob_, o.status,
              quote(code), at);
  return Tick::Continue;
}

// Waits for whichever comes first, the task's end, the next heartbeat or the next progress tick.
// The two deadlines are kept apart, and a due heartbeat goes before a due sample because it takes
// one itself.
Status Supervisor::run() {
  log::printf("download start: {}", logged_);
  obs_.DownloadStarted(display_);

  runtime::Config rc = r_.currentRuntimeConfig();
  // A positive test period wins over the server's. The period must be above zero, because the
  // catch-up below adds it until the deadline lies after now.
  std::chrono::nanoseconds period = r_.timing.heartbeatPeriod > std::chrono::nanoseconds::zero()
                                        ? r_.timing.heartbeatPeriod
                                        : clampServerWait(rc.HeartbeatInterval());
  extend_ = rc.HeartbeatExtendSec;

  startTask();
  Clock::time_point start = Clock::now();
  // Restarted here so that the first speed is measured from the start of the task and not from the
  // construction of this object.
  sampler_ = ProgressSampler(start);
  Clock::time_point nextBeat = start + period;
  Clock::time_point nextSample = start + r_.timing.progressTick;

  for (;;) {
    if (state_->waitEndUntil(std::min(nextBeat, nextSample))) break;
    Clock::time_point now = Clock::now();
    // With a period of 10 s, a beat due at 10 s and handled at 34 s moves the deadline to 40 s;
    // the beats of 20 s and 30 s are not made up.
    if (now >= nextBeat) {
      // Ticks that were missed while a heartbeat was under way are dropped, as a ticker does.
      while (nextBeat <= now) nextBeat += period;
      Status out;
      if (heartbeat(out) == Tick::Return) return out;
      // The heartbeat may have taken many seconds, so the time is read again before the progress
      // deadline is moved past it.
      now = Clock::now();
      while (nextSample <= now) nextSample += r_.timing.progressTick;
    } else if (now >= nextSample) {
      while (nextSample <= now) nextSample += r_.timing.progressTick;
      sample();
    }
  }
  return outcome();
}

Status Supervisor::outcome() {
  // The task has given its end signal; join it before the holders are read.
  stopTask();
  // An end without error or result is turned into a failure, so that the success branch can rely
  // on a result. If both are set, the error wins.
  if (!state_->error && !state_->result) state_->error = Error("download_result_missing");
  if (!state_->error) {
    const download::Result& res = *state_->result;
    log::printf("download finished: {}", logged_);
    obs_.DownloadFinished(display_, "download_completed");
    obs_.JobCleared();
    Json quality = Json::object();
    quality["requested"] = inst_.Quality.requested;
    quality["selected"] = inst_.Quality.selected;
    ReportData data{{"file_path", res.FilePath},
                    {"bytes", res.Bytes},
                    {"dedupe_key", dedupeKey_},
                    {"quality_selected", inst_.Quality.selected},
                    {"quality", quality},
                    {"website_url", inst_.WebsiteURL},
                    {"candidate_id", inst_.CandidateID},
                    {"provider", inst_.Provider}};
    Status rep = r_.completeWithRetry(runCtx_, job_, StatusSuccess, "", data);
    // The file is finished and the observer has been told so; an unconfirmed report is still
    // returned as an error to the caller.
    if (!rep) {
      if (is(rep.error(), ErrClientRevokedOrDeleted)) return rep;
      log::printf("complete error after success job={} attempt={}: {}", shownJob_,
                  printableName(job_.lease.attempt_id), rep.error());
      return rep;
    }
    return ok();
  }
  const Error err = *state_->error;
  log::printf("download failed: {} err={}", logged_, err);
  // Stops ordered by a heartbeat answer return from the loop and do not pass here, so a
  // cancellation at this point comes from the end of the run and releases the job.
  if (is(err, ErrCanceled)) return localRelease(err);
  obs_.Error(err);
  // Stays empty for a transfer without IRC data.
  ReportIRC irc;
  if (inst_.IRC) {
    irc.host = inst_.IRC->Host;
    irc.channel = inst_.IRC->Channel;
    irc.bot = inst_.IRC->Bot;
    irc.filename = inst_.IRC->Filename;
  }
  return fail(r_.reportFailure(runCtx_, job_, err, irc, inst_.VideoURL, dedupeKey_));
}

// Gives the job back to the server as retryable when the client stops. Any mode other than
// "pause", the empty one included, counts as a shutdown.
Status Supervisor::localRelease(const Error& taskErr) {
  std::string mode = localStopMode(runCtx_);
  bool pause = mode == "pause";
  std::string status = pause ? "download_paused" : "download_canceled";
  std::string code = pause ? "client_paused" : "client_shutdown";
  obs_.DownloadFinished(display_, status);
  obs_.JobCleared();
  // The run context has ended; the release gets a fresh, short context of its own.
  auto [fresh, cancelFresh] = withTimeout(Context::background(), r_.timing.releaseTimeout);
  // The timeout spans all tries and their waits. With the defaults a third try would start after
  // at least 2 + 5 = 7 s, beyond the 6 s limit, so at most two are made. The reason is the code in
  // capitals, such as CLIENT_PAUSED.
  Status rep = r_.completeWithRetry(fresh, job_, StatusRetryable, code, keyData(toUpper(code)));
  cancelFresh.cancel();
  if (!rep) {
    log::printf("graceful job release unconfirmed job={}: {}", shownJob_, rep.error());
    if (is(rep.error(), ErrClientRevokedOrDeleted)) return rep;
  } else {
    log::printf("graceful job release acknowledged job={} reason={}", shownJob_, code);
  }
  // Even an acknowledged release returns the task's cancellation, so the caller does not take the
  // job for finished.
  return fail(taskErr);
}

Status Runner::downloadWithHeartbeat(const Context& runCtx, const api::LeasedJob& job,
                                     const std::string& target, const std::string& display,
                                     const download::ParsedInstruction& inst, const std::string& dedupeKey,
                                     const std::string& journalDir, const std::string& fingerprint) {
  Supervisor s(*this, runCtx, job, target, display, inst, dedupeKey, journalDir, fingerprint);
  return s.run();
}

}  // namespace qm::worker
