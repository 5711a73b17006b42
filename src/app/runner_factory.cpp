#include <filesystem>

#include "app/bootstrap.h"
#include "config/persist.h"
#include "download/http_stream.h"
#include "worker/runner.h"

namespace qm::app {
namespace {

class WorkerRun final : public JobRunner {
 public:
  Status Run(const Context& ctx) override { return runner.Run(ctx); }
  worker::Runner runner;
};

}  // namespace

RunnerFactory makeRunnerFactory(std::shared_ptr<api::Client> api, std::shared_ptr<ConfigHolder> cfg,
                                std::shared_ptr<runtime::ConfigManager> settings,
                                std::function<void(worker::Runner&)> adjust) {
  // Downloads have no overall time-out; proxies come from the environment and trust from the system.
  auto dlHTTP = std::make_shared<download::HTTPClient>();
  return [api, cfg, settings, dlHTTP,
          adjust](std::shared_ptr<observe::Observer> observer) -> std::unique_ptr<JobRunner> {
    auto out = std::make_unique<WorkerRun>();
    worker::Runner& r = out->runner;
    std::lock_guard cfgLock(cfg->mu);
    const config::Config& c = cfg->cfg;
    std::filesystem::path dir = std::filesystem::path(c.ConfigPath).parent_path();
    r.API = api;
    r.DLHTTP = dlHTTP;
    r.ClientID = c.ClientID;
    r.DownloadDir = c.DownloadDir;
    r.JournalDir = (dir / "download-journal").string();
    r.ArchiveQueueDir = (dir / "archive-queue").string();
    r.ExtractArchives = false;
    r.ExtractNestedDepth = 0;
    r.ExtractLayout = "separate";
    r.ExtractDeleteOriginal = false;
    r.IRCNick = c.IRC.DefaultNick;
    r.IRCConfig = &cfg->cfg;
    // Called by the runner after it released the configuration lock: writes the record as stored then. The
    // holder outlives every runner it feeds.
    r.PersistConfig = [cfg] { return cfg->persistCurrent(); };
    r.HeartbeatInterval = c.HeartbeatInterval;
    r.HeartbeatExtend = c.HeartbeatExtendSeconds;
    r.DedupeTTLSeconds = c.DedupeClaimTTLSeconds;
    r.RuntimeConfig = settings;
    r.Observer = std::move(observer);
    r.ircMu = &cfg->mu;
    if (adjust) adjust(r);
    return out;
  };
}

}  // namespace qm::app
