// The job loop against the test server: the ordered checks of a job and their reports, dedupe claims, a
// finished download proven by its receipt, and the failures of the transfer step as the classification
// reports them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "api/records.h"
#include "archive/queue.h"
#include "config/config.h"
#include "support/fake_irc_peer.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"
#include "support/nginx.h"
#include "worker/journal.h"
#include "worker/runner_fixture.h"
#include "worker/task.h"

// What the download task's size check exists for cannot be asked of a real server: the file on disk changing
// after the transfer counted it. The first renames onto a name ending in "/tampered.bin" (as many as
// tamperRenames says) get one byte appended right after the rename.
namespace {
std::atomic<int> tamperRenames{0};
}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  int rc = real(from, to);
  const std::size_t len = std::strlen(to), suffix = std::strlen("/tampered.bin");
  if (rc == 0 && len >= suffix && std::strcmp(to + len - suffix, "/tampered.bin") == 0 &&
      tamperRenames.fetch_sub(1) > 0) {
    int fd = ::open(to, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  }
  return rc;
}

namespace qm::worker {
namespace {

using namespace std::chrono_literals;
using namespace qm::worker::testing;

Json dedupeReply(const Json& body) {
  return Json{{"status", 200}, {"body", body}};
}

class JobLoopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs.downloads = tmp.file("downloads");
    dirs.journal = tmp.file("journal");
    tmp.write("www/small.bin", patternBytes(200000, 5));
    tmp.write("www/empty.bin", "");
    nginx = std::make_unique<qm::testing::Nginx>(
        qm::testing::Nginx::Options{tmp.file("www"), "", "    access_log " + tmp.file("access.log") + ";"});
    ASSERT_TRUE(nginx->ok()) << nginx->error();
  }
  bool start(const Json& jobs, const Json& extra = Json::object()) {
    why = server.start(scenarioWith(jobs, extra));
    return why.empty();
  }
  // Runs until every job has its reports.
  void runUntil(const std::vector<std::pair<std::string, std::size_t>>& reports) {
    auto runner = makeRunner(server.baseURL(), dirs);
    RunThread run(*runner);
    for (auto& [id, n] : reports) EXPECT_TRUE(server.waitCompletions(id, n, 20s)) << id;
    // The server has the last report, but the loop may still be recording its answer: it is done with the
    // job once it asks for the next one (the empty queue answers "again in 1 s").
    const std::size_t leases = server.requests("/api/client/v1/jobs/lease").size();
    EXPECT_TRUE(waitUntil([&] { return server.requests("/api/client/v1/jobs/lease").size() > leases; }, 20s));
    run.stop("shutdown");
  }
  int gets(const std::string& path) {
    auto log = readFile(tmp.file("access.log"));
    if (!log) return 0;
    int n = 0;
    for (std::size_t pos = 0; (pos = log->find("\"GET " + path + " ", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

  qm::testing::TempDir tmp;
  RunnerDirs dirs;
  std::unique_ptr<qm::testing::Nginx> nginx;
  FakeServerProcess server;
  std::string why;
};

TEST_F(JobLoopE2E, EachCheckEndsTheJobWithItsReport) {
  auto job = [&](const std::string& id, const Json& payload, const Json& extra = Json::object()) {
    Json j{{"job_id", id}, {"type", "download"}, {"payload", payload}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  auto payloadOf = [](const Json& j) { return j["payload"]; };
  Json http = httpJob("x", nginx->url("/small.bin"), "small.bin", 200000);
  Json ircCommand = payloadOf(http);
  ircCommand["download"]["instruction"]["download_method"] = "irc_command";
  Json pinned = payloadOf(http);
  pinned["schema_version"] = 2;
  pinned["download"]["instruction"]["irc"] = Json{{"tls_verification", "pinned"}};
  Json noURL = payloadOf(http);
  noURL["download"]["instruction"].erase("video_url");
  Json xdcc = payloadOf(http);
  xdcc["download"]["instruction"] = Json::parse(
      R"({"mode":"xdcc","irc":{"host":"127.0.0.1","port":1,"channel":"#c","bot":"Bot","package":1,"filename":"f.bin"},"output":{"filename_video":"f.bin"}})");
  Json missing = payloadOf(httpJob("x", nginx->url("/missing.bin"), "missing.bin", 0));
  Json empty = payloadOf(httpJob("x", nginx->url("/empty.bin"), "empty.bin", 0));
  auto withKey = [&](const std::string& key) {
    Json p = payloadOf(http);
    p["download"]["instruction"]["output"]["filename_video"] = key + ".bin";
    p["dedupe"] = Json{{"dedupe_key", " " + key + " "}};
    return p;
  };

  struct Want {
    std::string id;
    std::string status;
    std::string code;
    Json data;  // null: no data object
  };
  // Nothing listens on port 1: the session fails at its connect and the job can be retried.
  std::string xdccCode = "dial tcp 127.0.0.1:1: dial tcp: connection refused";
  const std::vector<Want> wants = {
      {"nodl", "FAILED", "missing payload.download", nullptr},
      {"cmd1", "FAILED", "irc_command_requires_schema_v2_or_v3", nullptr},
      {"tls2", "FAILED", "irc_tls_policy_requires_schema_v3", nullptr},
      {"nourl", "FAILED", "missing instruction.video_url", nullptr},
      {"xdcc", "RETRYABLE_ERROR", xdccCode, Json{{"dedupe_key", ""}}},
      {"404", "RETRYABLE_ERROR", "http_404",
       Json::parse(R"({"dedupe_key":"","url":")" + nginx->url("/missing.bin") + "\"}")},
      {"inprog", "NOT_FOUND_YET", "dedupe_in_progress", Json{{"dedupe_key", "k1"}}},
      {"done", "SUCCESS", "",
       Json::parse(R"({"dedupe_key":"k2","file_path":"/elsewhere/k2.bin","reason":"SERVER_SAYS"})")},
      {"odd", "RETRYABLE_ERROR", "unknown_dedupe_status: WEIRD", nullptr},
  };
  Json jobs = Json::array({
      job("nodl", Json{{"schema_version", 3}}),
      job("cmd1", ircCommand),
      job("tls2", pinned),
      job("nourl", noURL),
      job("xdcc", xdcc),
      job("404", missing),
      job("inprog", withKey("k1"),
          Json{{"dedupe", Json::array({dedupeReply(Json{{"status", "IN_PROGRESS"}})})}}),
      job("done", withKey("k2"),
          Json{
              {"dedupe",
               Json::array({dedupeReply(Json::parse(
                   R"({"status":"ALREADY_SUCCEEDED","result":{"status":"SUCCESS","data":{"reason":"SERVER_SAYS","file_path":"/elsewhere/k2.bin"}}})"))})}}),
      job("odd", withKey("k3"), Json{{"dedupe", Json::array({dedupeReply(Json{{"status", "WEIRD"}})})}}),
      job("empty", empty),
  });
  if (!start(jobs)) GTEST_SKIP() << why;
  std::vector<std::pair<std::string, std::size_t>> reports;
  for (auto& w : wants) reports.emplace_back(w.id, 1);
  reports.emplace_back("empty", 1);
  runUntil(reports);

  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    auto results = server.completions(w.id);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("status", ""), w.status);
    EXPECT_EQ(results[0].value("error", ""), w.code);
    if (w.data.is_null()) {
      EXPECT_FALSE(results[0].contains("data")) << results[0].dump();
    } else {
      EXPECT_EQ(dumpCompact(results[0]["data"]), dumpCompact(w.data));
    }
  }
  // The claim names the job's attempt, the trimmed key, the settings' time to live and exactly three meta
  // keys.
  auto claims = server.requests("/api/client/v1/dedupe/claim");
  ASSERT_EQ(claims.size(), 3u);
  const Json& claim = claims[0]["json"];
  EXPECT_EQ(claim.value("dedupe_key", ""), "k1");
  EXPECT_EQ(claim.value("ttl_seconds", 0), 60);
  EXPECT_EQ(dumpCompact(claim["meta"]), R"({"candidate_id":"","provider":"","website_url":""})");

  // An empty download is failed and removed rather than left published without a record.
  auto emptyResult = server.completions("empty");
  ASSERT_EQ(emptyResult.size(), 1u);
  EXPECT_EQ(emptyResult[0].value("status", ""), "RETRYABLE_ERROR");
  EXPECT_EQ(emptyResult[0].value("error", "").rfind("download_empty_file", 0), 0u);
  EXPECT_FALSE(fileExists(dirs.downloads + "/empty.bin"));
}

// A download folder the file system cannot hold (a name longer than it allows): the job fails before its
// download starts, and that is in the log and the last error, not only in the report to the server.
TEST_F(JobLoopE2E, AJobThatFailsBeforeItsDownloadIsLoggedAndBecomesTheLastError) {
  // The empty queue answers "again in a minute": the stop below then ends that wait, not a lease.
  if (!start(Json::array({httpJob("long", nginx->url("/small.bin"), "small.bin", 200000)}),
             Json{{"lease", {{"retry_after_seconds", 60}}}}))
    GTEST_SKIP() << why;
  qm::testing::LogCapture logs;
  RunnerDirs unusable = dirs;
  unusable.downloads = tmp.file(std::string(300, 'n'));
  auto runner = makeRunner(server.baseURL(), unusable);
  auto state = observe::NewState(server.baseURL(), "c1", "tester", 50);
  runner->Observer = state;
  {
    RunThread run(*runner);
    ASSERT_TRUE(server.waitCompletions("long", 1, 20s));
    // Done with the job once the loop has asked for the next one; the job's error outlives that poll.
    EXPECT_TRUE(waitUntil(
        [&] {
          return server.requests("/api/client/v1/jobs/lease").size() >= 2 &&
                 !state->Snapshot().LastError.empty();
        },
        20s));
    run.stop("shutdown");
  }
  const auto results = server.completions("long");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "FAILED");
  const std::string code = results[0].value("error", "");
  EXPECT_NE(code.find("file name too long"), std::string::npos) << code;
  EXPECT_EQ(state->Snapshot().LastError, code);
  EXPECT_EQ(logs.count("job failed before its download job=long status=FAILED: "), 1) << logs.text();
}

// A NickServ password stored with a blank inside fails its network's jobs at once, reported FAILED with its
// own code (a retry would send the same password), while the same run goes on with the next job on another
// network. The network with the password never sees a connection.
TEST_F(JobLoopE2E, ANickServPasswordThatCannotBeSentFailsItsJobForGoodAndTheRunGoesOn) {
  qm::testing::FakeIrcPeer bad;
  auto xdccJob = [](const std::string& id, int port) {
    Json job = httpJob(id, "", id + ".bin", 0);
    job["payload"]["download"]["instruction"] = Json{{"mode", "xdcc"},
                                                     {"irc",
                                                      {{"host", "127.0.0.1"},
                                                       {"port", port},
                                                       {"channel", "#c"},
                                                       {"bot", "Bot"},
                                                       {"package", 1},
                                                       {"filename", id + ".bin"}}},
                                                     {"output", {{"filename_video", id + ".bin"}}}};
    return job;
  };
  if (!start(Json::array({xdccJob("badpw", bad.port()), xdccJob("other", 1)}))) GTEST_SKIP() << why;
  qm::testing::LogCapture logs;
  config::Config cfg;
  cfg.IRC.DefaultNick = "alice";
  config::IRCNetwork net;
  net.Host = "127.0.0.1";
  net.Port = bad.port();
  net.NickServ = {.Enabled = true, .Password = "alpha beta", .Command = "IDENTIFY"};
  cfg.IRC.Networks = {net};
  std::mutex mu;
  auto runner = makeRunner(server.baseURL(), dirs);
  runner->IRCConfig = &cfg;
  runner->ircMu = &mu;
  {
    RunThread run(*runner);
    ASSERT_TRUE(server.waitCompletions("badpw", 1, 20s));
    ASSERT_TRUE(server.waitCompletions("other", 1, 20s));
    run.stop("shutdown");
  }
  const auto failed = server.completions("badpw");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("status", ""), "FAILED");
  EXPECT_EQ(failed[0].value("error", ""), "irc_nickserv_password_unusable");
  const Json& data = failed[0]["data"];
  EXPECT_EQ(data.value("reason", ""), "IRC_NICKSERV_PASSWORD_UNUSABLE");
  EXPECT_EQ(data.value("network", ""), "127.0.0.1");
  EXPECT_TRUE(data.value("message", "").starts_with("irc_nickserv_password_unusable: ")) << data.dump();
  EXPECT_FALSE(bad.accept(100ms)) << "nothing was sent to the network";

  const auto other = server.completions("other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].value("status", ""), "RETRYABLE_ERROR");
  EXPECT_EQ(other[0].value("error", ""), "dial tcp 127.0.0.1:1: dial tcp: connection refused");
  for (const std::string& text : {logs.text(), failed[0].dump()}) {
    EXPECT_EQ(text.find("alpha"), std::string::npos) << text;
    EXPECT_EQ(text.find("beta"), std::string::npos) << text;
  }
}

// Pause while a lease is on its way: the request ends with the run's own cancellation, which the user caused
// with a button; it is no error of the client.
TEST_F(JobLoopE2E, ALeaseCutShortByPauseIsNoError) {
  if (!start(Json::array(), Json{{"script", {{"lease", Json::array({"hang"})}}}})) GTEST_SKIP() << why;
  qm::testing::LogCapture logs;
  auto runner = makeRunner(server.baseURL(), dirs);
  auto state = observe::NewState(server.baseURL(), "c1", "tester", 50);
  runner->Observer = state;
  RunThread run(*runner);
  ASSERT_TRUE(waitUntil([&] { return !server.requests("/api/client/v1/jobs/lease").empty(); }, 20s));
  const Status st = run.stop("pause");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled)) << st.error().text();
  EXPECT_EQ(state->Snapshot().LastError, "");
  EXPECT_EQ(logs.count("lease error"), 0) << logs.text();
}

// The journal's fingerprint of the job's instruction, as the loop computes it.
std::string fingerprintOf(const Json& job) {
  api::DownloadInstruction inst;
  EXPECT_TRUE(api::fromJson(job["payload"]["download"]["instruction"], inst));
  auto fp = instructionFingerprint(inst);
  EXPECT_TRUE(fp);
  return fp ? *fp : std::string();
}

// A file at the target whose receipt still says "downloading" is taken for the job's download only when the
// attempt before ended between publishing and recording it; never after the task itself rejected the file.
TEST_F(JobLoopE2E, FinishedFileWhoseReceiptStillSaysDownloadingIsRecordedOnlyAfterACutOffAttempt) {
  struct Row {
    std::string id;
    std::string previousResult, previousCode;  // empty: the attempt was left open (a crash or a kill)
    bool recovered;
  };
  const Row rows[] = {
      {"cut", "", "", true},
      {"paused", "RETRYABLE_ERROR", "client_paused", true},
      {"mismatch", "RETRYABLE_ERROR", "download_size_mismatch: received=12344 actual=12345", false},
      {"hashfail", "RETRYABLE_ERROR", "download_file_modified_during_verification", false},
  };
  DownloadJournal journal{dirs.journal};
  Json jobs = Json::array();
  const std::string content = patternBytes(12345, 9);
  for (const Row& row : rows) {
    Json job = httpJob(row.id, "http://127.0.0.1:1/never.bin", row.id + ".bin", 0);
    tmp.write("downloads/" + row.id + ".bin", content);
    const std::string target = dirs.downloads + "/" + row.id + ".bin";
    ASSERT_TRUE(journal.BeginAttempt("c1", row.id, fingerprintOf(job), target, "old-attempt"));
    if (!row.previousResult.empty()) {
      ASSERT_TRUE(journal.SetReportState("c1", row.id, "old-attempt", row.previousResult, row.previousCode,
                                         ReportAcknowledged));
    }
    jobs.push_back(job);
  }
  if (!start(jobs)) GTEST_SKIP() << why;
  std::vector<std::pair<std::string, std::size_t>> reports;
  for (const Row& row : rows) reports.emplace_back(row.id, 1);
  runUntil(reports);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const std::string target = dirs.downloads + "/" + row.id + ".bin";
    auto results = server.completions(row.id);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(*readFile(target) == content) << "the file was changed";
    auto receipt = journal.Load("c1", row.id);
    ASSERT_TRUE(receipt);
    if (!row.recovered) {
      EXPECT_EQ(results[0].value("status", ""), "FAILED");
      EXPECT_EQ(results[0].value("error", ""), "existing_file_unverified");
      ASSERT_TRUE(receipt->has_value());
      EXPECT_EQ((*receipt)->phase, PhaseDownloading);
      continue;
    }
    EXPECT_EQ(results[0].value("status", ""), "SUCCESS");
    EXPECT_EQ(dumpCompact(results[0]["data"]),
              R"({"bytes":12345,"dedupe_key":"","file_path":")" + target + R"(","reason":"LOCAL_RECEIPT"})");
    // Acknowledged: the receipt has done its work.
    EXPECT_FALSE(receipt->has_value());
  }
}

// The size check of a finished transfer: a file that changed on disk after the transfer counted it is
// refused and removed, and the next lease downloads again instead of reporting that file as a success.
TEST_F(JobLoopE2E, AFileThatFailedItsSizeCheckIsNeverReportedAsASuccess) {
  Json job = httpJob("jt", nginx->url("/small.bin"), "tampered.bin", 200000);
  job["requeue"] = true;
  tamperRenames = 1;
  if (!start(Json::array({job}))) GTEST_SKIP() << why;
  runUntil({{"jt", 2}});
  tamperRenames = 0;

  auto results = server.completions("jt");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].value("status", ""), "RETRYABLE_ERROR");
  EXPECT_EQ(results[0].value("error", ""), "download_size_mismatch: received=200000 actual=200001");
  EXPECT_EQ(results[1].value("status", ""), "SUCCESS");
  EXPECT_EQ(results[1]["data"].value("reason", ""), "") << results[1].dump();
  EXPECT_EQ(results[1]["data"].value("bytes", 0), 200000);
  EXPECT_TRUE(*readFile(dirs.downloads + "/tampered.bin") == patternBytes(200000, 5))
      << "not the served file";
  EXPECT_EQ(gets("/small.bin"), 2);
}

TEST_F(JobLoopE2E, UndeliveredSuccessIsReportedFromTheReceiptOnTheNextLease) {
  Json job = httpJob("jl", nginx->url("/small.bin"), "small.bin", 200000);
  Json extra = Json::object();
  extra["script"] = Json{{"complete", Json::array({"server_error", "server_error", "server_error"})}};
  if (!start(Json::array({job, job}), extra)) GTEST_SKIP() << why;
  runUntil({{"jl", 1}});

  auto results = server.completions("jl");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "SUCCESS");
  EXPECT_EQ(results[0]["data"].value("reason", ""), "LOCAL_RECEIPT");
  EXPECT_EQ(results[0]["data"].value("bytes", 0), 200000);
  EXPECT_EQ(gets("/small.bin"), 1) << "the second lease downloaded again";
}

// A finished archive whose queue record cannot be written is no success: the job is reported for another
// try, each later lease finds the receipt and tries the queue again without downloading, and the SUCCESS
// comes only with the archive queued.
TEST_F(JobLoopE2E, AnArchiveThatCannotBeQueuedIsNeverReportedAsASuccess) {
  Json job = httpJob("ja", nginx->url("/small.bin"), "a.tar.gz", 200000,
                     Json{{"archive", Json{{"layout", "separate"}}}, {"requeue", true}});
  if (!start(Json::array({job}))) GTEST_SKIP() << why;
  // A file where the queue's folder has to be made: every record write fails until it goes.
  const std::string blocker = tmp.write("state", "not a folder");
  auto runner = makeRunner(server.baseURL(), dirs);
  runner->ArchiveQueueDir = tmp.file("state/archive-queue");
  runner->timing.enqueueWaits = {10ms, 10ms};
  RunThread run(*runner);
  ASSERT_TRUE(server.waitCompletions("ja", 2, 20s));
  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  ASSERT_TRUE(waitUntil(
      [&] {
        auto all = server.completions("ja");
        return all.back().value("status", "") == "SUCCESS";
      },
      20s));
  run.stop("shutdown");

  auto all = server.completions("ja");
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].value("status", ""), "RETRYABLE_ERROR") << i;
    EXPECT_TRUE(all[i].value("error", "").starts_with("archive_enqueue_failed: ")) << all[i].dump();
  }
  EXPECT_EQ(all.back()["data"].value("reason", ""), "LOCAL_RECEIPT");
  archive::Queue q;
  q.Dir = runner->ArchiveQueueDir;
  auto loaded = q.load(*q.itemPath("c1", "ja"));
  ASSERT_TRUE(loaded && loaded->first) << "the success came without the archive queued";
  EXPECT_EQ(gets("/small.bin"), 1) << "a later lease downloaded again";
}

// Job and attempt ids a hostile server chose, through every line of the loop, the reports and the archive
// step: leased, the failed enqueue, each failed try of a report, and the report that failed after a
// success. Nothing reaches a line raw and no forged line appears.
TEST_F(JobLoopE2E, IdsAServerChoseReachNoLogLineRaw) {
  Json jobs = Json::array();
  const auto names = qm::testing::hostileNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i);
    jobs.push_back(httpJob("a" + n + names[i].text, nginx->url("/small.bin"), "a" + n + ".tar.gz", 200000,
                           Json{{"archive", Json{{"layout", "separate"}}}}));
    jobs.push_back(httpJob("p" + n + names[i].text, nginx->url("/small.bin"), "p" + n + ".bin", 200000));
  }
  // Every try of every report fails: three lines of failed tries each, and an error after each success.
  Json extra = Json::object();
  extra["script"] = Json{{"complete", Json(std::vector<std::string>(3 * jobs.size(), "server_error"))}};
  if (!start(jobs, extra)) GTEST_SKIP() << why;
  tmp.write("state", "not a folder");
  auto runner = makeRunner(server.baseURL(), dirs);
  runner->ArchiveQueueDir = tmp.file("state/archive-queue");
  runner->timing.enqueueWaits = {};
  qm::testing::LogCapture log;
  RunThread run(*runner);
  EXPECT_TRUE(
      waitUntil([&] { return log.count("complete error after success job=") >= int(names.size()); }, 60s))
      << log.text();
  EXPECT_TRUE(
      waitUntil([&] { return log.count("complete retry 3/3 failed job=") >= int(jobs.size()); }, 20s));
  run.stop("shutdown");

  const std::string all = log.text();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].what);
    const std::string n = std::to_string(i);
    const std::string a = printableName("a" + n + names[i].text), p = printableName("p" + n + names[i].text);
    for (const std::string& phrase :
         {"leased job=" + a + " type=download", "leased job=" + p + " type=download",
          "archive enqueue failed job=" + a + ": ", "complete retry 1/3 failed job=" + a + " attempt=",
          "complete retry 3/3 failed job=" + p + " attempt=",
          "complete error after success job=" + p + " "}) {
      EXPECT_NE(all.find(phrase), std::string::npos) << phrase;
    }
  }
  EXPECT_EQ(qm::testing::rawLogLines(all), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::worker
