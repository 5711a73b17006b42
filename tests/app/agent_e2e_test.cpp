// The headless agent as a process against the test server: pairing on the console, credentials at rest, the
// first lease, a revocation found at start-up, and downloads.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "fake_server.h"
#include "platform/protect.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::runProcess;
using testing::ScopedEnv;
using testing::TempDir;

// Gives each test its own server and temporary folder. The agent learns of both only through its
// environment, so the server has to be running before env() asks for its address.
class Agent : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  // Settings, data, home and downloads all point below dir, which keeps the runs apart from each
  // other and from the account that runs the tests.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"XDG_CONFIG_HOME=" + dir.path() + "/config",
                                  "XDG_DATA_HOME=" + dir.path() + "/data", "HOME=" + dir.path() + "/home",
                                  "SERVER_BASE_URL=" + server.baseURL(),
                                  "DOWNLOAD_DIR=" + dir.path() + "/downloads"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // The agent with its standard output in a file.
  std::unique_ptr<Child> start(std::vector<std::string> extraEnv = {}) {
    // The shell only redirects: "$0" is the agent and "$1" the output file. With exec the agent
    // takes over the shell's process, so signal() and wait() act on the agent itself and the exit
    // status is its own.
    return std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" >\"$1\"", QM_AGENT_BINARY, dir.file("stdout")},
        env(std::move(extraEnv)));
  }
  std::string configFile() { return dir.path() + "/config/quillmoss/client.json"; }
  std::size_t count(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }

  TempDir dir;
  fakeserver::FakeServer server;
};

TEST_F(Agent, PairsThroughAnExpiredCodeStoresProtectedCredentialsAndLeasesAtOnce) {
  // Each inner list of sessions holds the poll answers for one code. AAA-111 gets PENDING and then
  // EXPIRED, which makes the agent ask for a new code, and BBB-222 is approved at its first poll.
  ASSERT_TRUE(server.loadScenario(
      Json{{"pairing",
            {{"poll_after_seconds", 1},
             {"codes", {"AAA-111", "BBB-222"}},
             {"sessions", Json::array({Json::array({"PENDING", "EXPIRED"}), Json::array({"APPROVED"})})},
             {"client_id", "c-e2e"},
             {"client_token", "tok-e2e-secret"}}},
           {"lease", {{"retry_after_seconds", 30}}}}));
  auto agent = start();
  // The third poll is the first of the second code: the approval.
  auto approvalAnswered = [&] {
    // The status is checked besides the number, so the clock below starts after the approval was
    // answered with 200.
    auto polls = server.requests("/api/client/v1/register/poll");
    return polls.size() >= 3 && polls[2].status == 200;
  };
  // At least 15 s in all (7500 times 2 ms). The short step matters because approvedAt is taken
  // after the loop, and a longer sleep would hide part of the delay being measured.
  for (int i = 0; i < 7500 && !approvalAnswered(); ++i) std::this_thread::sleep_for(2ms);
  auto polls = server.requests("/api/client/v1/register/poll");
  // Exactly three, so polling on after the approval fails as well.
  ASSERT_EQ(polls.size(), 3u) << agent->err();
  auto approvedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.waitForRequest([](const auto& r) { return r.path == "/api/client/v1/jobs/lease"; }, 2s))
      << "the first lease follows the approval within 2 s\n"
      << agent->err();
  auto leaseAfter = std::chrono::steady_clock::now() - approvedAt;
  EXPECT_LT(leaseAfter, 2s);
  RecordProperty("approval_to_first_lease_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(leaseAfter).count()));
  auto lease = server.requests("/api/client/v1/jobs/lease").front();
  EXPECT_EQ(lease.clientId, "c-e2e");

  // A SIGTERM has to end in status 0. The output is read only after the exit, when nothing more
  // can be added to it.
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0) << agent->err();

  std::string out = dir.read("stdout");
  EXPECT_EQ(count(out, std::string(70, '=') + "\n  QUILLMOSS - PAIR THIS CLIENT"), 2u) << out;
  EXPECT_NE(out.find(">>>  AAA-111  <<<"), std::string::npos);
  EXPECT_NE(out.find(">>>  BBB-222  <<<"), std::string::npos);
  EXPECT_NE(out.find("  Open: " + server.baseURL() + "/clients/new\n"), std::string::npos);
  std::string err = agent->err();
  EXPECT_EQ(err.find("tok-e2e-secret"), std::string::npos) << "the token is never logged";

  // The raw text is searched before it is parsed, so the token would be found under whatever key
  // it was written.
  std::string raw = dir.read("config/quillmoss/client.json");
  EXPECT_EQ(raw.find("tok-e2e-secret"), std::string::npos) << "the token is stored protected";
  Json j = Json::parse(raw);
  EXPECT_EQ(j.value("client_id", ""), "c-e2e");
  EXPECT_FALSE(j.value("paired_at", "").empty());
  struct stat st {};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Unprotect runs in this process, not in the agent, so it is pointed at the data folder the
  // agent used.
  ScopedEnv data("XDG_DATA_HOME", (dir.path() + "/data").c_str());
  auto blob = base64Decode(j.value("client_token", ""));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(platform::looksProtected(*blob));
  auto opened = platform::Unprotect(*blob);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "tok-e2e-secret");
}

TEST_F(Agent, RevocationAtStartUpIsPersistedAndRefusesThisAndTheNextStart) {
  ASSERT_TRUE(server.loadScenario(Json{{"revoked", {"c9"}}}));
  // Both runs share the folder and the server. The first learns of the revocation from the server,
  // the second from the file, and both must refuse with the same text and status 1.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // The credentials are supplied again for the second run, which shows that giving the same pair
    // does not lift the pause.
    auto res = runProcess({QM_AGENT_BINARY}, env({"CLIENT_ID=c9", "CLIENT_TOKEN=t9-secret"}), 20s);
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(
        res.err.find("start refused: authentication paused: invalid client credentials; re-pair required"),
        std::string::npos)
        << res.err;
    EXPECT_EQ(res.err.find("t9-secret"), std::string::npos);
    Json j = Json::parse(dir.read("config/quillmoss/client.json"));
    EXPECT_FALSE(j.value("auth_paused_at", "").empty());
    EXPECT_FALSE(j.value("revoked_at", "").empty());
  }
  // Counted over both runs: the one request belongs to the first.
  EXPECT_EQ(server.requests("/api/client/v1/config").size(), 1u) << "the paused second start asks nothing";
  EXPECT_TRUE(server.requests("/api/client/v1/jobs/lease").empty());
}

TEST_F(Agent, DemoScenarioPairsAndDownloads) {
  ASSERT_TRUE(server.loadScenario(fakeserver::demoScenario()));
  auto agent = start();
  // Waits for the completion to be answered with 200, since the agent is stopped right afterwards.
  ASSERT_TRUE(server.waitForRequest(
      [](const auto& r) { return r.path == "/api/client/v1/jobs/demo-job-1/complete" && r.status == 200; },
      30s))
      << agent->err();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(10s), 0);
  auto done = server.completions("demo-job-1");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().value("status", ""), "SUCCESS") << done.back().dump();
  bool found = false;
  // Searches all levels, so the test does not depend on the folder layout. Empty files and
  // unfinished ones ending in .part do not count.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir.path() + "/downloads")) {
    found |= e.is_regular_file() && e.file_size() > 0 && e.path().extension() != ".part";
  }
  EXPECT_TRUE(found) << "a downloaded file below the download folder";
  // The runner's journal lies beside the configuration file.
  std::string journal = dir.path() + "/config/quillmoss/download-journal";
  EXPECT_TRUE(std::filesystem::is_directory(journal)) << journal;
  EXPECT_NE(agent->err().find("download finished: "), std::string::npos) << agent->err();
}

}  // namespace
}  // namespace qm
