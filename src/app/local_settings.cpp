// The local settings the user changes while the client runs: the download folder and the IRC part of the
// record. A change is made on what is stored at the moment of the save, persisted, and only then copied into
// the shared record in place, so the runner and every other holder see it at their next read under the
// configuration lock; a running or pairing client is then shut down and started again by a restart task that
// waits for the old run without holding any lock. The files are written with no lock held that the window
// takes.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/service.h"
#include "base/files.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/text.h"
#include "config/persist.h"
#include "download/irc/rules/nick.h"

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

Status ConfigHolder::save(const Change& change, const Check& check, const char* persistWrap) {
  std::lock_guard saving(saveMu);
  // A round after the first found its earlier copy on disk already: when it fails, that copy holds a change
  // that memory never took, and the record as stored now goes back to disk so that a restart finds what
  // this process goes on with.
  bool wrote = false;
  auto refuse = [&](Status st) -> Status {
    if (wrote) {
      config::Config current;
      {
        std::lock_guard lock(mu);
        current = cfg;
      }
      if (auto back = persist(current); !back)
        log::printf("configuration not restored after a failed save: {}", back.error());
    }
    return st;
  };
  // Each round writes a copy; it is stored only when nothing changed the record in memory meanwhile, else the
  // change is made again on the newer record. Jobs store a network once per job, so this settles at once.
  for (int round = 0;; ++round) {
    config::Config before;
    {
      std::lock_guard lock(mu);
      before = cfg;
    }
    config::Config next = before;
    if (auto st = change(next); !st) return refuse(st);
    if (check) {
      if (auto st = check(before, next); !st) return refuse(st);
    }
    if (auto st = persist(next); !st)
      return refuse(persistWrap ? fail(Error::wrap(st.error(), persistWrap)) : st);
    wrote = true;
    Status last;
    {
      std::lock_guard lock(mu);
      if (cfg == before) {
        cfg = std::move(next);
        return ok();
      }
      if (round < 8) continue;
      // Still moving after several rounds: store the change on the newest record; whoever moved it writes
      // it again after this save.
      config::Config latest = cfg;
      last = change(latest);
      if (last) {
        cfg = std::move(latest);
        return ok();
      }
    }
    return refuse(last);
  }
}

Status ConfigHolder::persistCurrent() {
  std::lock_guard saving(saveMu);
  config::Config current;
  {
    std::lock_guard lock(mu);
    current = cfg;
  }
  return persist(current);
}

namespace {

constexpr const char* kProbeName = "/.quillmoss-write-check-XXXXXX";

// Makes a file in dir and removes it again: 0, or why it could not be made.
int probeFile(const std::string& dir) {
  std::string name = dir + kProbeName;
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(name.c_str());
  return 0;
}

// Makes a folder in dir and removes it again.
int probeFolder(const std::string& dir) {
  std::string name = dir + kProbeName;
  if (::mkdtemp(name.data()) == nullptr) return errno;
  ::rmdir(name.c_str());
  return 0;
}

}  // namespace

Status checkDownloadFolder(const std::string& folder) {
  auto refuse = [&folder](const char* code, int err) {
    return fail(fmt::format("{}: {}: {}", code, folder, errnoText(err)));
  };
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return refuse("download_folder_not_a_folder", ENOTDIR);
    if (const int err = probeFile(folder)) return refuse("download_folder_not_writable", err);
    return ok();
  }
  if (errno == ENAMETOOLONG) return refuse("download_folder_name_too_long", ENAMETOOLONG);
  if (errno != ENOENT) return refuse("download_folder_cannot_create", errno);
  // The nearest existing parent, and the names that the first download would make below it.
  std::string parent = folder;
  std::vector<std::string> missing;
  for (;;) {
    missing.push_back(baseName(parent));
    const std::string up = dirName(parent);
    if (up == parent) break;
    parent = up;
    if (::stat(parent.c_str(), &st) == 0) break;
    if (errno == ENAMETOOLONG) return refuse("download_folder_name_too_long", ENAMETOOLONG);
    if (errno != ENOENT) return refuse("download_folder_cannot_create", errno);
  }
  if (!S_ISDIR(st.st_mode)) return refuse("download_folder_cannot_create", ENOTDIR);
  long nameMax = ::pathconf(parent.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  for (const std::string& name : missing) {
    if (static_cast<long>(name.size()) > nameMax)
      return refuse("download_folder_name_too_long", ENAMETOOLONG);
  }
  if (folder.size() >= PATH_MAX) return refuse("download_folder_name_too_long", ENAMETOOLONG);
  if (const int err = probeFolder(parent)) return refuse("download_folder_cannot_create", err);
  return ok();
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
  return EditLocalSettings([&](config::LocalSettings& s) {
    s.DownloadDir = std::string(downloadDir);
    s.IRC = irc;
    s.IRC.AutoRegister = autoRegister;
    s.IRC.RegistrationEmail = std::string(registrationEmail);
    return ok();
  });
}

Status Service::EditLocalSettings(const config::LocalSettingsEdit& edit, bool checkFolder) {
  if (!cfg_) return fail("config missing");  // the holder is set once, at construction
  auto change = [&edit](config::Config& next) -> Status {
    config::LocalSettings s{next.DownloadDir, next.IRC};
    if (auto st = edit(s); !st) return st;
    if (trimSpace(s.DownloadDir).empty()) return fail("download path missing");
    next.DownloadDir = cleanFolderPath(s.DownloadDir);
    next.IRC = s.IRC.WithDefaults();
    next.IRC.RegistrationEmail = trim(next.IRC.RegistrationEmail);
    if (irc::EnsureDefaultNick(&next)) next.IRC = next.IRC.WithDefaults();
    return ok();
  };
  auto check = [checkFolder](const config::Config& before, const config::Config& after) -> Status {
    if (!checkFolder && before.DownloadDir == after.DownloadDir) return ok();
    return checkDownloadFolder(after.DownloadDir);
  };
  if (auto st = cfg_->save(change, check, "persist local settings: %w"); !st) return st;
  restartIfActive();
  return ok();
}

void Service::restartIfActive() {
  {
    std::lock_guard lock(mu_);
    if (!running_ && !pairing_) return;
    if (stopSignal_) stopSignal_->Set("shutdown");
    if (hasRun_) cancelRun_.cancel();
    pairing_ = false;
    forgetRunLocked();
    const std::uint64_t generation = ++settingsRestartGeneration_;
    std::shared_ptr<DoneSignal> done = runnerDone_;
    tasks_.spawn([this, generation, done] { restartAfterSettingsChange(generation, done); });
  }
  tasks_.reap();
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
