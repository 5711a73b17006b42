// The service controller that the desktop shell drives: it owns the configuration record, the server API
// client, the observed state and the localizer for the life of the process, starts a run (the job loop, or
// pairing first when no credentials are stored), pauses or shuts it down, re-pairs, and checks for releases.
//
// Locks: mu_ (run state) is always taken before cfg_->mu (the configuration record), never the reverse. The
// stop signal's, the state's and the API client's own locks come last. Nothing waits for a run to end while
// holding either lock: WaitStopped, the re-pairing task and the destructor wait with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "archive/queue.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "localization/localizer.h"
#include "observe/state.h"
#include "update/update.h"
#include "worker/journal.h"

namespace qm::app {

inline constexpr const char* kAuthPausedText =
    "authentication paused: invalid client credentials; re-pair required";
inline constexpr const char* kStillStoppingText = "client still stopping; retry start shortly";

// The one configuration record of the process and the lock that guards every read and change of it. The
// runner gets the same lock for its IRC work and its persist hook.
struct ConfigHolder {
  std::mutex mu;
  config::Config cfg;
};

// One run's job loop, as the service sees it.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Returns after its context ends, or with an error that ends the run for good.
  virtual Status Run(const Context& ctx) = 0;
};

// Builds a fresh job runner for every run; the observer is the service's state. Called with the run-state
// lock held or with no lock; takes the configuration lock itself.
using RunnerFactory = std::function<std::unique_ptr<JobRunner>(std::shared_ptr<observe::Observer>)>;

// The stop mode of one run: "pause", "shutdown", or empty before any stop.
class StopSignal {
 public:
  void Set(std::string mode);
  std::string Mode() const;

 private:
  mutable std::shared_mutex mu_;
  std::string mode_;
};

// Completed once when a run task has ended.
class DoneSignal {
 public:
  void complete();
  bool completed() const;
  // Success once completed; the context's error when it ends first.
  Status wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// Where the console output of pairing goes (the banner); standard output unless a test says otherwise.
using ConsoleWriter = std::function<void(std::string_view)>;

struct ServiceOptions {
  std::chrono::milliseconds rePairWait{8000};           // how long re-pairing waits for the old run
  std::chrono::milliseconds pairingPollFallback{3000};  // when the server names no poll delay
  std::chrono::milliseconds updateEvery{6 * 3600 * 1000};
  std::chrono::milliseconds updateCheckTimeout{10000};
  api::ClientOptions pairingClient;  // the pairing client's HTTP settings (60 s time-out)
  ConsoleWriter console;             // empty: standard output
  std::function<Time()> clock;       // the times stored in the record; empty: the system clock
};

class Service {
 public:
  Service(std::shared_ptr<ConfigHolder> cfg, buildinfo::Info info, std::shared_ptr<api::Client> api,
          std::shared_ptr<observe::State> state, localization::Localizer localizer, RunnerFactory factory,
          ServiceOptions options = {});
  // Shuts any run down and joins every task the service started.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Status Start();
  Status Stop() { return Pause(); }
  Status Pause();
  Status Shutdown();
  Status WaitStopped(const Context& ctx) const;
  Status StartRePair();

  // Checks at once, then every six hours, until ctx ends.
  void RunUpdateChecker(const Context& ctx);
  // One release check; a failure keeps the last status and logs nothing.
  void checkForUpdate(const Context& ctx);
  update::Status UpdateStatus() const;

  observe::Snapshot Snapshot() const;
  localization::Localizer Localizer() const { return localizer_; }
  buildinfo::Info BuildInfo() const { return info_; }

  Result<std::vector<worker::DownloadHistoryItem>> DownloadHistory(const Context& ctx, int limit) const;
  Status HideDownloadHistory(const Context& ctx, std::string_view jobID, bool all) const;
  // The archive queue's records of this client, newest first, and putting a failed one back into the queue.
  Result<std::vector<archive::Item>> ArchiveHistory(const Context& ctx, int limit) const;
  Status RetryArchive(const Context& ctx, std::string_view jobID) const;

  // The local settings the user may change while the client runs (local_settings.cpp). DownloadDir and
  // IRCConfig take only the configuration lock; IRCConfig is a copy that shares nothing with the record.
  std::string DownloadDir() const;
  config::IRCConfig IRCConfig() const;
  // Stores and persists the folder and the IRC settings; a running or pairing client is shut down and
  // started again with them once the old run has ended (unless a pause or shutdown comes first). Writes
  // files and may stop the run: never call it on the GUI thread.
  Status UpdateLocalSettings(std::string_view downloadDir, const config::IRCConfig& irc, bool autoRegister,
                             std::string_view registrationEmail);
  // Extraction is decided by the server per job; always refused.
  Status UpdateArchiveOptions(const config::ArchiveOptions& options);

  // For the shell and tests: whether a job loop or pairing is active.
  bool running() const;
  bool pairing() const;

 private:
  struct Credentials {
    std::string id, token;
  };
  Status startLocked();
  Status stopWith(const char* mode);
  // Forgets the current run (flags, context, stop signal) and marks the state not running; mu_ held.
  void forgetRunLocked();
  // The body of a run task once a runner exists: runs it, settles an authentication end, resets the flags.
  void run(const std::shared_ptr<JobRunner>& runner, const Context& ctx, const Credentials& used);
  // The pairing flow; once the server approves, the job loop on the same task.
  void pairAndMaybeRun(const Context& ctx);
  void writeConsole(std::string_view text) const;
  // The settings restart: waits for the old run, then starts again unless the generation moved on.
  void restartAfterSettingsChange(std::uint64_t generation, std::shared_ptr<DoneSignal> done);
  Time clockNow() const { return options_.clock ? options_.clock() : now(); }

  mutable std::mutex mu_;
  std::shared_ptr<ConfigHolder> cfg_;
  const buildinfo::Info info_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<observe::State> state_;
  const localization::Localizer localizer_;
  RunnerFactory factory_;
  const ServiceOptions options_;

  // Guarded by mu_.
  std::optional<Context> runCtx_;
  Canceler cancelRun_;
  bool hasRun_ = false;
  std::shared_ptr<StopSignal> stopSignal_;
  std::uint64_t settingsRestartGeneration_ = 0;
  std::shared_ptr<DoneSignal> runnerDone_;
  bool running_ = false;
  update::Status updateStatus_{};
  bool pairing_ = false;
  bool closing_ = false;
  TaskGroup tasks_;  // has its own lock; taken after mu_, never held while joining

  // Ends with the service: bounds the re-pairing task's wait.
  Context life_;
  Canceler endLife_;
};

// The folder as the user typed it, made plain: surrounding white space trimmed, doubled separators and "."
// elements dropped, ".." after a name resolved, no trailing separator except for the bare root. An empty
// result is "." (as for any relative path that resolves to nothing).
std::string cleanFolderPath(std::string_view folder);

// Whether a server address may carry the client token: https, or plain http to a loopback host only.
Status checkServerAddress(std::string_view baseURL);

}  // namespace qm::app
