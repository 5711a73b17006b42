// Completion reports against the test server: tries and their waits, the journal's report states, and receipt
// pruning only after an acknowledged success.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "support/log_capture.h"
#include "worker/journal.h"
#include "worker/runner_fixture.h"

namespace qm::worker {
namespace {

using namespace std::chrono_literals;
using namespace qm::worker::testing;

using qm::testing::LogCapture;

// Calls completeWithRetry against a server process with scripted answers, then checks the returned
// status, the requests that arrived, the log lines and the journal. ReportEnv::start prepares this
// in a fixed order: server, runner, lease, file, open attempt, transferred mark. Nothing is
// downloaded; the ten bytes are written straight to disk, and the job's URL is never fetched. The
// journal is read through an object of its own, so the checks see what was stored in the folder.
const std::string kDigest(64, 'a');
const std::string kFingerprint(64, 'f');

// One leased job on a server whose completion answers are scripted, with its attempt open in the journal and
// its file recorded as transferred.
struct ReportEnv {
  // Destruction runs in reverse, so the runner goes before the server it talks to, and both go
  // before the folder.
  qm::testing::TempDir tmp;
  FakeServerProcess server;
  std::unique_ptr<Runner> runner;
  api::LeasedJob leased;

  // Empty on success, else why the environment could not be made.
  std::string start(const std::vector<std::string>& replies, const Json& archive = nullptr) {
    // With an archive step the file is an archive, whose step stays open until the queue settles it.
    const std::string name = archive.is_null() ? "x.bin" : "x.zip";
    // The size 10 agrees with the ten bytes written below and with the count given to
    // MarkTransferred.
    Json job = httpJob("j1", "http://127.0.0.1:1/" + name, name, 10);
    if (!archive.is_null()) job["payload"]["archive_processing"] = archive;
    Json scripted = Json::array();
    // Answers are used up in order, one for each completion request, and after the last one the
    // server accepts. One "server_error" therefore fails the first try and lets the second
    // through.
    for (auto& r : replies) scripted.push_back(r);
    Json extra = Json::object();
    extra["script"] = Json{{"complete", scripted}};
    if (std::string why = server.start(scenarioWith(Json::array({job}), extra)); !why.empty()) return why;
    runner = makeRunner(server.baseURL(), RunnerDirs{tmp.file("dl"), tmp.file("journal")});
    // Two waits lie between three tries; they are short so that the failing rows end quickly.
    runner->timing.reportWaits = {20ms, 20ms};
    auto lease = runner->API->LeaseJob(Context::background());
    if (!lease || !lease->job) return "lease failed";
    leased = *lease->job;
    std::string target = tmp.write("dl/" + name, "0123456789");
    DownloadJournal j{runner->JournalDir};
    if (!j.BeginAttempt("c1", "j1", kFingerprint, target, leased.lease.attempt_id))
      return "begin attempt failed";
    // Uses the same client, job and fingerprint as BeginAttempt, so that the mark lands on the
    // attempt just opened.
    if (!j.MarkTransferred("c1", "j1", kFingerprint, 10, target, kDigest)) return "mark transferred failed";
    return {};
  }
  // No value means that there is no receipt. A failed load returns the same but also fails the
  // test, so a broken journal cannot pass for a pruned one.
  std::optional<DownloadReceipt> receipt() {
    auto r = DownloadJournal{runner->JournalDir}.Load("c1", "j1");
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  std::size_t completeRequests() const { return server.requests("/api/client/v1/jobs/j1/complete").size(); }
};

TEST(ReportE2E, TriesStatesAndPruning) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    const char* status;
    const Sentinel* wantErr;  // nullptr: accepted
    bool wantSomeError;       // an error without a fixed identity
    const char* state;        // the attempt's report state afterwards
    std::size_t requests;
    int retryLines;
    bool receiptKept;
  };
  // A retry line is logged for each failed try, the last included, hence 3 lines for 3 requests. A
  // lost lease or a revocation ends the report after one request without such a line. Only an
  // acknowledged SUCCESS removes the receipt.
  const Case cases[] = {
      {"accepted at once", {}, "SUCCESS", nullptr, false, "acknowledged", 1, 0, false},
      {"accepted on the second try",
       {"server_error"},
       "SUCCESS",
       nullptr,
       false,
       "acknowledged",
       2,
       1,
       false},
      {"three failed tries",
       {"server_error", "server_error", "server_error"},
       "SUCCESS",
       nullptr,
       true,
       "pending",
       3,
       3,
       true},
      {"lease lost",
       {"attempt_not_open"},
       "SUCCESS",
       &errCompletionLeaseLost,
       false,
       "lease_lost",
       1,
       0,
       true},
      {"revoked", {"revoked"}, "SUCCESS", &ErrClientRevokedOrDeleted, false, "pending", 1, 0, true},
      {"acknowledged failure keeps the receipt", {}, "FAILED", nullptr, false, "acknowledged", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportEnv env;
    std::string why = env.start(c.replies);
    // Only a missing server program skips the test; any other reason is a failure at the next
    // line.
    if (why.find("binary missing") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    // Begins after the set-up, so that only lines from the report itself are counted.
    LogCapture logs;
    const bool failed = std::string(c.status) == "FAILED";
    Status st =
        env.runner->completeWithRetry(Context::background(), env.leased, c.status,
                                      failed ? "http_500: boom" : "", ReportData{{"dedupe_key", "dk"}});
    if (c.wantErr) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(is(st.error(), *c.wantErr)) << st.error().text();
    } else if (c.wantSomeError) {
      ASSERT_FALSE(st);
      // The error handed back after the third try still carries the server's status.
      EXPECT_NE(st.error().text().find("status=500"), std::string::npos) << st.error().text();
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
    EXPECT_EQ(env.completeRequests(), c.requests);
    EXPECT_EQ(logs.count("complete retry "), c.retryLines);
    if (c.retryLines == 1) {
      EXPECT_EQ(logs.count("complete retry 1/3 failed job=j1"), 1);
    }
    if (std::string(c.state) == "lease_lost") {
      EXPECT_EQ(logs.count("complete 409 (late complete), lease lost: j1"), 1);
    }
    auto r = env.receipt();
    ASSERT_EQ(r.has_value(), c.receiptKept);
    if (r) {
      // Repeated tries belong to the one attempt; they must not add further ones to the receipt.
      ASSERT_EQ(r->attempts.size(), 1u);
      EXPECT_EQ(r->attempts[0].reportState, c.state);
      EXPECT_EQ(r->attempts[0].result, c.status);
      if (failed) {
        // The code kept in the journal is the part of the error before the colon: "http_500: boom"
        // gives http_500.
        EXPECT_EQ(r->attempts[0].errorCode, "http_500");
      }
    }
  }
}

TEST(ReportE2E, AcknowledgedSuccessWithAnArchiveStepPendingKeepsTheReceipt) {
  ReportEnv env;
  std::string why = env.start(
      {}, Json::parse(R"({"enabled":true,"layout":"separate","delete_original":false,"nested_depth":0})"));
  if (!why.empty()) GTEST_SKIP() << why;
  // The same accepted SUCCESS removes the receipt in the table above; here the archive step keeps
  // it.
  ASSERT_TRUE(env.runner->completeWithRetry(Context::background(), env.leased, "SUCCESS", "", std::nullopt));
  auto r = env.receipt();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->attempts[0].reportState, "acknowledged");
}

TEST(ReportE2E, CancellationBetweenTriesEndsTheReportAtOnce) {
  ReportEnv env;
  std::string why = env.start({"server_error", "server_error", "server_error"});
  if (!why.empty()) GTEST_SKIP() << why;
  // Replaces the 20 ms waits, so that the cancellation falls within a wait and a return in under 3
  // s can only come from it.
  env.runner->timing.reportWaits = {10s, 10s};
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancels once the first try has been answered, so the report is in its wait (a fixed deadline could come
  // before the first try reached the server on a loaded machine).
  std::chrono::steady_clock::time_point canceledAt{};
  // cancel is a structured binding, which a C++17 lambda cannot capture directly; the initialiser
  // gives the thread a copy of its own.
  std::thread canceler([&, cancel = cancel] {
    waitUntil([&] { return env.completeRequests() >= 1; }, 30s);
    // Taken before cancel(), so the measured span covers the whole reaction to it.
    canceledAt = std::chrono::steady_clock::now();
    cancel();
  });
  Status st = env.runner->completeWithRetry(ctx, env.leased, "SUCCESS", "", std::nullopt);
  const auto ended = std::chrono::steady_clock::now();
  // Joined before any assertion: a failed ASSERT would return and destroy a running thread object,
  // which ends the process. The join also makes canceledAt safe to read here.
  canceler.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled)) << st.error().text();
  EXPECT_LT(ended - canceledAt, 3s) << "the 10 s wait ends with the cancellation";
  // Still one request, so no second try was sent after the cancellation, and the attempt stays
  // pending.
  EXPECT_EQ(env.completeRequests(), 1u);
  EXPECT_EQ(env.receipt()->attempts[0].reportState, "pending");
}

}  // namespace
}  // namespace qm::worker
