/*
 * Polls for a newer release and keeps the last successful answer under mu_. The configuration lock
 * and mu_ are taken one after the other, never together, and neither is held during the check
 * itself.
 */
#include <chrono>

#include "app/service.h"
#include "base/log.h"

namespace qm::app {

void Service::RunUpdateChecker(const Context& ctx) {
  if (!cfg_) return;
  auto next = Context::Clock::now();
  for (;;) {
    checkForUpdate(ctx);
    // Counts from the planned time, not from the end of the check, so a slow check does not push
    // later ones back.
    next += options_.updateEvery;
    if (!ctx.wait_until(next)) return;
  }
}

void Service::checkForUpdate(const Context& ctx) {
  auto [checkCtx, cancel] = withTimeout(ctx, options_.updateCheckTimeout);
  std::string base;
  {
    std::lock_guard cfgLock(cfg_->mu);
    base = cfg_->cfg.ServerBaseURL;
  }
  auto st = update::Check(checkCtx, base, update::HttpOptions{}, info_);
  cancel.cancel();
  if (!st) return;
  bool wasAvailable = false;
  std::string oldLatest;
  {
    std::lock_guard lock(mu_);
    wasAvailable = updateStatus_.Available;
    oldLatest = updateStatus_.Latest;
    updateStatus_ = *st;
  }
  // An unchanged answer on the next round stays silent.
  if (st->Available && (!wasAvailable || st->Latest != oldLatest)) {
    log::printf("client update available: installed={} published={} download={}", st->Installed, st->Latest,
                st->DownloadURL);
  }
}

update::Status Service::UpdateStatus() const {
  std::lock_guard lock(mu_);
  return updateStatus_;
}

}  // namespace qm::app
