// The test server's own behaviour that other tests rely on: files with ranges, pairing scripts, job rules,
// authorization, the request log and the program's demo mode.
#include "fake_server.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/text.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::fakeserver {
namespace {

using namespace std::chrono_literals;

// Each test gets its own server, started before its body. A failed start is a fatal failure in
// SetUp, so the body does not run against a server that is not there.
class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  // Sends one request over real HTTP and waits for the reply. A transport error is recorded as a
  // test failure and turned into an empty Response, so the caller's own checks go on without
  // touching a missing result. Tests that expect the transport to fail therefore call http::Do
  // themselves.
  http::Response send(const std::string& method, const std::string& path, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req;
    req.method = method;
    req.url = server.baseURL() + path;
    req.body = body;
    req.headers = std::move(headers);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = http::Do(Context(), req);
    EXPECT_TRUE(res) << res.error().text();
    return res ? *res : http::Response{};
  }
  // The default header fits only tests that have added c1 with token t1. The header and the
  // client_id in the body are passed separately, so a test can make them disagree.
  http::Response api(const std::string& path, const Json& body, const std::string& auth = "Client c1:t1") {
    return send("POST", path, body.dump(), {{"Authorization", auth}});
  }
  static Json json(const http::Response& r) { return Json::parse(r.body); }

  FakeServer server;
};

TEST_F(FakeServerTest, FilesWithRangesAndStrongEtags) {
  // Ten digits, each equal to its own offset, so an expected body can be read straight off its
  // range: bytes 3-5 are "345".
  ASSERT_TRUE(server.addFile("/files/a.txt", Json{{"content", "0123456789"}}));
  auto full = send("GET", "/files/a.txt");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, "0123456789");
  const std::string etag = full.header("etag");
  // A strong tag starts with the quote itself, while a weak one starts with W/. The size check
  // rules out a bare pair of quotes.
  ASSERT_TRUE(hasPrefix(etag, "\"") && hasSuffix(etag, "\"") && etag.size() > 2) << etag;
  EXPECT_EQ(full.header("accept-ranges"), "bytes");

  // An empty ifRange sends no If-Range header, and an empty contentRange expects none back. With
  // ten bytes, "-2" means the last two (8-9), "8-100" is cut to 8-9, and "10-" starts at the end
  // and gets 416. A tag that does not match, or more than one range, yields the whole file with
  // 200.
  struct Case {
    std::string range;
    std::string ifRange;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=3-5", "", 206, "345", "bytes 3-5/10"},   {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", "", 206, "89", "bytes 8-9/10"},     {"bytes=8-100", "", 206, "89", "bytes 8-9/10"},
      {"bytes=3-5", etag, 206, "345", "bytes 3-5/10"}, {"bytes=3-5", "\"other\"", 200, "0123456789", ""},
      {"bytes=10-", "", 416, "", "bytes */10"},        {"bytes=1-2,4-5", "", 200, "0123456789", ""},
  };
  for (const auto& tc : cases) {
    std::vector<std::pair<std::string, std::string>> h{{"Range", tc.range}};
    if (!tc.ifRange.empty()) h.emplace_back("If-Range", tc.ifRange);
    auto r = send("GET", "/files/a.txt", "", h);
    EXPECT_EQ(r.status, tc.status) << tc.range << " " << tc.ifRange;
    EXPECT_EQ(r.body, tc.body) << tc.range;
    EXPECT_EQ(r.header("content-range"), tc.contentRange) << tc.range;
  }
  auto head = send("HEAD", "/files/a.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10");
}

TEST_F(FakeServerTest, GeneratedFilesAreStableAndCanBeCut) {
  ASSERT_TRUE(server.addFile("/files/g.bin", Json{{"size", 100000}, {"seed", 3}}));
  // The announced length stays 100000, but the connection ends after 40000 bytes.
  ASSERT_TRUE(server.addFile("/files/cut.bin", Json{{"size", 100000}, {"seed", 3}, {"fail_after", 40000}}));
  auto whole = send("GET", "/files/g.bin");
  ASSERT_EQ(whole.body.size(), 100000u);
  // The content is compared across two requests: the 50000 bytes from offset 50000 must equal the
  // second half of the earlier full reply, as a resumed download needs.
  auto tail = send("GET", "/files/g.bin", "", {{"Range", "bytes=50000-"}});
  EXPECT_EQ(tail.body, whole.body.substr(50000));

  // Sent without the send() helper, which would count the expected transport error as a failure.
  http::Request req;
  req.url = server.baseURL() + "/files/cut.bin";
  auto cut = http::Do(Context(), req);
  ASSERT_FALSE(cut) << "the connection drops before the announced length";
}

TEST_F(FakeServerTest, AuthorizationIsChecked) {
  server.addCredentials("c1", "t1");
  // The revocation comes before the credentials are added, and c9 must still get 403 below: adding
  // a token does not lift it.
  server.revoke("c9");
  server.addCredentials("c9", "t9");
  EXPECT_EQ(api("/api/client/v1/jobs/lease", Json{{"client_id", "c1"}}).status, 200);
  auto missing = send("POST", "/api/client/v1/jobs/lease", "{}");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(json(missing)["message"], "invalid client credentials");
  EXPECT_EQ(api("/api/client/v1/jobs/lease", Json{{"client_id", "c1"}}, "Client c1:wrong").status, 401);
  auto revoked = api("/api/client/v1/jobs/lease", Json{{"client_id", "c9"}}, "Client c9:t9");
  EXPECT_EQ(revoked.status, 403);
  EXPECT_EQ(json(revoked)["error"], "CLIENT_REVOKED_OR_MISSING");
  // The header still says c1 by default, so valid credentials alone are not enough and the
  // mismatch gives 400.
  EXPECT_EQ(api("/api/client/v1/jobs/lease", Json{{"client_id", "c2"}}).status, 400)
      << "the body names another client than the header";
  EXPECT_EQ(send("POST", "/api/client/v1/register/start", "{}").status, 200)
      << "pairing needs no credentials";
}

// The steps build on each other: each lease, completion, pause and cancel changes the state that
// the next check reads.
TEST_F(FakeServerTest, JobLifecycleAttemptsCancelPauseRequeue) {
  server.addCredentials("c1", "t1");
  // The lease reply must carry this server's own address in place of ${BASE_URL}. Only j1 may be
  // requeued.
  ASSERT_TRUE(server.loadScenario(Json::parse(R"({"jobs": [
      {"job_id": "j1", "payload": {"download": {"instruction": {"video_url": "${BASE_URL}/files/x"}}},
       "requeue": true},
      {"job_id": "j2"}]})")));
  auto first = json(api("/api/client/v1/jobs/lease", Json{{"client_id", "c1"}}));
  EXPECT_EQ(first["job"]["job_id"], "j1");
  EXPECT_EQ(first["job"]["payload"]["download"]["instruction"]["video_url"], server.baseURL() + "/files/x");
  const std::string a1 = first["job"]["lease"]["attempt_id"];

  // Heartbeat for a job under a given attempt. The attempt is a parameter so that stale and
  // made-up ids can be tried as well.
  auto hb = [&](const std::string& job, const std::string& attempt) {
    return api("/api/client/v1/jobs/" + job + "/heartbeat",
               Json{{"client_id", "c1"}, {"attempt_id", attempt}});
  };
  EXPECT_EQ(hb("j1", a1).status, 200);
  EXPECT_EQ(hb("j1", "other").status, 409);
  EXPECT_EQ(hb("j2", "x").status, 404) << "not leased yet";

  // The retryable result closes attempt a1 and puts j1 back behind j2, so the next two leases give
  // j2 and then j1.
  auto retry =
      api("/api/client/v1/jobs/j1/complete",
          Json{{"client_id", "c1"}, {"attempt_id", a1}, {"result", {{"status", "RETRYABLE_ERROR"}}}});
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(json(api("/api/client/v1/jobs/lease", Json{{"client_id", "c1"}}))["job"]["job_id"], "j2");
  auto again = json(api("/api/client/v1/jobs/lease", Json{{"client_id", "c1"}}));
  ASSERT_EQ(again["job"]["job_id"], "j1") << "requeued after a retryable result";
  const std::string a2 = again["job"]["lease"]["attempt_id"];
  EXPECT_NE(a1, a2);
  EXPECT_EQ(hb("j1", a1).status, 409) << "the old attempt is closed";

  // Pausing leaves attempt a2 open. The later cancel takes precedence over the pause, so the same
  // heartbeat then reports job_canceled.
  server.pauseJob("j1");
  EXPECT_EQ(json(hb("j1", a2))["error"], "job_paused");
  server.cancelJob("j1");
  auto canceled = hb("j1", a2);
  EXPECT_EQ(canceled.status, 409);
  EXPECT_EQ(json(canceled)["error"], "job_canceled");
  EXPECT_TRUE(json(canceled).contains("canceled_at"));

  // j1 was leased twice but completed once; heartbeats, accepted or refused, add to neither count.
  auto state = server.job("j1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->leases, 2);
  EXPECT_EQ(server.completions("j1").size(), 1u);
}

TEST_F(FakeServerTest, PairingSessionsAndThePage) {
  // The outer list of sessions has one entry for each pairing start, the inner one a status for
  // each poll. Here the first start is scripted and the second is not.
  ASSERT_TRUE(server.loadScenario(Json::parse(R"({"pairing": {"codes": ["ABC-123"], "poll_after_seconds": 4,
      "sessions": [["PENDING", "EXPIRED"]], "client_id": "paired", "client_token": "secret"}})")));
  auto start = json(send("POST", "/api/client/v1/register/start", "{}"));
  EXPECT_EQ(start["pairing_code"], "ABC-123");
  EXPECT_EQ(start["poll_after_seconds"], 4);
  Json poll{{"pairing_id", start["pairing_id"]}};
  EXPECT_EQ(json(send("POST", "/api/client/v1/register/poll", poll.dump()))["status"], "PENDING");
  EXPECT_EQ(json(send("POST", "/api/client/v1/register/poll", poll.dump()))["status"], "EXPIRED");
  EXPECT_EQ(json(send("POST", "/api/client/v1/register/poll", poll.dump()))["status"], "EXPIRED")
      << "last repeats";

  // Past the scripted sessions the page decides.
  auto second = json(send("POST", "/api/client/v1/register/start", "{}"));
  Json poll2{{"pairing_id", second["pairing_id"]}};
  EXPECT_EQ(json(send("POST", "/api/client/v1/register/poll", poll2.dump()))["status"], "PENDING");
  // Posting the pairing code to the page approves the session that was pending in the poll just
  // before.
  auto page = send("POST", "/clients/new", "code=" + second["pairing_code"].get<std::string>(),
                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(page.status, 200) << page.body;
  auto approved = json(send("POST", "/api/client/v1/register/poll", poll2.dump()));
  EXPECT_EQ(approved["status"], "APPROVED");
  EXPECT_EQ(approved["client_id"], "paired");
  EXPECT_EQ(approved["client_token"], "secret");
  // No addCredentials call was made for this client, so the approval itself must have registered
  // the pair.
  EXPECT_EQ(api("/api/client/v1/jobs/lease", Json{{"client_id", "paired"}}, "Client paired:secret").status,
            200)
      << "approved credentials are accepted";
  EXPECT_EQ(send("GET", "/clients/new?code=NOPE&approve=1").status, 404);
}

// The server is not started here: scenarios load and jobs can be looked up without it.
TEST(FakeServerScenario, BundledScenariosLoad) {
  FakeServer server;
  ASSERT_TRUE(server.loadScenarioFile(QM_FAKE_SERVER_SCENARIOS "/job-runner-sample.json"));
  EXPECT_TRUE(server.job("job-deduped"));
  // An unknown reply name is refused when the scenario is loaded, not later when a heartbeat would
  // use it.
  EXPECT_FALSE(
      server.loadScenario(Json::parse(R"({"jobs": [{"job_id": "x", "heartbeat": ["no_such_reply"]}]})")));
}

TEST(FakeServerLog, JsonlLogRedactsTheToken) {
  qm::testing::TempDir dir;
  FakeServer server(Options{.logPath = dir.file("requests.jsonl")});
  ASSERT_TRUE(server.start());
  server.addCredentials("c1", "t1");
  http::Request req;
  req.method = "POST";
  req.url = server.baseURL() + "/api/client/v1/jobs/lease";
  req.body = R"({"client_id":"c1"})";
  req.headers = {{"Authorization", "Client c1:t1"}};
  ASSERT_TRUE(http::Do(Context(), req));
  // The next lease gets no answer, so the client's 300 ms timeout has to end the request.
  ASSERT_TRUE(server.script("lease", {"hang"}));
  req.timeout = 300ms;
  EXPECT_FALSE(http::Do(Context(), req));
  // The log is read after the server has stopped. Its first line belongs to the answered request,
  // which came before the hanging one.
  server.stop();
  std::istringstream lines(dir.read("requests.jsonl"));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  Json j = Json::parse(line);
  EXPECT_EQ(j["path"], "/api/client/v1/jobs/lease");
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["client_id"], "c1");
  EXPECT_EQ(j["headers"]["authorization"], "Client c1:***");
  EXPECT_EQ(j["json"]["client_id"], "c1");
  // The request list can still be read after stop(), and the redaction applies to the file alone.
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Client c1:t1")
      << "in memory the header stays whole";
}

TEST(FakeServerProgram, DemoPrintsItsAddressAndServesJobs) {
  qm::testing::TempDir dir;
  const std::string addrFile = dir.file("addr");
  qm::testing::Child child({QM_FAKE_SERVER_BIN, "--demo", "--addr-file", addrFile});
  std::string base;
  // Waits up to 4 s (200 rounds of 20 ms) for the child to write its address. A file that is
  // missing or still empty leaves base empty and the loop goes on; if that never changes, the
  // prefix check below fails and shows the child's error output.
  for (int i = 0; i < 200 && base.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(addrFile);
    std::getline(in, base);
  }
  ASSERT_TRUE(hasPrefix(base, "http://127.0.0.1:")) << base << child.err();
  http::Request lease;
  lease.method = "POST";
  lease.url = base + "/api/client/v1/jobs/lease";
  lease.body = R"({"client_id":"demo"})";
  // Demo mode has to accept this token although no credentials were set up.
  lease.headers = {{"Authorization", "Client demo:any"}};
  auto res = http::Do(Context(), lease);
  ASSERT_TRUE(res) << res.error().text();
  Json job = Json::parse(res->body)["job"];
  ASSERT_TRUE(job.is_object()) << res->body;
  const std::string url = job["payload"]["download"]["instruction"]["video_url"];
  ASSERT_TRUE(hasPrefix(url, base + "/files/")) << url;
  http::Request file;
  file.url = url;
  // Both ends of a range are included, so 0-1023 is 1024 bytes.
  file.headers = {{"Range", "bytes=0-1023"}};
  auto part = http::Do(Context(), file);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size(), 1024u);
  // The program must handle SIGTERM and exit with 0. Death by the signal would be reported as 128
  // + 15 = 143.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(5s), 0);
}

}  // namespace
}  // namespace qm::fakeserver
