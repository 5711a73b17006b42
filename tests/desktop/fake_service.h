// A service for the shell's tests: snapshots and update offers set by the test, calls counted.
#pragma once

#include <mutex>

#include "desktop/shell.h"

namespace qm::desktop::testing {

class FakeService final : public ShellService {
 public:
  localization::Localizer Localizer() const override { return localization::New("en"); }
  std::string Version() const override { return "1.4.2"; }
  observe::Snapshot Snapshot() const override {
    std::lock_guard lock(mu);
    return snapshot;
  }
  qm::Status Start() override {
    std::lock_guard lock(mu);
    ++starts;
    if (!startError.empty()) return fail(startError);
    snapshot.Running = true;
    return ok();
  }
  qm::Status Stop() override {
    std::lock_guard lock(mu);
    ++stops;
    snapshot.Running = false;
    return ok();
  }
  qm::Status StartRePair() override {
    std::lock_guard lock(mu);
    ++rePairs;
    return ok();
  }
  update::Status UpdateStatus() const override {
    std::lock_guard lock(mu);
    return update;
  }
  void RunUpdateChecker(const Context& ctx) override { ctx.wait(); }
  bool WaitStopped(std::chrono::milliseconds) override { return true; }

  mutable std::mutex mu;
  observe::Snapshot snapshot;
  update::Status update;
  std::string startError;
  int starts = 0, stops = 0, rePairs = 0;
};

}  // namespace qm::desktop::testing
