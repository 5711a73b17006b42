/*
 * Keeps the client's current condition under one lock for readers on other threads. The setters
 * take mu exclusively and change related fields together; Snapshot copies them under a shared
 * lock, so a reader sees no half-made change. Errors carry two flags: lastErrorOfPoll tells a
 * polling failure from others, and lastErrorOutdated marks a text as overtaken while leaving it
 * readable. A successful poll outdates only a polling failure; a completed download or an approved
 * pairing outdates whichever error is there.
 */
#include "observe/state.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace qm::observe {
namespace {

bool blank(std::string_view s) {
  return trimSpace(s).empty();
}

// Seconds to the nearest whole second, halves away from zero; nothing for a time that is not positive.
std::int64_t etaSeconds(std::chrono::nanoseconds left) {
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  constexpr std::int64_t kSecond = 1'000'000'000;
  // 1.5 s becomes 1.5 + 0.5 = 2, 1.4 s is cut from 1.9 to 1, and 0.4 s gives 0.
  return (left.count() + kSecond / 2) / kSecond;
}

}  // namespace

std::string formatTime(Time t) {
  return formatRFC3339Local(t);
}

// A limit below 1 becomes 100. The test comes before the cast, since a negative number cast to
// size_t would be a huge limit. A client ID that is not blank counts as paired from the start.
State::State(std::string serverURL_, std::string clientID_, std::string clientName_, int maxLogs_)
    : serverURL(std::move(serverURL_)),
      clientName(trim(clientName_)),
      clientID(std::move(clientID_)),
      maxLogs(maxLogs_ < 1 ? 100 : static_cast<std::size_t>(maxLogs_)),
      paired(!blank(clientID)) {}

std::shared_ptr<State> NewState(std::string serverURL, std::string clientID, std::string clientName,
                                int maxLogs) {
  return std::make_shared<State>(std::move(serverURL), std::move(clientID), std::move(clientName), maxLogs);
}

void State::SetClientName(std::string_view name) {
  std::string trimmed = trim(name);
  std::unique_lock lk(mu);
  if (!trimmed.empty()) clientName = std::move(trimmed);
}

// Blank arguments leave the old values, so this can pair a client but not unpair it.
void State::SetIdentity(std::string_view serverURL_, std::string_view clientID_) {
  std::unique_lock lk(mu);
  if (!blank(serverURL_)) serverURL = std::string(serverURL_);
  if (!blank(clientID_)) {
    clientID = std::string(clientID_);
    paired = true;
  }
}

void State::SetRunning(bool running_) {
  std::unique_lock lk(mu);
  running = running_;
  // A stopped client has no job or download; left in place, they would still show in the next
  // Snapshot.
  if (!running_) {
    currentJob.clear();
    activeDownload.reset();
  }
}

void State::SetConnected(bool connected_) {
  std::unique_lock lk(mu);
  connected = connected_;
}

void State::SetPaired(bool paired_) {
  std::unique_lock lk(mu);
  paired = paired_;
  if (!paired_) {
    clientID.clear();
    connected = false;
    activeDownload.reset();
  }
}

// Begins from an unpaired state: the old identity, job and download go in the same locked step
// that sets the new code, so no snapshot mixes the two.
void State::StartPairing(std::string_view code, std::string_view pageURL, Time expiry) {
  std::unique_lock lk(mu);
  pairingActive = true;
  pairingStatus = "pairing_waiting";
  pairingCode = trim(code);
  pairingURL = trim(pageURL);
  pairingExpiry = expiry;
  paired = false;
  running = false;
  connected = false;
  clientID.clear();
  currentJob.clear();
  activeDownload.reset();
}

// Code, address and expiry from StartPairing stay, so they can still be shown while waiting.
void State::PairingPending(std::string_view status) {
  std::unique_lock lk(mu);
  pairingActive = true;
  pairingStatus = blank(status) ? std::string("pairing_waiting") : std::string(status);
}

void State::PairingRequested() {
  std::unique_lock lk(mu);
  pairingActive = true;
  pairingStatus = "pairing_waiting";
  pairingCode.clear();
  pairingURL.clear();
  pairingExpiry = Time{};
}

void State::PairingApproved(std::string_view clientID_) {
  std::unique_lock lk(mu);
  paired = true;
  clientID = trim(clientID_);
  pairingStatus = "pairing_approved";
  pairingActive = false;
  pairingCode.clear();
  pairingExpiry = Time{};
  lastErrorOutdated = true;
}

void State::PairingFailed(const std::optional<qm::Error>& err) {
  std::unique_lock lk(mu);
  pairingStatus = "pairing_failed";
  if (err) recordError(err->text(), false);
  paired = false;
  pairingActive = false;
}

void State::Poll(bool connected_, Time at, const std::optional<qm::Error>& err) {
  std::unique_lock lk(mu);
  lastPoll = at;
  connected = connected_;
  if (err) {
    recordError(err->text(), true);
  } else if (connected_ && lastErrorOfPoll) {
    // The loop polls again right after a job ends: a job's failure must outlast that, or it is gone from the
    // window before anyone could read it.
    lastErrorOutdated = true;
  }
}

void State::JobLeased(std::string_view jobID, std::string_view jobType) {
  std::string job = trim(fmt::format("{} ({})", jobID, jobType));
  std::unique_lock lk(mu);
  currentJob = std::move(job);
}

void State::JobCleared() {
  std::unique_lock lk(mu);
  currentJob.clear();
  activeDownload.reset();
}

void State::DownloadStarted(std::string_view target) {
  std::string t = trim(target);
  if (t.empty()) return;
  std::unique_lock lk(mu);
  lastDownload = t;
  lastDownloadStatus = "download_running";
  activeDownload = DownloadSnapshot{.Target = std::move(t)};
}

void State::DownloadProgress(std::string_view target, std::int64_t downloaded, std::int64_t total,
                             double speedBps, std::chrono::nanoseconds left) {
  std::string t = trim(target);
  if (t.empty()) return;
  std::unique_lock lk(mu);
  // A report for another target, or one without a DownloadStarted before it, opens a fresh
  // snapshot, so figures of two targets do not mix.
  if (!activeDownload || activeDownload->Target != t)
    activeDownload = DownloadSnapshot{.Target = std::move(t)};
  activeDownload->Downloaded = downloaded;
  activeDownload->Total = total;
  activeDownload->SpeedBps = speedBps;
  activeDownload->ETASeconds = etaSeconds(left);
}

void State::DownloadFinished(std::string_view target, std::string_view status) {
  std::string t = trim(target);
  std::string s = trim(status);
  std::unique_lock lk(mu);
  if (!t.empty()) lastDownload = std::move(t);
  lastDownloadStatus = s.empty() ? std::string("download_completed") : std::move(s);
  // Only completion outdates the last error; after another status the reason stays current. A
  // blank status has just become "download_completed" and counts as success.
  if (lastDownloadStatus == "download_completed") lastErrorOutdated = true;
  activeDownload.reset();
}

void State::Error(const std::optional<qm::Error>& err) {
  if (!err) return;
  std::string text = err->text();
  std::unique_lock lk(mu);
  // A failed lease is reported as a poll and then as an error: the same failure, still one of reaching the
  // server.
  if (lastErrorOfPoll && !lastErrorOutdated && text == lastError) return;
  // Not marked as a poll failure, so a later good poll leaves it current. A repeat let through to
  // here would lose its poll mark and outlast the recovery.
  recordError(std::move(text), false);
}

// Takes no lock itself: the caller must already hold mu exclusively, and one thread must not lock
// it twice. The three fields change together, so a new error starts out as current.
void State::recordError(std::string text, bool ofPoll) {
  lastError = std::move(text);
  lastErrorOutdated = false;
  lastErrorOfPoll = ofPoll;
}

void State::AppendLog(std::string_view line) {
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) return;
  std::string entry(trimmed);
  // The entry is built before locking, which keeps the copy out of the locked stretch.
  std::unique_lock lk(mu);
  logs.push_back(std::move(entry));
  while (logs.size() > maxLogs) logs.pop_front();
}

Snapshot State::Snapshot() const {
  // Qualified because inside State the plain name means this method.
  observe::Snapshot s;
  std::shared_lock lk(mu);
  s.Running = running;
  s.Connected = connected;
  s.ServerURL = serverURL;
  s.ClientName = clientName;
  s.ClientID = clientID;
  s.CurrentJob = currentJob;
  s.LastDownload = lastDownload;
  s.LastDownloadStatus = lastDownloadStatus;
  s.LastError = lastError;
  s.LastErrorOutdated = lastErrorOutdated;
  s.Paired = paired;
  s.PairingActive = pairingActive;
  s.PairingStatus = pairingStatus;
  s.PairingCode = pairingCode;
  s.PairingURL = pairingURL;
  s.Logs.assign(logs.begin(), logs.end());
  s.ActiveDownload = activeDownload;
  // Copied under the lock, as both may change once it is released.
  Time poll = lastPoll;
  Time expiry = pairingExpiry;
  lk.unlock();
  // Formatting the times reads the zone database; that needs no lock of ours.
  s.LastPoll = formatTime(poll);
  s.PairingExpiry = formatTime(expiry);
  return s;
}

}  // namespace qm::observe
