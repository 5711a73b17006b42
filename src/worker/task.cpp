#include "worker/task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/text.h"
#include "download/http_download.h"
#include "download/instruction.h"
#include "worker/journal.h"
#include "worker/runner.h"

namespace qm::worker {

void TaskState::end() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool TaskState::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool TaskState::waitEnd(std::chrono::nanoseconds d) const {
  return waitEndUntil(std::chrono::steady_clock::now() + d);
}

bool TaskState::waitEndUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return ended_; });
}

namespace {

// A published file that failed its verification does not stay at the target: a later lease would find a
// finished-looking file there and could take it for this job's download. It goes, and the job downloads
// again.
void discardRejected(const std::string& target, const Error& why) {
  if (::unlink(target.c_str()) != 0) {
    if (errno != ENOENT) log::printf("remove rejected download {}: {}", target, errnoText(errno));
    return;
  }
  (void)syncDir(dirName(target));
  log::printf("removed rejected download {}: {}", target, why);
}

}  // namespace

Status Runner::recordFinishedFile(const Context& ctx, const api::LeasedJob& job, const std::string& target,
                                  const std::string& fingerprint, const std::string& journalDir,
                                  std::int64_t countedBytes, bool checkCount, std::int64_t expectedSize,
                                  bool httpMode, LocalFileHash* hashed) {
  auto h = hashLocalFile(ctx, target);
  if (!h) {
    // A stop in the middle of hashing judges nothing: the file stays for the next lease to verify.
    if (!ctx.canceled() && !is(h.error(), ErrCanceled) && !is(h.error(), ErrDeadlineExceeded))
      discardRejected(target, h.error());
    return fail(h.error());
  }
  if (httpMode && expectedSize > 0 && h->size != expectedSize) {
    log::printf("HTTP source size differs from job estimate: got={} estimated={}", h->size, expectedSize);
  }
  if (checkCount && h->size != countedBytes) {
    Error mismatch = errorf("download_size_mismatch: received={} actual={}", countedBytes, h->size);
    discardRejected(target, mismatch);
    return fail(mismatch);
  }
  if (h->size == 0) {
    // The journal cannot prove an empty file, so an empty download is not left published without a record:
    // it is removed and the job fails.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      log::printf("remove empty download {}: {}", target, errnoText(errno));
    }
    return fail("download_empty_file: the source delivered no bytes");
  }
  // The published name must survive a crash before the journal says that the file is there.
  if (auto st = syncDir(dirName(target)); !st)
    return fail(Error::wrap(st.error(), "download_flush_failed: %w"));
  DownloadJournal journal{journalDir};
  if (auto st = journal.MarkTransferred(ClientID, job.job_id, fingerprint, h->size, target, h->sha256); !st) {
    return fail(Error::wrap(st.error(), "download_journal_write_failed: %w"));
  }
  if (hashed) *hashed = *h;
  enqueueArchive(job, target, h->sha256);
  return ok();
}

void Runner::runDownloadTask(TaskState& s, const TaskInput& in) {
  struct EndSignal {
    TaskState& s;
    ~EndSignal() { s.end(); }
  } endSignal{s};

  const download::ParsedInstruction& inst = *in.instruction;
  std::string mode = trim(inst.Mode);
  if (mode == "xdcc") {
    s.error = Error(XDCCUnavailableText);
    return;
  }
  if (!mode.empty() && mode != "single") {
    s.error = Error("unsupported_mode: " + inst.Mode);
    return;
  }

  runtime::Config rc = currentRuntimeConfig();
  std::int64_t bps = rc.BandwidthLimitKiBPerSec > 0 ? rc.BandwidthLimitBytesPerSec() : 0;
  download::DownloadOutcome out = download::DownloadToFile(s.ctx, DLHTTP.get(), inst.VideoURL, in.targetPath,
                                                           inst.ExpectedSize, bps, s.progress.load());
  if (out.progress) s.progress.store(out.progress);
  if (out.error) {
    s.error = *out.error;
    return;
  }
  if (!out.result) {
    s.error = Error("download_result_missing");
    return;
  }
  s.verifying.store(true);
  Status st = recordFinishedFile(s.ctx, *in.job, in.targetPath, in.fingerprint, in.journalDir,
                                 out.result->Bytes, true, inst.ExpectedSize, true, nullptr);
  if (!st) {
    s.error = st.error();
    return;
  }
  s.result = *out.result;
}

}  // namespace qm::worker
