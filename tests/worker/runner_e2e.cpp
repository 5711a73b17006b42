// The job runner end to end: the test server (a real process) hands out jobs, nginx on loopback serves the
// files, and a Runner with short intervals works them to their reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "support/nginx.h"
#include "worker/journal.h"
#include "worker/runner_fixture.h"

namespace qm::worker {
namespace {

using namespace std::chrono_literals;
using namespace qm::worker::testing;
namespace fs = std::filesystem;

// Every file below root whose name ends with suffix.
std::vector<std::string> filesEndingWith(const std::string& root, const std::string& suffix) {
  std::vector<std::string> out;
  // The directory iterator throws on a missing root; a folder that was never made simply holds no
  // files.
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string p = e.path().string();
    // The length is compared first because the subtraction is unsigned and would wrap for a path
    // shorter than the suffix.
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(p);
  }
  return out;
}

// Gives -1 when the file cannot be looked up, which differs from an empty file and is below every
// real size. A wait for a minimum size therefore just goes on polling until the file appears.
[[maybe_unused]] std::int64_t fileSize(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? static_cast<std::int64_t>(sb.st_size) : -1;
}

// Holds what a test needs around a Runner. The order of use is startNginx, serveFile, then
// startServer, because the job list given to the server already contains nginx's URLs. The runner
// comes last and works in the folders named in dirs. Tests declare the runner and its thread as
// locals, so these are gone before the fixture's processes and folder are.
class RunnerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    files = tmp.file("www");
    dirs.downloads = tmp.file("downloads");
    dirs.journal = tmp.file("journal");
    // Only the folder that nginx serves is made here; the download and journal folders are just
    // named.
    ASSERT_TRUE(makeDirs(files));
  }

  // nginx over the files folder; rate throttles each answer, as a slow source would.
  void startNginx(const std::string& rate = "") {
    // The log lets a test check how nginx answered, not just which bytes arrived.
    accessLog = tmp.file("access.log");
    nginx = std::make_unique<qm::testing::Nginx>(
        qm::testing::Nginx::Options{files, rate, "    access_log " + accessLog + ";"});
    // A failed ASSERT leaves only this helper, not the test that called it; that is why the tests
    // ask HasFatalFailure() before they go on.
    ASSERT_TRUE(nginx->ok()) << nginx->error();
  }
  std::string serveFile(const std::string& name, std::size_t size, unsigned seed) {
    // The content follows from size and seed, and its digest is returned so that the test can
    // compare it with the downloaded file.
    std::string content = patternBytes(size, seed);
    tmp.write("www/" + name, content);
    return sha256Hex(content);
  }
  void startServer(const Json& scenario) {
    std::string why = server.start(scenario);
    // The skip, too, returns only from this helper, so callers must check IsSkipped() and return
    // themselves.
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::string accessLogText() {
    auto r = readFile(accessLog);
    // An unreadable log becomes an empty text, in which no expected line will be found.
    return r ? *r : std::string();
  }

  qm::testing::TempDir tmp;
  std::string files;
  std::string accessLog;
  RunnerDirs dirs;
  std::unique_ptr<qm::testing::Nginx> nginx;
  FakeServerProcess server;
};

TEST_F(RunnerE2E, ThreeHTTPJobsSucceedWithMatchingBytesAndNoPartialFiles) {
  startNginx();
  struct F {
    std::string name;
    std::size_t size;
    std::string sha;
  };
  std::vector<F> fs_{{"a.bin", 3 << 20, ""}, {"b.bin", 700000, ""}, {"c.bin", 1, ""}};
  Json jobs = Json::array();
  for (std::size_t i = 0; i < fs_.size(); ++i) {
    // Each file gets its own seed, so content saved under the wrong name would show in the digest.
    fs_[i].sha = serveFile(fs_[i].name, fs_[i].size, static_cast<unsigned>(i + 1));
    // The last job names no size: the server's Content-Length decides.
    std::int64_t expected = i + 1 < fs_.size() ? static_cast<std::int64_t>(fs_[i].size) : 0;
    // The URL must come from the running nginx, which is why the job list cannot be built before
    // startNginx.
    jobs.push_back(
        httpJob("j" + std::to_string(i + 1), nginx->url("/" + fs_[i].name), fs_[i].name, expected));
  }
  startServer(scenarioWith(jobs));
  if (HasFatalFailure() || IsSkipped()) return;

  auto runner = makeRunner(server.baseURL(), dirs);
  // Short jobs that end before the first heartbeat period send none; the period is long enough that a
  // loaded machine still ends each of these within it.
  runner->timing.heartbeatPeriod = 20s;
  auto state = std::make_shared<observe::State>(server.baseURL(), "c1", "", 50);
  runner->Observer = state;
  RunThread run(*runner);
  for (std::size_t i = 0; i < fs_.size(); ++i) {
    // Waits for the jobs one by one; the order in which they finish does not matter, since the
    // server keeps the reports by job id.
    ASSERT_TRUE(server.waitCompletions("j" + std::to_string(i + 1), 1)) << "job " << i + 1;
  }
  // The server has the last report; the client forgets the receipt once the answer has reached it.
  // Acknowledged successes without an archive step leave no receipt behind.
  EXPECT_TRUE(waitUntil([&] { return filesEndingWith(dirs.journal, ".json").empty(); }, 30s));
  Status end = run.stop("shutdown");
  // The run does not end by itself when the jobs are done; it ends by being stopped, and reports
  // that as a cancellation.
  EXPECT_TRUE(is(end.error(), ErrCanceled)) << end.error().text();

  for (std::size_t i = 0; i < fs_.size(); ++i) {
    SCOPED_TRACE(fs_[i].name);
    std::string id = "j" + std::to_string(i + 1);
    auto results = server.completions(id);
    // Exactly one report for each job: a second one would mean that the work was done or reported
    // twice.
    ASSERT_EQ(results.size(), 1u);
    const Json& r = results[0];
    EXPECT_EQ(r.value("status", ""), "SUCCESS");
    EXPECT_FALSE(r.contains("error"));
    std::string path = dirs.downloads + "/" + fs_[i].name;
    EXPECT_EQ(r["data"].value("file_path", ""), path);
    EXPECT_EQ(r["data"].value("bytes", 0), static_cast<std::int64_t>(fs_[i].size));
    // The digest is taken from the file on disk, so it covers the finished file under its final
    // name.
    auto digest = sha256File(Context::background(), path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->hex, fs_[i].sha);
    EXPECT_TRUE(server.requests("/api/client/v1/jobs/" + id + "/heartbeat").empty());
  }
  // The success reports' data keys come in ascending order.
  auto raw = server.requests("/api/client/v1/jobs/j1/complete");
  ASSERT_FALSE(raw.empty());
  std::vector<std::string> keys;
  for (auto& [k, v] : raw[0]["json"]["result"]["data"].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  EXPECT_TRUE(filesEndingWith(dirs.downloads, ".part").empty());
  EXPECT_TRUE(filesEndingWith(dirs.downloads, ".part.meta.json").empty());
  observe::Snapshot snap = state->Snapshot();
  // The observer was given to the runner before the run began, and now shows the last outcome and
  // no download still active.
  EXPECT_EQ(snap.LastDownloadStatus, "download_completed");
  EXPECT_FALSE(snap.ActiveDownload.has_value());
}

// A slow 4 MiB file, so that heartbeats come while it arrives.
constexpr std::size_t kSlowSize = 4 << 20;

TEST_F(RunnerE2E, ServerCancelRemovesPartialFilesAndReportsCanceled) {
  // At 1 MiB a second the 4 MiB file takes about four seconds, which leaves time for heartbeats
  // during the transfer.
  startNginx("1m");
  serveFile("slow.bin", kSlowSize, 7);
  // The first heartbeat gets a normal answer and the second the cancellation, so the job is
  // already in progress when it is called off.
  Json job = httpJob("jc", nginx->url("/slow.bin"), "slow.bin", kSlowSize,
                     Json{{"heartbeat", Json::array({"normal", "job_canceled"})}});
  startServer(scenarioWith(Json::array({job})));
  if (HasFatalFailure() || IsSkipped()) return;
  auto runner = makeRunner(server.baseURL(), dirs);
  RunThread run(*runner);
  ASSERT_TRUE(server.waitCompletions("jc", 1));
  run.stop("shutdown");

  auto results = server.completions("jc");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "CANCELED");
  EXPECT_EQ(results[0].value("error", ""), "job_canceled");
  // Compared as one text, so that an additional or missing field fails as well.
  EXPECT_EQ(dumpCompact(results[0]["data"]), R"({"dedupe_key":"","reason":"CANCELED_BY_SERVER"})");
  std::string target = dirs.downloads + "/slow.bin";
  // Neither the finished file nor the partial one nor its metadata may remain, so a later job
  // finds the name free.
  EXPECT_FALSE(fileExists(target));
  EXPECT_FALSE(fileExists(target + ".part"));
  EXPECT_FALSE(fileExists(target + ".part.meta.json"));
}

TEST_F(RunnerE2E, ServerPauseKeepsPartialFilesAndReportsPaused) {
  startNginx("1m");
  serveFile("slow.bin", kSlowSize, 8);
  // Same course as for a cancellation, but the second heartbeat answers with a pause, after which
  // the partial data must stay.
  Json job = httpJob("jp", nginx->url("/slow.bin"), "slow.bin", kSlowSize,
                     Json{{"heartbeat", Json::array({"normal", "job_paused"})}});
  startServer(scenarioWith(Json::array({job})));
  if (HasFatalFailure() || IsSkipped()) return;
  auto runner = makeRunner(server.baseURL(), dirs);
  RunThread run(*runner);
  ASSERT_TRUE(server.waitCompletions("jp", 1));
  run.stop("shutdown");

  auto results = server.completions("jp");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "PAUSED");
  EXPECT_EQ(results[0].value("error", ""), "job_paused");
  EXPECT_EQ(dumpCompact(results[0]["data"]), R"({"dedupe_key":"","reason":"PAUSED_BY_USER"})");
  std::string target = dirs.downloads + "/slow.bin";
  EXPECT_FALSE(fileExists(target));
  // A missing file gives -1, so this also fails when the partial file is gone.
  EXPECT_GT(fileSize(target + ".part"), 0);
  EXPECT_TRUE(fileExists(target + ".part.meta.json"));
}

TEST_F(RunnerE2E, RevocationOnAHeartbeatEndsTheRunWithoutAReport) {
  startNginx("1m");
  serveFile("slow.bin", kSlowSize, 9);
  // The very first heartbeat is refused with a revocation, while most of the file is still to
  // come.
  Json job = httpJob("jr", nginx->url("/slow.bin"), "slow.bin", kSlowSize,
                     Json{{"heartbeat", Json::array({"revoked"})}});
  startServer(scenarioWith(Json::array({job})));
  if (HasFatalFailure() || IsSkipped()) return;
  auto runner = makeRunner(server.baseURL(), dirs);
  RunThread run(*runner);
  // Nothing calls stop here: the run has to end by itself, and the limit only keeps a hanging run
  // from blocking the test.
  auto end = run.wait(20s);
  ASSERT_TRUE(end.has_value()) << "the run did not end";
  ASSERT_FALSE(*end);
  EXPECT_TRUE(is(end->error(), ErrClientRevokedOrDeleted)) << end->error().text();
  EXPECT_TRUE(server.requests("/api/client/v1/jobs/jr/complete").empty());
  // The transfer was stopped, not left writing: the partial file no longer grows.
  std::string part = dirs.downloads + "/slow.bin.part";
  auto before = fileSize(part);
  // At the set rate a transfer still running would add some 300 KB in this time.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fileSize(part), before);
}

TEST_F(RunnerE2E, ThreeRefusalsInARowSuspendAuthentication) {
  // Refresh refused (1), refresh accepted, lease refused (2), lease refused (3): a successful refresh does
  // not reset the count, and the third refusal ends the run without waiting.
  Json extra = Json::object();
  // The config list has one refusal, so the second refresh is accepted. Both lease refusals come
  // after it and bring the count from 1 to 3.
  extra["script"] = Json{{"config", Json::array({"unauthorized"})},
                         {"lease", Json::array({"unauthorized", "unauthorized"})}};
  startServer(scenarioWith(Json::array(), extra));
  if (IsSkipped()) return;
  auto runner = makeRunner(server.baseURL(), dirs);
  RunThread run(*runner);
  auto end = run.wait(10s);
  ASSERT_TRUE(end.has_value()) << "the run did not end";
  ASSERT_FALSE(*end);
  EXPECT_TRUE(is(end->error(), ErrAuthenticationSuspended)) << end->error().text();
  // Two refreshes and two lease requests make four requests in all, three of them refused.
  EXPECT_EQ(server.requests("/api/client/v1/config").size(), 2u);
  EXPECT_EQ(server.requests("/api/client/v1/jobs/lease").size(), 2u);
}

TEST_F(RunnerE2E, RefusedCredentialsOnEveryRequestSuspendAfterThreeRefreshes) {
  startServer(scenarioWith(Json::array()));
  if (IsSkipped()) return;
  // No script is needed: the wrong token makes the server refuse by itself.
  auto runner = makeRunner(server.baseURL(), dirs, "wrong-token");
  RunThread run(*runner);
  auto end = run.wait(10s);
  ASSERT_TRUE(end.has_value()) << "the run did not end";
  ASSERT_FALSE(*end);
  EXPECT_TRUE(is(end->error(), ErrAuthenticationSuspended)) << end->error().text();
  EXPECT_EQ(server.requests("/api/client/v1/config").size(), 3u);
  // The refresh comes before the lease, so with three refused refreshes the run ends before it
  // ever asks for a job.
  EXPECT_TRUE(server.requests("/api/client/v1/jobs/lease").empty());
}

TEST_F(RunnerE2E, RefusalCountResetsOnlyOnALeaseOrAnotherError) {
  struct Case {
    const char* name;
    std::vector<const char*> leases;  // scripted lease answers, then the normal ones
    bool ends;
  };
  // In the second row the count goes 1, 2, back to 0 with the normal answer, then 1, so the run
  // goes on. The third row shows the same for a server error, although that answer is a failure
  // too.
  const Case cases[] = {
      {"three in a row", {"unauthorized", "unauthorized", "unauthorized"}, true},
      {"a lease in between", {"unauthorized", "unauthorized", "normal", "unauthorized"}, false},
      {"a server error in between", {"unauthorized", "unauthorized", "server_error", "unauthorized"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own server, so no scripted answer is left over from the row before. It is
    // declared ahead of the runner and the thread and therefore outlives them.
    FakeServerProcess srv;
    Json script = Json::array();
    for (const char* l : c.leases) script.push_back(l);
    std::string why = srv.start(scenarioWith(Json::array(), Json{{"script", Json{{"lease", script}}}}));
    if (!why.empty()) GTEST_SKIP() << why;
    auto runner = makeRunner(srv.baseURL(), dirs);
    RunThread run(*runner);
    // A run that should end gets up to 10 s, but the wait returns as soon as it has ended. A run
    // that should go on is watched for the full 1.5 s.
    auto end = run.wait(c.ends ? 10s : 1500ms);
    if (c.ends) {
      ASSERT_TRUE(end.has_value());
      EXPECT_TRUE(is(end->error(), ErrAuthenticationSuspended)) << end->error().text();
    } else {
      EXPECT_FALSE(end.has_value()) << "the run ended: " << end->error().text();
      // Shows that the whole script was used up; otherwise a run that is still going would prove
      // nothing about the count.
      EXPECT_GE(srv.requests("/api/client/v1/jobs/lease").size(), c.leases.size());
    }
  }
}

TEST_F(RunnerE2E, SettingsRefreshRetriesEveryPassUntilItSucceeds) {
  // After the two scripted errors the config request gets its normal answer.
  Json extra{{"script", Json{{"config", Json::array({"server_error", "server_error"})}}}};
  startServer(scenarioWith(Json::array(), extra));
  if (IsSkipped()) return;
  auto runner = makeRunner(server.baseURL(), dirs);
  RunThread run(*runner);
  // Passes come once a second (the server's retry delay): failed, failed, refreshed, then none for 30 s.
  ASSERT_TRUE(waitUntil([&] { return server.requests("/api/client/v1/jobs/lease").size() >= 5; }, 10s));
  run.stop("shutdown");
  // Two failures and one success; the passes after that asked for leases only.
  EXPECT_EQ(server.requests("/api/client/v1/config").size(), 3u);
}

TEST_F(RunnerE2E, KilledMidTransferResumesWithRangeAndShowsTheInterruptedAttempt) {
  startNginx("1m");
  std::string sha = serveFile("big.bin", kSlowSize, 11);
  Json job = httpJob("jk", nginx->url("/big.bin"), "big.bin", kSlowSize);
  // Listed twice: the killed process holds the first lease, the restarted one gets the second.
  startServer(scenarioWith(Json::array({job, job})));
  if (HasFatalFailure() || IsSkipped()) return;

  // The client is the headless agent program, started again after the kill.
  const std::string agentBinary = buildRoot() + "/tools/quillmoss-agent/quillmoss-agent";
  // A missing agent program is a failure here, not a reason to skip.
  ASSERT_TRUE(fileExists(agentBinary)) << agentBinary;
  std::string home = tmp.file("home");
  // Must agree with the XDG_CONFIG_HOME passed below, as the test reads the journal that the agent
  // writes there.
  std::string journalDir = home + "/config/quillmoss/download-journal";
  std::vector<std::string> argv = {agentBinary};
  // Both processes get this same environment, so the second finds the journal and the partial file
  // of the first. The private home keeps the settings of the machine's user out of the test.
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home + "/config",
                                  "XDG_DATA_HOME=" + home + "/data",
                                  "HOME=" + home,
                                  "SERVER_BASE_URL=" + server.baseURL(),
                                  "DOWNLOAD_DIR=" + dirs.downloads,
                                  "CLIENT_ID=c1",
                                  "CLIENT_TOKEN=t1"};
  // Gathers the distinct attempt ids from the heartbeats the server has recorded. An attempt sends
  // many heartbeats but counts once, and only after its first one has arrived.
  auto attemptsSeen = [&] {
    std::set<std::string> ids;
    for (auto& hb : server.requests("/api/client/v1/jobs/jk/heartbeat")) {
      if (hb.contains("json")) ids.insert(hb["json"].value("attempt_id", ""));
    }
    return ids;
  };

  std::string part = dirs.downloads + "/big.bin.part";
  {
    qm::testing::Child first(argv, env);
    // Waits for the first MiB of four, so that there is something to resume from and much still to
    // fetch.
    ASSERT_TRUE(waitUntil([&] { return fileSize(part) >= (1 << 20); }, 20s)) << first.err();
    // SIGKILL cannot be caught, so the agent has no chance to close its attempt, report or tidy
    // its files.
    first.signal(SIGKILL);
    // Once the process has been waited for, nothing writes to the partial file any more and its
    // size below is final.
    first.wait();
  }
  std::int64_t left = fileSize(part);
  ASSERT_GT(left, 0);
  // The size must lie strictly between nothing and the whole file, or the restart would have
  // nothing to resume.
  ASSERT_LT(left, static_cast<std::int64_t>(kSlowSize));
  // This may be 0 if the kill came before the first heartbeat, so the wait below asks for more
  // than before and not for a fixed number.
  const std::size_t before = attemptsSeen().size();

  qm::testing::Child second(argv, env);
  // While the second attempt runs, its receipt shows the first one as interrupted.
  ASSERT_TRUE(waitUntil([&] { return attemptsSeen().size() > before; }, 20s)) << second.err();
  // Has to be read while the second attempt still runs, because an acknowledged success removes
  // the receipt.
  auto receipt = DownloadJournal{journalDir}.Load("c1", "jk");
  // Checks two things: that the journal could be read, and that it holds a receipt for the job.
  ASSERT_TRUE(receipt && receipt->has_value());
  const auto& attempts = (*receipt)->attempts;
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].result, "INTERRUPTED");
  // The killed process could not have written this result, so it was entered after the restart.
  EXPECT_EQ(attempts[0].errorCode, "client_interrupted");
  EXPECT_TRUE(attempts[1].open());

  ASSERT_TRUE(server.waitCompletions("jk", 1, 30s)) << second.err();
  auto results = server.completions("jk");
  // The killed attempt never reported, so the only completion is that of the second one.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "SUCCESS");
  auto digest = sha256File(Context::background(), dirs.downloads + "/big.bin");
  ASSERT_TRUE(digest);
  // The digest covers the old and the new part together; a gap or an overlap where they join would
  // change it.
  EXPECT_EQ(digest->hex, sha);
  // nginx answered the second request with a partial answer from where the first stopped.
  EXPECT_NE(accessLogText().find("\"GET /big.bin HTTP/1.1\" 206 "), std::string::npos) << accessLogText();
  EXPECT_TRUE(filesEndingWith(dirs.downloads, ".part").empty());
}

}  // namespace
}  // namespace qm::worker
