// Settings the server may impose on the client (name, poll interval, parallelism, bandwidth, heartbeats,
// dedupe time to live), kept by a ConfigManager that the job loop reads and refreshes from the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "api/client.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qm::runtime {

// A plain value; its JSON keys are those of the server's settings answer.
struct Config {
  std::string ClientName;
  std::int64_t PollIntervalSec = 0;
  std::int64_t MaxParallelDownloads = 0;
  std::int64_t BandwidthLimitKiBPerSec = 0;  // 0 is no limit
  std::int64_t HeartbeatIntervalSec = 0;
  std::int64_t HeartbeatExtendSec = 0;
  std::int64_t DedupeClaimTTLSec = 0;

  // Non-positive counts and intervals become the defaults, a negative bandwidth becomes 0; no upper bounds.
  Config WithDefaults() const;
  // HeartbeatIntervalSec seconds when positive, else 20 s; held at the largest duration instead of
  // overflowing.
  std::chrono::nanoseconds HeartbeatInterval() const;
  // PollIntervalSec seconds, held at the largest duration (0 or less gives 0: callers apply their own
  // fallback).
  std::chrono::nanoseconds PollInterval() const;
  // The bandwidth limit in bytes per second (KiB x 1024), held at the int64 limit; 0 or less gives 0 (no
  // limit).
  std::int64_t BandwidthLimitBytesPerSec() const;

  bool operator==(const Config&) const = default;
};

// poll 60, parallel 1, no bandwidth limit, heartbeat 20, extension 600, dedupe 1800.
Config DefaultConfig();

Config fromResponse(const api::RuntimeConfigResponse& r);
Json toJson(const Config& c);
Status fromJson(const Json& j, Config& out);

using UpdateFunc = std::function<void(const Config&)>;

class ConfigManager {
 public:
  // Keeps WithDefaults of the initial settings; the hook may be empty.
  ConfigManager(std::shared_ptr<api::Client> api, Config initial, UpdateFunc onUpdate = {});
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // A copy of the current settings.
  Config Current() const;

  // Asks the server. An error leaves the settings as they were; a server without settings (404) changes
  // nothing and calls no hook. Otherwise every value comes from the server where it is usable and from the
  // defaults (never the local values) where it is not; an empty name keeps the current one. The hook runs
  // after the lock is released, with the stored settings.
  Status Refresh(const Context& ctx);

 private:
  std::shared_ptr<api::Client> api_;
  mutable std::shared_mutex mu_;  // guards cfg_; never held across the request or the hook
  Config cfg_;
  UpdateFunc onUpdate_;
};

std::unique_ptr<ConfigManager> NewConfigManager(std::shared_ptr<api::Client> api, Config initial,
                                                UpdateFunc onUpdate = {});

}  // namespace qm::runtime
