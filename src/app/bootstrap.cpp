/*
 * Start-up runs here as one straight sequence, and a failed check or required save ends it with an
 * error before any service exists. The record is first settled as a local value, then moved into a
 * shared ConfigHolder, after which changes to it are made under the holder's mutex. The API
 * client, the observed state and the settings manager are built along the way and handed, with the
 * holder, to the runner factory and the service. The order matters: each part is built from cfg as
 * the steps before it left it.
 */
#include "app/bootstrap.h"

#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "config/load.h"
#include "config/persist.h"
#include "config/save.h"
#include "download/irc/rules/nick.h"
#include "localization/localizer.h"
#include "observe/log_writer.h"
#include "platform/protect.h"

namespace qm::app {
namespace {

// Reported when the first settings refresh finds the client revoked; a pause already in the record
// is reported with kAuthPausedText instead.
constexpr const char* kRevokedPausedText = "authentication paused: client revoked; re-pair required";

}  // namespace

// The variable can switch debug logging on but not off: level "debug" wins whatever it holds. With
// level "info", " TRUE " gives true and "yes" gives false.
bool debugLogging(std::string_view logLevel) {
  if (equalFold(trimSpace(logLevel), "debug")) return true;
  const char* env = std::getenv("QUILLMOSS_DEBUG");
  if (!env) return false;
  std::string_view v = trimSpace(env);
  return v == "1" || equalFold(v, "true");
}

runtime::Config localRuntimeConfig(const config::Config& cfg) {
  runtime::Config local;
  local.PollIntervalSec = 60;
  local.MaxParallelDownloads = cfg.MaxConcurrentDownloads;
  local.BandwidthLimitKiBPerSec = 0;
  // The cast drops fractions: 1500 ms becomes 1, and anything below a second becomes 0 before
  // WithDefaults sees it.
  local.HeartbeatIntervalSec =
      std::chrono::duration_cast<std::chrono::seconds>(cfg.HeartbeatInterval).count();
  local.HeartbeatExtendSec = cfg.HeartbeatExtendSeconds;
  local.DedupeClaimTTLSec = cfg.DedupeClaimTTLSeconds;
  return local.WithDefaults();
}

Result<BootstrapResult> Bootstrap(config::Config cfg, const buildinfo::Info& info, BootstrapOptions options) {
  if (trimSpace(cfg.ServerBaseURL).empty()) return fail("SERVER_BASE_URL missing");
  if (trimSpace(cfg.DownloadDir).empty()) return fail("DOWNLOAD_DIR missing");
  // The client token travels with every request: never in clear over a network.
  if (auto st = checkServerAddress(cfg.ServerBaseURL); !st) return fail(st.error());

  // Saves killed before their rename leave temporary files that hold the protected credentials and that
  // nothing else removes.
  int temps =
      config::removeStaleSaveTemps(cfg.ConfigPath).value_or(0) + platform::RemoveStaleKeyTemps().value_or(0);
  // A clean-up that fails counts as 0, so it does not stop start-up.
  if (temps > 0) log::printf("removed {} stale temporary files of earlier saves", temps);

  // A revoked record without a pause gets one dated at the revocation, saved so that the next
  // start finds it. A requested re-pairing skips this, and an existing pause keeps its own time.
  if (cfg.RevokedAt && !cfg.RePair && !cfg.AuthPausedAt) {
    cfg.AuthPausedAt = cfg.RevokedAt;
    if (auto st = config::Persist(cfg); !st)
      return fail(Error::wrap(st.error(), "persist authentication pause: %w"));
  }
  if (auto st = config::EnsureInstanceID(&cfg); !st) return fail(st.error());
  // Must come before the API client is built, which takes ClientID and ClientToken as this step
  // leaves them.
  if (cfg.RePair) {
    if (auto st = config::ClearCredentials(&cfg); !st) return fail(st.error());
  }
  if (options.protectPlainSecrets) {
    if (auto st = config::Persist(cfg); !st) log::printf("protecting stored secrets failed: {}", st.error());
  }

  api::ClientOptions apiOptions = options.apiClient;
  // Replaces any time-out the caller put into the options.
  apiOptions.timeout = std::chrono::seconds(60);
  auto api = api::Client::New(cfg.ServerBaseURL, cfg.ClientID, cfg.ClientToken, apiOptions);
  api->setMetadata(api::ClientMetadata{info.Version, info.Platform, info.Arch, info.Variant, info.BuildCommit,
                                       info.BuildDate});
  api->setProtocol(api::CurrentProtocolInfo(cfg.InstanceID));

  cfg.IRC = cfg.IRC.WithDefaults();
  if (trimSpace(cfg.IRC.DefaultNick).empty()) {
    std::string legacy = trim(config::LoadClientsConfig());
    if (!legacy.empty()) cfg.IRC.DefaultNick = legacy;
  }
  if (irc::EnsureDefaultNick(&cfg)) {
    if (auto st = config::Persist(cfg); !st) return fail(st.error());
  }

  auto state = observe::NewState(cfg.ServerBaseURL, cfg.ClientID, cfg.ClientName, 200);
  // A paused client still gets its service; only the settings refresh further down is skipped.
  if (cfg.AuthPausedAt) state->Error(Error(kAuthPausedText));

  observe::installLogWriter(observe::LogWriter{state, debugLogging(cfg.LogLevel)});

  auto holder = std::make_shared<ConfigHolder>();
  holder->cfg = std::move(cfg);

  // Runs after the settings holder has released its own lock.
  std::weak_ptr<ConfigHolder> weakHolder = holder;
  // The weak pointer keeps this callback from holding the record alive. Once the holder is gone, a
  // new name still reaches the state but is no longer saved; an empty name changes nothing.
  runtime::UpdateFunc onUpdate = [state, weakHolder](const runtime::Config& rc) {
    if (rc.ClientName.empty()) return;
    state->SetClientName(rc.ClientName);
    auto h = weakHolder.lock();
    if (!h) return;
    bool changed = false;
    {
      // The scope must close before the save, because persistCurrent locks this mutex itself.
      std::lock_guard cfgLock(h->mu);
      if (h->cfg.ClientName != rc.ClientName) {
        h->cfg.ClientName = rc.ClientName;
        changed = true;
      }
    }
    // The window reads the record under its lock: the file is written without it.
    if (!changed) return;
    if (auto st = h->persistCurrent(); !st) log::printf("persist client name failed: {}", st.error());
  };
  std::shared_ptr<runtime::ConfigManager> settings =
      runtime::NewConfigManager(api, localRuntimeConfig(holder->cfg), onUpdate);

  // Copied out so that Refresh runs unlocked: onUpdate takes the same mutex.
  bool paused, hasCreds;
  {
    std::lock_guard cfgLock(holder->mu);
    paused = holder->cfg.AuthPausedAt.has_value();
    hasCreds = !holder->cfg.ClientID.empty() && !holder->cfg.ClientToken.empty();
  }
  if (!paused && hasCreds) {
    if (auto st = settings->Refresh(Context::background()); !st) {
      // Revocation is stored as a pause, and failing to store it ends start-up. Other refresh
      // errors are only logged, and the local settings stay in use.
      if (api::IsRevoked(st.error())) {
        std::optional<Error> persistErr;
        {
          std::lock_guard cfgLock(holder->mu);
          Time at = now();
          config::MarkRevoked(holder->cfg, at);
          holder->cfg.AuthPausedAt = at;
          // The mutex is held here, so persistCurrent, which locks it again, cannot take the place
          // of this call.
          if (auto p = config::Persist(holder->cfg); !p) persistErr = p.error();
        }
        if (persistErr) return fail(Error::wrap(*persistErr, "persist revoked-client pause: %w"));
        state->Error(Error(kRevokedPausedText));
      }
      log::printf("runtime config refresh failed, using local defaults: {}", st.error());
    }
  }

  RunnerFactory factory = options.makeFactory ? options.makeFactory(api, holder, settings)
                                              : makeRunnerFactory(api, holder, settings);
  auto service = std::make_shared<Service>(holder, info, api, state, localization::New(info.Language),
                                           std::move(factory), options.service);
  return BootstrapResult{service, state};
}

}  // namespace qm::app
