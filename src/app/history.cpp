/*
 * Serves the download and archive histories from folders beside the configuration file, without
 * needing a running job. Each call copies the path and client id out of the shared record, then
 * works through a journal or queue object made for that call alone. The folder names must match
 * those the runner factory sets, or these calls would look in different folders from the runner's.
 */
#include <filesystem>

#include "app/service.h"

namespace qm::app {
namespace {

// "/data/qm/config.json" gives "/data/qm/download-journal"; a bare file name has no parent, so the
// folder is then relative to the working directory.
std::string journalDirFor(const std::string& configPath) {
  return (std::filesystem::path(configPath).parent_path() / "download-journal").string();
}

std::string archiveQueueDirFor(const std::string& configPath) {
  return (std::filesystem::path(configPath).parent_path() / "archive-queue").string();
}

struct ClientFiles {
  std::string configPath, clientID;
};

// Returns copies, so the lock is free again before any history file is touched.
ClientFiles clientFiles(ConfigHolder& holder) {
  std::lock_guard cfgLock(holder.mu);
  return {holder.cfg.ConfigPath, holder.cfg.ClientID};
}

// Runs fn on a queue of its own for this one call: no planned-only switch and no removal hook, since it
// only reads and retries.
template <class Fn>
auto withCallQueue(ConfigHolder& holder, Fn fn) {
  auto [path, clientID] = clientFiles(holder);
  archive::Queue queue;
  queue.Dir = archiveQueueDirFor(path);
  // The queue ends with this call, so fn must not return anything that refers to it.
  return fn(queue, clientID);
}

}  // namespace

Result<std::vector<worker::DownloadHistoryItem>> Service::DownloadHistory(const Context& ctx,
                                                                          int limit) const {
  if (!cfg_) return fail("service not initialized");
  auto [path, clientID] = clientFiles(*cfg_);
  return worker::DownloadJournal{journalDirFor(path)}.History(ctx, clientID, limit);
}

Status Service::HideDownloadHistory(const Context& ctx, std::string_view jobID, bool all) const {
  if (!cfg_) return fail("service not initialized");
  auto [path, clientID] = clientFiles(*cfg_);
  return worker::DownloadJournal{journalDirFor(path)}.HideHistory(ctx, clientID, jobID, all);
}

Result<std::vector<archive::Item>> Service::ArchiveHistory(const Context& ctx, int limit) const {
  // The queue calls take no context, so cancellation is noticed only here, before the work starts.
  if (auto e = ctx.err()) return fail(*e);
  if (!cfg_) return fail("service not initialized");
  return withCallQueue(*cfg_, [&](archive::Queue& queue, const std::string& clientID) {
    return queue.History(clientID, limit);
  });
}

Status Service::RetryArchive(const Context& ctx, std::string_view jobID) const {
  if (auto e = ctx.err()) return fail(*e);
  if (!cfg_) return fail("service not initialized");
  return withCallQueue(*cfg_, [&](archive::Queue& queue, const std::string& clientID) {
    return queue.Retry(clientID, std::string(jobID));
  });
}

}  // namespace qm::app
