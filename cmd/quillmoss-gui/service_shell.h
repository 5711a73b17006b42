// The desktop shell's view of the service: ShellService over app::Service, converting the service's records
// into the shell's.
#pragma once

#include "app/service.h"
#include "desktop/shell.h"

namespace qm::entry {

// Keeps no state of its own, so each answer is the service's at the moment of the call. The
// service must outlive the last call made through the shell: entry::Main resets it only after
// desktop::Run has returned.
class ServiceShell final : public desktop::ShellService {
 public:
  explicit ServiceShell(app::Service& service) : s_(service) {}
  localization::Localizer Localizer() const override { return s_.Localizer(); }
  std::string Version() const override { return s_.BuildInfo().Version; }
  observe::Snapshot Snapshot() const override { return s_.Snapshot(); }
  Status Start() override { return s_.Start(); }
  Status Stop() override { return s_.Stop(); }
  Status StartRePair() override { return s_.StartRePair(); }
  update::Status UpdateStatus() const override { return s_.UpdateStatus(); }
  void RunUpdateChecker(const Context& ctx) override { s_.RunUpdateChecker(ctx); }
  // Turns the limit into a context that expires after it, built on the background context so that
  // no caller's cancel cuts the wait short. Any error from the service's wait gives false, not
  // just the expired limit.
  bool WaitStopped(std::chrono::milliseconds limit) override {
    auto [ctx, cancel] = withTimeout(Context::background(), limit);
    bool ended = s_.WaitStopped(ctx).has_value();
    cancel.cancel();
    return ended;
  }
  Result<std::vector<desktop::HistoryEntry>> DownloadHistory(const Context& ctx, int limit) const override {
    auto items = s_.DownloadHistory(ctx, limit);
    // The error goes on unchanged, so an empty list means there were no records, not that the read
    // failed.
    if (!items) return fail(items.error());
    std::vector<desktop::HistoryEntry> out;
    out.reserve(items->size());
    for (const auto& i : *items) {
      // Filled by position: the order must follow the fields of desktop::HistoryEntry, since two
      // swapped values of the same type would still compile.
      out.push_back({i.JobID, i.Filename, i.Phase, i.Bytes, i.LastErrorCode, i.AttemptCount});
    }
    return out;
  }
  Status HideDownloadHistory(const Context& ctx, const std::string& jobID, bool all) override {
    return s_.HideDownloadHistory(ctx, jobID, all);
  }
  Result<std::vector<desktop::ArchiveEntry>> ArchiveHistory(const Context& ctx, int limit) const override {
    auto items = s_.ArchiveHistory(ctx, limit);
    if (!items) return fail(items.error());
    std::vector<desktop::ArchiveEntry> out;
    out.reserve(items->size());
    for (const auto& i : *items) {
      // Also by position; the bytes done come before the total.
      out.push_back({i.JobID, i.Source, i.Status, i.ErrorCode, i.ProgressBytes, i.ProgressTotalBytes});
    }
    return out;
  }
  Status RetryArchive(const Context& ctx, const std::string& jobID) override {
    return s_.RetryArchive(ctx, jobID);
  }
  std::string DownloadDir() const override { return s_.DownloadDir(); }
  config::IRCConfig IRCConfig() const override { return s_.IRCConfig(); }
  Status EditLocalSettings(const config::LocalSettingsEdit& edit, bool checkFolder) override {
    return s_.EditLocalSettings(edit, checkFolder);
  }

 private:
  app::Service& s_;
};

}  // namespace qm::entry
