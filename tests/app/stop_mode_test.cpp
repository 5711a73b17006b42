// The stop mode that the service puts into the run context reaches the real job runner: a job interrupted by
// a pause is released as "client_paused", one interrupted by re-pairing as "client_shutdown".
#include "app/bootstrap.h"
#include "app_fixture.h"
#include "observe/log_writer.h"

namespace qm::apptest {
namespace {

class StopMode : public AppTest {
 protected:
  // Runs before the members are destroyed, so the log writer is gone before logs is.
  ~StopMode() override { observe::removeLogWriter(); }
  void SetUp() override {
    AppTest::SetUp();
    Json instruction = {{"mode", "single"},
                        {"video_url", "${BASE_URL}/files/slow.bin"},
                        {"expected_size", 8 << 20},
                        {"output", {{"dir", "Slow"}, {"filename_video", "slow.bin"}}}};
    // The file of 8 << 20 bytes at a rate of 256 << 10 takes at least 32 s, far longer than a test
    // needs to reach its stop, so the job is still in transfer when it is interrupted.
    ASSERT_TRUE(server.loadScenario(
        Json{{"credentials", {{{"client_id", "c1"}, {"client_token", "t1"}}}},
             {"files", {{"/files/slow.bin", {{"size", 8 << 20}, {"seed", 3}, {"rate_bps", 256 << 10}}}}},
             {"jobs",
              {{{"job_id", "slow-1"},
                {"type", "download"},
                {"payload",
                 {{"schema_version", 3},
                  {"download",
                   {{"instruction", instruction},
                    {"download_path", nullptr},
                    {"filename_template", nullptr}}}}}}}},
             {"lease", {{"retry_after_seconds", 30}}}}));
  }
  // Starts the real runner and waits until the slow job's transfer is under way.
  std::shared_ptr<app::Service> startDownloading() {
    app::BootstrapOptions options;
    options.service.console = [](std::string_view) {};
    auto res = app::Bootstrap(baseConfig(), buildinfo::Current(), options);
    EXPECT_TRUE(res) << res.error().text();
    // ASSERT macros cannot be used in a function that returns a value, so a failed bootstrap
    // yields null and the caller asserts on it.
    if (!res) return nullptr;
    EXPECT_TRUE(res->service->Start());
    EXPECT_TRUE(server.waitForRequest([](const auto& r) { return r.path == "/files/slow.bin"; }, 10s));
    std::this_thread::sleep_for(300ms);
    return res->service;
  }
  // Joins status and error of the last report for the job, so one comparison covers both.
  std::string releasedAs() {
    auto done = server.completions("slow-1");
    if (done.empty()) return "(no report)";
    return done.back().value("status", "") + " " + done.back().value("error", "");
  }
  LogCapture logs;
};

TEST_F(StopMode, PauseReleasesTheJobAsClientPaused) {
  auto svc = startDownloading();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Pause());
  // The release is reported before the service counts as stopped, so the report can be read right
  // after this.
  ASSERT_TRUE(svc->WaitStopped(withTimeout(Context::background(), 10s).first));
  EXPECT_EQ(releasedAs(), "RETRYABLE_ERROR client_paused") << logs.text();
}

TEST_F(StopMode, RePairingReleasesTheJobAsClientShutdown) {
  auto svc = startDownloading();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->StartRePair());
  // Re-pairing goes on to a new flow instead of stopping. Its first request serves as the signal
  // here: the old job must have been released before it is sent.
  ASSERT_TRUE(
      server.waitForRequest([](const auto& r) { return r.path == "/api/client/v1/register/start"; }, 15s))
      << logs.text();
  EXPECT_EQ(releasedAs(), "RETRYABLE_ERROR client_shutdown") << logs.text();
}

}  // namespace
}  // namespace qm::apptest
