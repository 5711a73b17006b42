// The record of one run of the job runner: what the job loop, download supervision, the download task and the
// completion reports need. The service's runner factory fills one for every start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <thread>

#include "api/client.h"
#include "api/records.h"
#include "archive/queue.h"
#include "base/context.h"
#include "base/error.h"
#include "download/http_download.h"
#include "download/http_stream.h"
#include "observe/state.h"
#include "runtime/config_manager.h"
#include "worker/classify.h"
#include "worker/job_loop_backoff.h"
#include "worker/journal.h"

namespace qm::config {
struct Config;
}
namespace qm::download {
struct ParsedInstruction;
}

namespace qm::worker {

class TaskState;
struct TaskInput;

// The errors with which a run ends for good; the service pauses authentication on either.
inline constexpr Sentinel ErrClientRevokedOrDeleted{"client revoked or deleted by server"};
inline constexpr Sentinel ErrAuthenticationSuspended{
    "authentication suspended after repeated invalid credentials; re-pair required"};
// The server answered a completion report with 409: the lease is no longer ours.
inline constexpr Sentinel errCompletionLeaseLost{"completion_lease_lost"};

// The key under which the run context carries the stop-mode getter, a std::function<std::string()>.
inline constexpr const char* StopModeKey = "quillmoss.stop_mode_getter";
using StopModeGetter = std::function<std::string()>;

// Waits and periods of a run. The defaults are the product's; tests shorten them.
struct RunnerTiming {
  using D = std::chrono::nanoseconds;
  std::vector<D> reportWaits{std::chrono::seconds(2), std::chrono::seconds(5)};  // before tries 2 and 3
  std::vector<D> heartbeatWaits{std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};
  D progressTick = std::chrono::milliseconds(250);
  D serverStopWait = std::chrono::seconds(15);  // for the task after a server cancel or pause
  D releaseTimeout = std::chrono::seconds(6);   // the whole graceful release of a locally stopped job
  D refreshEvery = std::chrono::seconds(30);
  D archiveStopWait = std::chrono::seconds(5);
  D archiveTick = std::chrono::seconds(5);  // the archive worker's idle tick and its pause after an error
  std::vector<D> enqueueWaits{std::chrono::milliseconds(200), std::chrono::seconds(1)};  // before tries 2, 3
  D partialTTL = std::chrono::hours(24 * 7);
  // Zero uses the server-driven heartbeat interval (whole seconds); tests may ask for less.
  D heartbeatPeriod{0};
  Backoff leaseBackoff;  // initial and maximum delays; zero values mean 500 ms and 30 s
};

class Runner {
 public:
  // Set by the runner factory before Run and not changed afterwards.
  std::shared_ptr<api::Client> API;
  std::shared_ptr<download::HTTPClient> DLHTTP;  // HTTP downloads; none uses the download defaults
  std::string ClientID;
  std::string DownloadDir;
  std::string JournalDir;
  std::string ArchiveQueueDir;   // empty: no archive worker
  bool ExtractArchives = false;  // carried, without effect: the server decides extraction per job
  int ExtractNestedDepth = 0;
  std::string ExtractLayout;
  bool ExtractDeleteOriginal = false;
  std::string IRCNick;                         // fallback nick when no configuration record is attached
  config::Config* IRCConfig = nullptr;         // shared with the service; read and changed only under ircMu
  std::function<Status()> PersistConfig;       // called with ircMu released, after a change under it
  std::chrono::nanoseconds AuthRetryDelay{0};  // 30 s when not positive
  std::chrono::nanoseconds HeartbeatInterval{0};  // local fallbacks, used only without RuntimeConfig
  std::int64_t HeartbeatExtend = 0;
  std::int64_t DedupeTTLSeconds = 0;
  std::shared_ptr<runtime::ConfigManager> RuntimeConfig;
  std::shared_ptr<observe::Observer> Observer;  // none: reports go nowhere
  std::mutex* ircMu = nullptr;                  // the service's configuration lock
  // Made by Run when ArchiveQueueDir is set, before the archive worker starts.
  std::shared_ptr<archive::Queue> archiveQueue;
  // The extraction options of that queue; tests slow its steps (a flush that a slow disk holds).
  archive::ExtractOptions ArchiveExtract;

  RunnerTiming timing;

  // The job loop. Returns the run context's error after a cancellation, ErrAuthenticationSuspended or
  // ErrClientRevokedOrDeleted; it never returns another error. Every task it started has ended when it
  // returns.
  Status Run(const Context& ctx);

  runtime::Config currentRuntimeConfig() const;

  // One completion report, and the same with up to three tries and the journal's report states.
  Status complete(const Context& ctx, const api::LeasedJob& job, std::string_view status,
                  std::string_view errorCode, const std::optional<ReportData>& data);
  Status completeWithRetry(const Context& ctx, const api::LeasedJob& job, std::string_view status,
                           std::string_view errorCode, const std::optional<ReportData>& data);
  // Classifies a failed transfer, reports it, and returns ErrClientRevokedOrDeleted when the report did, else
  // the transfer's error.
  Error reportFailure(const Context& ctx, const api::LeasedJob& job, const Error& err, const ReportIRC& irc,
                      std::string_view videoURL, std::string_view dedupeKey);

  // Forgets the receipt of an acknowledged SUCCESS once its archive step is settled.
  Status pruneReceiptIfSettled(std::string_view jobID, const std::optional<api::ArchiveProcessing>& archive);

  // Hands a finished archive to extraction when the job asks for it. A write that keeps failing is returned
  // ("archive_enqueue_failed: ..."), so that the job is not reported as a success whose archive nobody will
  // ever extract: the caller reports it for another try, and the next lease, finding the receipt, queues it
  // again. A job that already has a record for another file or policy is only logged: another try could not
  // change that.
  Status enqueueArchive(const Context& ctx, const api::LeasedJob& job, const std::string& targetPath,
                        const std::string& sha256);

  // The archive worker: works the queue one record at a time until ctx ends.
  void runArchiveQueue(const Context& ctx);
  // Run starts the archive worker (when ArchiveQueueDir is set) with the queue and its removal hook, and on
  // every way out cancels it and waits for it at most archiveStopWait.
  void startArchiveWorker(const Context& runCtx);
  void stopArchiveWorker();

  observe::Observer& observer();

  // Carries one job from the start of its transfer to its completion report (supervise.cpp).
  Status downloadWithHeartbeat(const Context& runCtx, const api::LeasedJob& job, const std::string& target,
                               const std::string& display, const download::ParsedInstruction& inst,
                               const std::string& dedupeKey, const std::string& journalDir,
                               const std::string& fingerprint);
  // The body of the download task (task.cpp); gives the end signal on every way out.
  void runDownloadTask(TaskState& s, const TaskInput& in);
  // The IRC transfer of the download task: network resolution under ircMu, the credential checks, the XDCC
  // entry, and the network named on authentication failures.
  download::DownloadOutcome runXDCCTransfer(TaskState& s, const download::ParsedInstruction& inst,
                                            const std::string& target);
  // Hashes a finished file at target, checks it, flushes its folder, records it as transferred and hands it
  // to the archive step. checkCount compares the size with countedBytes.
  Status recordFinishedFile(const Context& ctx, const api::LeasedJob& job, const std::string& target,
                            const std::string& fingerprint, const std::string& journalDir,
                            std::int64_t countedBytes, bool checkCount, std::int64_t expectedSize,
                            bool httpMode, LocalFileHash* hashed);

 private:
  // One leased job worked to its report (job_loop.cpp). An error only for a revocation.
  Status workJob(const Context& ctx, const api::LeasedJob& job);

  // The job loop's passes, after the archive worker was started (job_loop.cpp).
  Status runJobLoop(const Context& ctx);

  observe::NopObserver nop_;
  struct ArchiveWorkerEnd;
  std::shared_ptr<ArchiveWorkerEnd> archiveEnd_;
  Canceler cancelArchive_;
  // Records the stop of the archive work as soon as the worker's context ends (joined by stopArchiveWorker).
  std::jthread archiveStopper_;
  // Last, so that it is joined before anything it uses goes.
  std::jthread archiveWorker_;
};

// Server-given waits and periods are held at one day: a larger value would overflow the clock arithmetic of
// the waits, and a day is already far beyond any sensible poll or heartbeat.
std::chrono::nanoseconds clampServerWait(std::chrono::nanoseconds d);

// The stop mode that the run context carries ("pause", "shutdown" or empty), trimmed.
std::string localStopMode(const Context& ctx);

}  // namespace qm::worker
