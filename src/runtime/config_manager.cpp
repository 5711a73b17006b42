/*
 * Keeps one settings value behind a reader/writer lock and replaces it whole when the server sends
 * new settings. An answer passes through fromResponse and WithDefaults before it is stored, and
 * the initial settings get the same defaults, so the stored value never holds a non-positive
 * interval or count. Readers take copies under the shared lock. JSON conversion goes by way of the
 * server's own record, so both directions use one field mapping.
 */
#include "runtime/config_manager.h"

#include <mutex>

#include "base/saturate.h"

namespace qm::runtime {

namespace {
constexpr std::int64_t kPollIntervalSec = 60;
constexpr std::int64_t kMaxParallelDownloads = 1;
constexpr std::int64_t kHeartbeatIntervalSec = 20;
constexpr std::int64_t kHeartbeatExtendSec = 600;
constexpr std::int64_t kDedupeClaimTTLSec = 1800;

// Zero counts as not given, just like a negative value: with a fallback of 60, both 0 and -5 give
// 60, while 5 stays 5.
std::int64_t positiveOr(std::int64_t v, std::int64_t fallback) {
  return v > 0 ? v : fallback;
}
}  // namespace

Config DefaultConfig() {
  return Config{
      .ClientName = "",
      .PollIntervalSec = kPollIntervalSec,
      .MaxParallelDownloads = kMaxParallelDownloads,
      .BandwidthLimitKiBPerSec = 0,
      .HeartbeatIntervalSec = kHeartbeatIntervalSec,
      .HeartbeatExtendSec = kHeartbeatExtendSec,
      .DedupeClaimTTLSec = kDedupeClaimTTLSec,
  };
}

Config Config::WithDefaults() const {
  Config c = *this;
  c.PollIntervalSec = positiveOr(PollIntervalSec, kPollIntervalSec);
  c.MaxParallelDownloads = positiveOr(MaxParallelDownloads, kMaxParallelDownloads);
  // Zero has a meaning of its own here (no limit), so the value is clamped and not replaced by a
  // default.
  c.BandwidthLimitKiBPerSec = BandwidthLimitKiBPerSec < 0 ? 0 : BandwidthLimitKiBPerSec;
  c.HeartbeatIntervalSec = positiveOr(HeartbeatIntervalSec, kHeartbeatIntervalSec);
  c.HeartbeatExtendSec = positiveOr(HeartbeatExtendSec, kHeartbeatExtendSec);
  c.DedupeClaimTTLSec = positiveOr(DedupeClaimTTLSec, kDedupeClaimTTLSec);
  return c;
}

std::chrono::nanoseconds Config::HeartbeatInterval() const {
  // The fallback is applied again so that a Config which never went through WithDefaults still
  // gives a positive interval.
  return secondsSat(positiveOr(HeartbeatIntervalSec, kHeartbeatIntervalSec));
}

std::chrono::nanoseconds Config::PollInterval() const {
  return PollIntervalSec > 0 ? secondsSat(PollIntervalSec) : std::chrono::nanoseconds(0);
}

std::int64_t Config::BandwidthLimitBytesPerSec() const {
  // A limit of 512 KiB gives 524288 bytes.
  return BandwidthLimitKiBPerSec > 0 ? mulSat(BandwidthLimitKiBPerSec, 1024) : 0;
}

// Copies the values as they came, zero and negative ones included. Refresh applies WithDefaults to
// the result; fromJson does not.
Config fromResponse(const api::RuntimeConfigResponse& r) {
  return Config{
      .ClientName = r.client_name,
      .PollIntervalSec = r.poll_interval_sec,
      .MaxParallelDownloads = r.max_parallel_downloads,
      .BandwidthLimitKiBPerSec = r.bandwidth_limit_kib_per_sec,
      .HeartbeatIntervalSec = r.heartbeat_interval_sec,
      .HeartbeatExtendSec = r.heartbeat_extend_sec,
      .DedupeClaimTTLSec = r.dedupe_claim_ttl_sec,
  };
}

namespace {
// The inverse of fromResponse. A new setting must be added to both, or it is lost on the way
// through JSON.
api::RuntimeConfigResponse toResponse(const Config& c) {
  return api::RuntimeConfigResponse{
      .client_name = c.ClientName,
      .poll_interval_sec = c.PollIntervalSec,
      .max_parallel_downloads = c.MaxParallelDownloads,
      .bandwidth_limit_kib_per_sec = c.BandwidthLimitKiBPerSec,
      .heartbeat_interval_sec = c.HeartbeatIntervalSec,
      .heartbeat_extend_sec = c.HeartbeatExtendSec,
      .dedupe_claim_ttl_sec = c.DedupeClaimTTLSec,
  };
}
}  // namespace

Json toJson(const Config& c) {
  return api::toJson(toResponse(c));
}

Status fromJson(const Json& j, Config& out) {
  // The record starts from what out already holds, and out is assigned only once decoding has
  // succeeded, so a failure leaves it unchanged.
  api::RuntimeConfigResponse r = toResponse(out);
  if (auto st = api::fromJson(j, r); !st) return st;
  out = fromResponse(r);
  return ok();
}

ConfigManager::ConfigManager(std::shared_ptr<api::Client> api, Config initial, UpdateFunc onUpdate)
    : api_(std::move(api)), cfg_(initial.WithDefaults()), onUpdate_(std::move(onUpdate)) {}

Config ConfigManager::Current() const {
  // The copy is complete before the lock is released, so a caller never sees a mix of old and new
  // settings.
  std::shared_lock lock(mu_);
  return cfg_;
}

Status ConfigManager::Refresh(const Context& ctx) {
  auto answer = api_->GetRuntimeConfig(ctx);
  if (!answer) return fail(answer.error());
  if (!answer->supported || !answer->config) return ok();
  Config next = fromResponse(*answer->config).WithDefaults();
  {
    std::unique_lock lock(mu_);
    // The name is settled under the same lock as the store, and in next itself, so the hook below
    // receives the kept name too.
    if (next.ClientName.empty()) next.ClientName = cfg_.ClientName;
    cfg_ = next;
  }
  // The lock is free by now, so the hook may call Current() without blocking on itself.
  if (onUpdate_) onUpdate_(next);
  return ok();
}

std::unique_ptr<ConfigManager> NewConfigManager(std::shared_ptr<api::Client> api, Config initial,
                                                UpdateFunc onUpdate) {
  return std::make_unique<ConfigManager>(std::move(api), std::move(initial), std::move(onUpdate));
}

}  // namespace qm::runtime
