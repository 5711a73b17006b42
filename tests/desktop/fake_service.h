// A service for the shell's tests: snapshots and update offers set by the test, calls counted.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"

#include "desktop/shell.h"

namespace qm::desktop::testing {

class FakeService final : public ShellService {
 public:
  localization::Localizer Localizer() const override { return localization::New(language); }
  std::string Version() const override { return "1.4.2"; }
  observe::Snapshot Snapshot() const override {
    std::lock_guard lock(mu);
    return snapshot;
  }
  qm::Status Start() override {
    std::lock_guard lock(mu);
    ++starts;
    if (!startError.empty()) return fail(startError);
    snapshot.Running = true;
    return ok();
  }
  qm::Status Stop() override {
    std::lock_guard lock(mu);
    ++stops;
    snapshot.Running = false;
    return ok();
  }
  qm::Status StartRePair() override {
    std::lock_guard lock(mu);
    ++rePairs;
    return ok();
  }
  update::Status UpdateStatus() const override {
    std::lock_guard lock(mu);
    return update;
  }
  void RunUpdateChecker(const Context& ctx) override { ctx.wait(); }
  bool WaitStopped(std::chrono::milliseconds) override { return true; }

  // The activity window's reads wait while hold is set (a stuck disk) and count how many are out at once.
  Result<std::vector<HistoryEntry>> DownloadHistory(const Context&, int limit) const override {
    enter();
    std::unique_lock lock(mu);
    ++historyReads;
    lastLimit = limit;
    auto out = historyError.empty() ? Result<std::vector<HistoryEntry>>(history)
                                    : Result<std::vector<HistoryEntry>>(fail(historyError));
    lock.unlock();
    leave();
    return out;
  }
  Status HideDownloadHistory(const Context&, const std::string& jobID, bool all) override {
    std::lock_guard lock(mu);
    hides.push_back(all ? "*" : jobID);
    if (!hideError.empty()) return fail(hideError);
    if (all) history.clear();
    std::erase_if(history, [&](const HistoryEntry& e) { return e.JobID == jobID; });
    return ok();
  }
  Result<std::vector<ArchiveEntry>> ArchiveHistory(const Context&, int) const override {
    std::lock_guard lock(mu);
    if (!archiveError.empty()) return fail(archiveError);
    return archives;
  }
  Status RetryArchive(const Context&, const std::string& jobID) override {
    std::lock_guard lock(mu);
    retries.push_back(jobID);
    for (auto& a : archives) {
      if (a.JobID == jobID && a.Status == "failed") {
        a.Status = "queued";
        a.ErrorCode.clear();
        return ok();
      }
    }
    return fail("archive_record_not_failed");
  }
  std::string DownloadDir() const override {
    std::lock_guard lock(mu);
    return folder;
  }
  config::IRCConfig IRCConfig() const override {
    std::lock_guard lock(mu);
    return irc;
  }
  // As the service: the edit on what is stored now; a folder that changed, or any with checkFolder, is
  // refused when it is one of refusedFolders (with that reason).
  Status EditLocalSettings(const config::LocalSettingsEdit& edit, bool checkFolder) override {
    std::unique_lock lock(mu);
    saveThreads.push_back(std::this_thread::get_id());
    config::LocalSettings s{folder, irc};
    if (auto st = edit(s); !st) return st;
    saves.push_back(s.DownloadDir);  // as the edit left it
    if (qm::trim(s.DownloadDir).empty()) return fail("download path missing");
    s.DownloadDir = qm::trim(s.DownloadDir);
    if (checkFolder || s.DownloadDir != folder) {
      for (const auto& [bad, why] : refusedFolders)
        if (bad == s.DownloadDir) return fail(why);
    }
    lock.unlock();
    saveGate();  // a slow disk, while the test holds it
    lock.lock();
    folder = s.DownloadDir;
    irc = s.IRC;
    ++edits;
    return ok();
  }
  // Holds saves (after their edit, before they store) until released.
  void holdSaves(bool on) {
    {
      std::lock_guard lock(gate);
      savesHeld = on;
    }
    gateCv.notify_all();
  }
  void saveGate() const {
    std::unique_lock lock(gate);
    gateCv.wait(lock, [&] { return !savesHeld; });
  }
  bool savesHeld = false;
  std::vector<std::pair<std::string, std::string>> refusedFolders;
  int edits = 0;

  // Holds reads until released; counts the reads inside at once.
  void holdReads(bool on) {
    {
      std::lock_guard lock(gate);
      held = on;
    }
    gateCv.notify_all();
  }
  int maxInside() const {
    std::lock_guard lock(gate);
    return maxInside_;
  }

  mutable std::mutex gate;
  mutable std::condition_variable gateCv;
  bool held = false;
  mutable int inside = 0, maxInside_ = 0;
  void enter() const {
    std::unique_lock lock(gate);
    maxInside_ = std::max(maxInside_, ++inside);
    gateCv.wait(lock, [&] { return !held; });
  }
  void leave() const {
    std::lock_guard lock(gate);
    --inside;
  }

  std::vector<HistoryEntry> history;
  std::vector<ArchiveEntry> archives;
  std::string historyError, archiveError, hideError;
  std::string folder;
  config::IRCConfig irc;
  mutable int historyReads = 0;
  mutable int lastLimit = 0;
  std::vector<std::string> hides, retries, saves;
  std::vector<std::thread::id> saveThreads;

  std::string language = "en";
  mutable std::mutex mu;
  observe::Snapshot snapshot;
  update::Status update;
  std::string startError;
  int starts = 0, stops = 0, rePairs = 0;
};

}  // namespace qm::desktop::testing
