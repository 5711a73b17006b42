// The local settings the user changes while the client runs: the download folder and the IRC part of the
// record. A change is persisted first and copied into the shared record in place, so the runner and every
// other holder see it at their next read under the configuration lock; a running or pairing client is then
// shut down and started again by a restart task that waits for the old run without holding any lock.
#include <utility>
#include <vector>

#include "app/service.h"
#include "base/log.h"
#include "base/text.h"
#include "config/persist.h"
#include "irc/nick.h"

namespace qm::app {

std::string cleanFolderPath(std::string_view folder) {
  const std::string_view in = trimSpace(folder);
  const bool rooted = !in.empty() && in.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= in.size()) {
    std::size_t next = in.find('/', pos);
    if (next == std::string_view::npos) next = in.size();
    const std::string_view part = in.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start; the root has no parent
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Service::DownloadDir() const {
  if (!cfg_) return "";
  std::lock_guard cfgLock(cfg_->mu);
  return cfg_->cfg.DownloadDir;
}

config::IRCConfig Service::IRCConfig() const {
  if (!cfg_) return {};
  std::lock_guard cfgLock(cfg_->mu);
  // Copying the record copies its vectors: the networks and each network's channels are new lists.
  return cfg_->cfg.IRC;
}

Status Service::UpdateArchiveOptions(const config::ArchiveOptions&) {
  return fail("archive_settings_managed_by_server");
}

Status Service::UpdateLocalSettings(std::string_view downloadDir, const config::IRCConfig& irc,
                                    bool autoRegister, std::string_view registrationEmail) {
  if (trimSpace(downloadDir).empty()) return fail("download path missing");
  const std::string folder = cleanFolderPath(downloadDir);
  config::IRCConfig normalised = irc.WithDefaults();
  const std::string email = trim(registrationEmail);

  if (!cfg_) return fail("config missing");  // the holder is set once, at construction

  std::uint64_t generation = 0;
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard lock(mu_);
    std::lock_guard cfgLock(cfg_->mu);
    config::Config next = cfg_->cfg;
    next.DownloadDir = folder;
    next.IRC = std::move(normalised);
    next.IRC.AutoRegister = autoRegister;
    next.IRC.RegistrationEmail = email;
    if (irc::EnsureDefaultNick(&next)) next.IRC = next.IRC.WithDefaults();
    if (auto st = config::Persist(next); !st)
      return fail(Error::wrap(st.error(), "persist local settings: %w"));
    cfg_->cfg = std::move(next);
    if (!running_ && !pairing_) return ok();
    if (stopSignal_) stopSignal_->Set("shutdown");
    if (hasRun_) cancelRun_.cancel();
    pairing_ = false;
    forgetRunLocked();
    generation = ++settingsRestartGeneration_;
    done = runnerDone_;
    tasks_.spawn([this, generation, done] { restartAfterSettingsChange(generation, done); });
  }
  tasks_.reap();
  return ok();
}

void Service::restartAfterSettingsChange(std::uint64_t generation, std::shared_ptr<DoneSignal> done) {
  // The old run releases its job and resets the flags before it completes; the service's own end (life_)
  // ends the wait too, and then there is nothing left to restart.
  if (done && !done->wait(life_)) return;
  std::lock_guard lock(mu_);
  if (settingsRestartGeneration_ != generation || closing_) return;
  if (auto st = startLocked(); !st) log::printf("restart after IRC settings change failed: {}", st.error());
}

}  // namespace qm::app
