#include <filesystem>

#include "app/service.h"

namespace qm::app {
namespace {

std::string journalDirFor(const std::string& configPath) {
  return (std::filesystem::path(configPath).parent_path() / "download-journal").string();
}

}  // namespace

Result<std::vector<worker::DownloadHistoryItem>> Service::DownloadHistory(const Context& ctx,
                                                                          int limit) const {
  if (!cfg_) return fail("service not initialized");
  std::string path, clientID;
  {
    std::lock_guard cfgLock(cfg_->mu);
    path = cfg_->cfg.ConfigPath;
    clientID = cfg_->cfg.ClientID;
  }
  return worker::DownloadJournal{journalDirFor(path)}.History(ctx, clientID, limit);
}

Status Service::HideDownloadHistory(const Context& ctx, std::string_view jobID, bool all) const {
  if (!cfg_) return fail("service not initialized");
  std::string path, clientID;
  {
    std::lock_guard cfgLock(cfg_->mu);
    path = cfg_->cfg.ConfigPath;
    clientID = cfg_->cfg.ClientID;
  }
  return worker::DownloadJournal{journalDirFor(path)}.HideHistory(ctx, clientID, jobID, all);
}

}  // namespace qm::app
