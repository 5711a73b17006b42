// What the service tests share: an isolated home (config, data and key folders), a test server on loopback,
// a configuration record for it, a fake job runner whose end the test controls, and a capture of the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/service.h"
#include "base/log.h"
#include "config/config.h"
#include "config/load.h"
#include "fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "worker/runner.h"

namespace qm::apptest {

using namespace std::chrono_literals;

// Controls every fake run of a test.
struct RunControl {
  std::mutex m;
  std::condition_variable cv;
  int built = 0;                 // runners made by the factory
  int started = 0;               // runs begun
  int ended = 0;                 // runs returned
  bool gateOpen = true;          // a run that noticed its cancellation returns only when open
  std::optional<Error> endWith;  // returned at once (or after the cancellation when endAfterCancel)
  bool endAfterCancel = false;
  std::vector<std::string> modes;  // the stop mode each run read after its cancellation
  std::function<void()> onRun;     // called at the start of each run (touches the record like a runner)

  void closeGate() {
    std::lock_guard l(m);
    gateOpen = false;
  }
  void openGate() {
    std::lock_guard l(m);
    gateOpen = true;
    cv.notify_all();
  }
  // The limit only guards against a hang: the thread sanitizer on a loaded machine makes seconds of what
  // takes milliseconds alone.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, pred);
  }
};

class FakeRun final : public app::JobRunner {
 public:
  explicit FakeRun(std::shared_ptr<RunControl> c) : c_(std::move(c)) {}
  Status Run(const Context& ctx) override {
    std::function<void()> onRun;
    std::optional<Error> endNow;
    {
      std::lock_guard l(c_->m);
      ++c_->started;
      c_->cv.notify_all();
      onRun = c_->onRun;
      if (!c_->endAfterCancel) endNow = c_->endWith;
    }
    if (onRun) onRun();
    if (endNow) return finish(fail(*endNow));
    ctx.wait();
    std::string mode;
    if (auto* getter = ctx.valueAs<worker::StopModeGetter>(worker::StopModeKey)) mode = (*getter)();
    std::unique_lock l(c_->m);
    c_->modes.push_back(mode);
    c_->cv.notify_all();
    c_->cv.wait(l, [&] { return c_->gateOpen; });
    Status out =
        c_->endAfterCancel && c_->endWith ? Status(fail(*c_->endWith)) : Status(fail(ctx.errOrCanceled()));
    ++c_->ended;
    c_->cv.notify_all();
    return out;
  }

 private:
  Status finish(Status st) {
    std::lock_guard l(c_->m);
    ++c_->ended;
    c_->cv.notify_all();
    return st;
  }
  std::shared_ptr<RunControl> c_;
};

inline app::RunnerFactory fakeFactory(std::shared_ptr<RunControl> c) {
  return [c](std::shared_ptr<observe::Observer>) -> std::unique_ptr<app::JobRunner> {
    {
      std::lock_guard l(c->m);
      ++c->built;
    }
    return std::make_unique<FakeRun>(c);
  };
}

using qm::testing::LogCapture;

class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : data_("XDG_DATA_HOME", (dir.path() + "/data").c_str()),
        config_("XDG_CONFIG_HOME", (dir.path() + "/config").c_str()),
        home_("HOME", (dir.path() + "/home").c_str()),
        ircNick_("IRC_NICK", nullptr),
        debug_("QUILLMOSS_DEBUG", nullptr) {}

  void SetUp() override { ASSERT_TRUE(server.start()) << "test server"; }

  // A record as loading would give it, for the test server, with the given credentials.
  config::Config baseConfig(const std::string& id = "c1", const std::string& token = "t1") {
    config::Config c;
    c.ConfigPath = dir.path() + "/config/quillmoss/client.json";
    c.ServerBaseURL = server.baseURL();
    c.ClientName = "tester";
    c.ClientID = id;
    c.ClientToken = token;
    c.DownloadDir = dir.path() + "/downloads";
    c.InstanceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
    return c;
  }

  // The record as the next process would read it from disk.
  config::Config onDisk() {
    config::Config c;
    EXPECT_TRUE(config::loadFromFile(c, dir.path() + "/config/quillmoss/client.json"));
    return c;
  }

  testing::TempDir dir;
  testing::ScopedEnv data_, config_, home_, ircNick_, debug_;
  fakeserver::FakeServer server;
};

}  // namespace qm::apptest
