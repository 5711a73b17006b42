// The download task of one job and the state it shares with its supervisor. The task fetches the file, hashes
// it, records it in the journal and hands archives on; supervision reads the holders only after the end
// signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "download/progress.h"

namespace qm::download {
struct ParsedInstruction;
}

namespace qm::worker {

class TaskState {
 public:
  explicit TaskState(Context downloadCtx) : ctx(std::move(downloadCtx)) {}

  const Context ctx;  // the download context, a child of the run context
  // The transfer's counter; replaced whole by the task with the record the transfer hands back.
  std::atomic<std::shared_ptr<download::Progress>> progress;
  std::atomic<bool> verifying{false};
  // Written by the task before the end signal; read by supervision after it.
  std::optional<download::Result> result;
  std::optional<Error> error;

  // The end signal: given once by the task on every way out.
  void end();
  bool ended() const;
  // True when the end signal came within d.
  bool waitEnd(std::chrono::nanoseconds d) const;
  // Waits until the end signal or the deadline; true when ended.
  bool waitEndUntil(std::chrono::steady_clock::time_point t) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
};

// What the task needs of the job.
struct TaskInput {
  const api::LeasedJob* job = nullptr;
  const download::ParsedInstruction* instruction = nullptr;
  std::string targetPath;
  std::string journalDir;
  std::string fingerprint;
};

}  // namespace qm::worker
