// Download supervision against the test server and nginx: local stops released as retryable, a lost attempt,
// heartbeat failures that do not stop the transfer, and the progress the heartbeats carry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/nginx.h"
#include "worker/runner_fixture.h"

namespace qm::worker {
namespace {

using namespace std::chrono_literals;
using namespace qm::worker::testing;

// Each test drives a real runner on its own thread between two local servers: nginx serves the
// file, and the scripted test server hands out job j1. Outcomes are read from the server's request
// log, the partial file on disk and the observer's state. A test calls startWith first, returns if
// that skipped, and only then creates its RunThread, whose destructor stops and joins the run
// while the fixture's runner still exists.
constexpr std::size_t kSize = 3 << 20;

class SuperviseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs.downloads = tmp.file("downloads");
    dirs.journal = tmp.file("journal");
    tmp.write("www/slow.bin", patternBytes(kSize, 3));
    nginx = std::make_unique<qm::testing::Nginx>(qm::testing::Nginx::Options{tmp.file("www"), "1m", ""});
    ASSERT_TRUE(nginx->ok()) << nginx->error();
  }
  // Starts the server with one slow job whose heartbeats get the given answers first.
  void startWith(const Json& heartbeats, const Json& extra = Json::object()) {
    Json jobExtra = extra;
    // Null leaves the key out of the job, so the scenario scripts no heartbeat answers; otherwise
    // this argument replaces a "heartbeat" given in extra.
    if (!heartbeats.is_null()) jobExtra["heartbeat"] = heartbeats;
    Json job = httpJob("j1", nginx->url("/slow.bin"), "slow.bin", kSize, jobExtra);
    // Each start gets a fresh server with its own temp folder and request log, so a second call
    // within one test counts completions from zero.
    server = std::make_unique<FakeServerProcess>();
    std::string why = server->start(scenarioWith(Json::array({job})));
    // The skip returns from this helper only, with no new runner built, so callers must check
    // IsSkipped() before they touch runner.
    if (!why.empty()) GTEST_SKIP() << why;
    runner = makeRunner(server->baseURL(), dirs);
    state = std::make_shared<observe::State>(server->baseURL(), "c1", "", 50);
    runner->Observer = state;
  }
  std::vector<Json> heartbeats() { return server->requests("/api/client/v1/jobs/j1/heartbeat"); }

  // Declared first and so destroyed last: the folder outlives the processes and the runner that
  // use it.
  qm::testing::TempDir tmp;
  RunnerDirs dirs;
  std::unique_ptr<qm::testing::Nginx> nginx;
  std::unique_ptr<FakeServerProcess> server;
  std::unique_ptr<Runner> runner;
  std::shared_ptr<observe::State> state;
};

TEST_F(SuperviseE2E, LocalStopReleasesTheJobAsRetryable) {
  struct Case {
    const char* mode;
    const char* code;
    const char* reason;
    const char* observed;
  };
  for (const Case& c : {Case{"pause", "client_paused", "CLIENT_PAUSED", "download_paused"},
                        Case{"shutdown", "client_shutdown", "CLIENT_SHUTDOWN", "download_canceled"}}) {
    SCOPED_TRACE(c.mode);
    startWith(nullptr);
    if (IsSkipped()) return;
    // The first case leaves slow.bin.part behind; kept, it would satisfy the wait below before the
    // second run had received a byte.
    std::filesystem::remove_all(dirs.downloads);
    std::filesystem::remove_all(dirs.journal);
    // A stop that lands while a heartbeat is under way ends without a release by design (tested below); so
    // here no heartbeat falls due, and the stop comes once bytes are arriving.
    runner->timing.heartbeatPeriod = 1h;
    RunThread run(*runner);
    ASSERT_TRUE(waitUntil(
        [&] {
          struct stat st {};
          return ::stat((dirs.downloads + "/slow.bin.part").c_str(), &st) == 0 && st.st_size > 0;
        },
        20s));
    auto t0 = std::chrono::steady_clock::now();
    Status end = run.stop(c.mode);
    // One second above the 5 s serverStopWait that makeRunner sets.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    ASSERT_FALSE(end);
    EXPECT_TRUE(is(end.error(), ErrCanceled)) << end.error().text();
    auto results = server->completions("j1");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("status", ""), "RETRYABLE_ERROR");
    EXPECT_EQ(results[0].value("error", ""), c.code);
    // Compared as whole text, so an extra field fails too; for pause it is
    // {"dedupe_key":"","reason":"CLIENT_PAUSED"}.
    EXPECT_EQ(dumpCompact(results[0]["data"]),
              std::string(R"({"dedupe_key":"","reason":")") + c.reason + "\"}");
    EXPECT_EQ(state->Snapshot().LastDownloadStatus, c.observed);
    // The partial download stays for the next lease.
    EXPECT_TRUE(fileExists(dirs.downloads + "/slow.bin.part"));
  }
}

TEST_F(SuperviseE2E, StopDuringAHeartbeatEndsAtOnceWithoutRelease) {
  startWith(Json::array({"hang"}));
  if (IsSkipped()) return;
  RunThread run(*runner);
  // A hanging heartbeat is logged only once answered: wait for the transfer, then past the first heartbeat.
  ASSERT_TRUE(waitUntil([&] { return fileExists(dirs.downloads + "/slow.bin.part"); }, 10s));
  // Three of makeRunner's 200 ms heartbeat periods.
  std::this_thread::sleep_for(600ms);
  auto t0 = std::chrono::steady_clock::now();
  Status end = run.stop("pause");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), ErrCanceled)) << end.error().text();
  EXPECT_TRUE(server->requests("/api/client/v1/jobs/j1/complete").empty());
}

TEST_F(SuperviseE2E, PauseAnswerWithACancelTimeIsACancel) {
  startWith(
      Json::array({Json{{"status", 409}, {"body", Json{{"error", "job_paused"}}}, {"canceled_at", "now"}}}));
  if (IsSkipped()) return;
  RunThread run(*runner);
  ASSERT_TRUE(server->waitCompletions("j1", 1));
  // Stopped only after the completion is logged, so the shutdown cannot be what ended the job.
  run.stop("shutdown");
  auto results = server->completions("j1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "CANCELED");
  // Unlike a local stop, a cancel leaves no partial file to resume from.
  EXPECT_FALSE(fileExists(dirs.downloads + "/slow.bin.part"));
}

TEST_F(SuperviseE2E, LostAttemptGivesUpWithoutReport) {
  startWith(Json::array({"attempt_not_found"}));
  if (IsSkipped()) return;
  RunThread run(*runner);
  ASSERT_TRUE(waitUntil([&] { return !heartbeats().empty(); }, 10s));
  // The loop goes on to its next lease.
  auto leases = [&] { return server->requests("/api/client/v1/jobs/lease").size(); };
  // The first lease request handed out j1, so a second one shows that the runner has left the job
  // and that a missing completion is no matter of timing.
  ASSERT_TRUE(waitUntil([&] { return leases() >= 2; }, 10s));
  run.stop("shutdown");
  EXPECT_TRUE(server->requests("/api/client/v1/jobs/j1/complete").empty());
  EXPECT_EQ(state->Snapshot().LastDownloadStatus, "download_canceled");
}

TEST_F(SuperviseE2E, FailedHeartbeatsDoNotStopTheTransferAndProgressOnlyRises) {
  startWith(Json::array({"server_error", "server_error", "server_error"}));
  if (IsSkipped()) return;
  RunThread run(*runner);
  ASSERT_TRUE(server->waitCompletions("j1", 1, 30s));
  run.stop("shutdown");
  auto results = server->completions("j1");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "SUCCESS");

  auto beats = heartbeats();
  // The three scripted failures and at least one heartbeat after them.
  ASSERT_GE(beats.size(), 4u);
  std::int64_t lastPct = 0;
  for (auto& b : beats) {
    const Json& req = b["json"];
    // The value of heartbeat_extend_sec in fastConfig.
    EXPECT_EQ(req.value("extend_seconds", 0), 60);
    // httpJob sets no dedupe key, and the field must then be absent, not empty.
    EXPECT_FALSE(req.contains("dedupe_key"));
    const Json& p = req["progress"];
    std::string phase = p.value("phase", "");
    EXPECT_TRUE(phase == "downloading" || phase == "verifying" || phase == "starting") << phase;
    if (phase != "starting") {
      EXPECT_EQ(p.value("bytes_total", 0), static_cast<std::int64_t>(kSize));
      // Equal values pass, since two heartbeats may see the same percentage.
      EXPECT_GE(p.value("pct", 0), lastPct);
      lastPct = p.value("pct", 0);
    }
  }
  // Without this, a percentage stuck at 0 would pass the loop.
  EXPECT_GT(lastPct, 0);
}

}  // namespace
}  // namespace qm::worker
