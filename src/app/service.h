// The service controller that the desktop shell drives: it owns the configuration record, the server API
// client, the observed state and the localizer for the life of the process, starts a run (the job loop, or
// pairing first when no credentials are stored), pauses or shuts it down, re-pairs, and checks for releases.
//
// Locks: mu_ (run state) is always taken before cfg_->mu (the configuration record), never the reverse. The
// stop signal's, the state's and the API client's own locks come last. Nothing waits for a run to end while
// holding either lock: WaitStopped, the re-pairing task and the destructor wait with no lock held. Neither
// lock is held while the configuration files are written (the window's frames take both): saves go through
// the holder's saveMu, which is taken with neither of them held.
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
#include "config/persist.h"
#include "localization/localizer.h"
#include "observe/state.h"
#include "update/update.h"
#include "worker/journal.h"

namespace qm::app {

inline constexpr const char* kAuthPausedText =
    "authentication paused: invalid client credentials; re-pair required";
inline constexpr const char* kStillStoppingText = "client still stopping; retry start shortly";

// The one configuration record of the process, the lock that guards every read and change of it in memory,
// and the lock that puts the writes of its files in order. The window reads the record under mu on its own
// thread, so mu is never held across the writing: a save changes a copy under mu, writes the copy holding
// only saveMu, and stores it under mu once it is on disk. saveMu is taken before mu, never while holding mu
// or the service's run-state lock.
struct ConfigHolder {
  std::mutex mu;
  config::Config cfg;

  std::mutex saveMu;
  // How a record reaches the disk; tests slow it down. Called with saveMu held and mu free.
  std::function<Status(const config::Config&)> persist = [](const config::Config& c) {
    return config::Persist(c);
  };

  // A change made and stored only once it is written. change runs under mu on a copy of the stored record
  // and may refuse; check (optional) runs after it with no lock but saveMu, for looks at the disk (it sees
  // the record before and after the change). When the record changed in memory while the copy was written
  // (a job stored a network), the change is made again on what is stored now and written again, so neither
  // is lost. change may therefore run more than once. A failure to write is wrapped with persistWrap when
  // given ("...: %w").
  using Change = std::function<Status(config::Config&)>;
  using Check = std::function<Status(const config::Config& before, const config::Config& after)>;
  Status save(const Change& change, const Check& check = {}, const char* persistWrap = nullptr);
  // Writes the record as it is stored now (after a change made in memory under mu, which is released by
  // then).
  Status persistCurrent();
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
  // Waits until everything the service started has finished, the teardown of its runs included (a runner
  // joins its archive worker, which a flush holds for as long as the disk takes), or until ctx ends (its
  // error). A run's end (WaitStopped) may come long before.
  Status WaitIdle(const Context& ctx);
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
  // Makes edit on the local settings as stored at the moment of the save (under the configuration lock, so
  // a network or nick a job stored meanwhile stays), then cleans and normalises them as a save does, checks
  // a folder that changed (or any folder, with checkFolder) with checkDownloadFolder, persists, and only
  // then stores. A running or pairing client is shut down and started again with them once the old run has
  // ended (unless a pause or shutdown comes first). Writes files and may stop the run: never call it on the
  // GUI thread. No lock that the window takes is held while the files are written.
  Status EditLocalSettings(const config::LocalSettingsEdit& edit, bool checkFolder = false);
  // Replaces the folder and the whole IRC part (EditLocalSettings with an edit that sets them).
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
  // After a stored settings change: shuts an active run down and schedules its restart.
  void restartIfActive();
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

// The end of a program that quits, after it has stopped the service: waits, within bound from now, for the
// run to end and then for everything the service started to finish. When the bound passes first, it logs
// what was left unfinished and ends the process at once with status 0, without joining: that work sits in
// a disk write or a network wait that may take as long as the disk does (for ever on a stalled network
// share), and what has to survive is durable already; a record in work is taken up again at the next start,
// as after a kill. Threads are joined before their owner goes everywhere else; here the process goes with
// them instead of freeing what they use. Returns once the service is idle, to be taken down in order.
void EndWithin(Service& service, std::chrono::milliseconds bound, std::string_view program);

// The folder as the user typed it, made plain: surrounding white space trimmed, doubled separators and "."
// elements dropped, ".." after a name resolved, no trailing separator except for the bare root. An empty
// result is "." (as for any relative path that resolves to nothing).
std::string cleanFolderPath(std::string_view folder);

// Whether downloads can go into folder (a cleaned path): an existing folder must take a new file (tried for
// real: permission bits say nothing to a privileged user or of a read-only mount); a missing one must be
// possible to make, every missing name within the file system's length limit, under a nearest existing
// parent that takes a new folder. Refusals begin with "download_folder_not_writable",
// "download_folder_name_too_long", "download_folder_not_a_folder" or "download_folder_cannot_create", then
// the folder and the system's reason.
Status checkDownloadFolder(const std::string& folder);

// Whether a server address may carry the client token: https, or plain http to a loopback host only.
Status checkServerAddress(std::string_view baseURL);

}  // namespace qm::app
