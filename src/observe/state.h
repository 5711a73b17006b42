// What the user interface shows about the running client: identity, pairing, connection, the current job,
// the running and the last download, the last error and the most recent log lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qm::observe {

// The running download as the shell shows it.
struct DownloadSnapshot {
  std::string Target;           // "target"
  std::int64_t Downloaded = 0;  // "downloaded"
  std::int64_t Total = 0;       // "total"; 0 when the sender gave none
  double SpeedBps = 0;          // "speed_bps"
  std::int64_t ETASeconds = 0;  // "eta_seconds"; 0 when there is no estimate

  bool operator==(const DownloadSnapshot&) const = default;
};

// A deep copy of the observed state; nothing that happens to the state later reaches it.
struct Snapshot {
  bool Running = false;            // "running"
  bool Connected = false;          // "connected"
  std::string ServerURL;           // "server_url"
  std::string ClientName;          // "client_name"
  std::string ClientID;            // "client_id"
  std::string LastPoll;            // "last_poll": formatTime of the last lease attempt
  std::string CurrentJob;          // "current_job"
  std::string LastDownload;        // "last_download"
  std::string LastDownloadStatus;  // "last_download_status"
  std::string LastError;           // "last_error"
  // Something succeeded since LastError was recorded that answers it: a completed download or an approved
  // pairing answers any error, a connected poll only an error of connecting or leasing. The error is then
  // history, no longer the client's condition.
  bool LastErrorOutdated = false;                  // "last_error_outdated"
  bool Paired = false;                             // "paired"
  bool PairingActive = false;                      // "pairing_active"
  std::string PairingStatus;                       // "pairing_status"
  std::string PairingCode;                         // "pairing_code"
  std::string PairingURL;                          // "pairing_url"
  std::string PairingExpiry;                       // "pairing_expiry": formatTime of the code's end
  std::vector<std::string> Logs;                   // "logs", oldest first
  std::optional<DownloadSnapshot> ActiveDownload;  // "active_download", omitted when absent

  bool operator==(const Snapshot&) const = default;
};

// How the job loop reports what it does. An absent error is std::nullopt.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void DownloadFinished(std::string_view target, std::string_view status) = 0;
  virtual void DownloadProgress(std::string_view target, std::int64_t downloaded, std::int64_t total,
                                double speedBps, std::chrono::nanoseconds left) = 0;
  virtual void DownloadStarted(std::string_view target) = 0;
  virtual void Error(const std::optional<qm::Error>& err) = 0;
  virtual void JobCleared() = 0;
  virtual void JobLeased(std::string_view jobID, std::string_view jobType) = 0;
  virtual void Poll(bool connected, Time at, const std::optional<qm::Error>& err) = 0;
};

// For a job runner that nobody watches.
class NopObserver final : public Observer {
 public:
  void DownloadFinished(std::string_view, std::string_view) override {}
  void DownloadProgress(std::string_view, std::int64_t, std::int64_t, double,
                        std::chrono::nanoseconds) override {}
  void DownloadStarted(std::string_view) override {}
  void Error(const std::optional<qm::Error>&) override {}
  void JobCleared() override {}
  void JobLeased(std::string_view, std::string_view) override {}
  void Poll(bool, Time, const std::optional<qm::Error>&) override {}
};

// The observed state of the client, one per process. Every setter takes the write lock for its whole work,
// Snapshot takes the read lock; nothing here logs while the lock is held, because the process log feeds
// AppendLog on whichever thread writes a line.
class State final : public Observer {
 public:
  // The name is trimmed, address and id are kept as given; maxLogs below 1 means 100.
  State(std::string serverURL, std::string clientID, std::string clientName, int maxLogs);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void SetClientName(std::string_view name);
  void SetIdentity(std::string_view serverURL, std::string_view clientID);
  void SetRunning(bool running);
  void SetConnected(bool connected);
  void SetPaired(bool paired);

  void StartPairing(std::string_view code, std::string_view pageURL, Time expiry);
  void PairingPending(std::string_view status);
  // A new pairing has begun and its code is not known yet: waiting, with the previous code and its page gone.
  void PairingRequested();
  void PairingApproved(std::string_view clientID);
  void PairingFailed(const std::optional<qm::Error>& err);

  void DownloadFinished(std::string_view target, std::string_view status) override;
  void DownloadProgress(std::string_view target, std::int64_t downloaded, std::int64_t total, double speedBps,
                        std::chrono::nanoseconds left) override;
  void DownloadStarted(std::string_view target) override;
  void Error(const std::optional<qm::Error>& err) override;
  void JobCleared() override;
  void JobLeased(std::string_view jobID, std::string_view jobType) override;
  void Poll(bool connected, Time at, const std::optional<qm::Error>& err) override;

  void AppendLog(std::string_view line);

  observe::Snapshot Snapshot() const;

 private:
  // With the lock held. ofPoll: an error of reaching the server (a poll, a lease), which the next connected
  // poll answers; any other error waits for a completed download or an approved pairing.
  void recordError(std::string text, bool ofPoll);

  mutable std::shared_mutex mu;
  std::string serverURL;
  std::string clientName;
  std::string clientID;
  bool running = false;
  bool connected = false;
  Time lastPoll{};
  std::string currentJob;
  std::string lastDownload;
  std::string lastDownloadStatus;
  std::string lastError;  // never cleared
  bool lastErrorOutdated = false;
  bool lastErrorOfPoll = false;
  std::deque<std::string> logs;  // bounded by maxLogs, oldest first
  std::size_t maxLogs = 0;
  bool paired = false;
  bool pairingActive = false;
  std::string pairingStatus;
  std::string pairingCode;
  std::string pairingURL;
  Time pairingExpiry{};
  std::optional<DownloadSnapshot> activeDownload;
};

// The state shared by the service, the job loop and the log capture for the life of the process.
std::shared_ptr<State> NewState(std::string serverURL, std::string clientID, std::string clientName,
                                int maxLogs);

// The display form of a stored time: empty for the zero time, else local RFC 3339 with whole seconds.
std::string formatTime(Time t);

}  // namespace qm::observe
