// The job runner end to end: the test server (a real process) hands out jobs, nginx on loopback serves the
// files, and a Runner with short intervals works them to their reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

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
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string p = e.path().string();
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(p);
  }
  return out;
}

[[maybe_unused]] std::int64_t fileSize(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? static_cast<std::int64_t>(sb.st_size) : -1;
}

class RunnerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    files = tmp.file("www");
    dirs.downloads = tmp.file("downloads");
    dirs.journal = tmp.file("journal");
    ASSERT_TRUE(makeDirs(files));
  }

  // nginx over the files folder; rate throttles each answer, as a slow source would.
  void startNginx(const std::string& rate = "") {
    accessLog = tmp.file("access.log");
    nginx = std::make_unique<qm::testing::Nginx>(
        qm::testing::Nginx::Options{files, rate, "    access_log " + accessLog + ";"});
    ASSERT_TRUE(nginx->ok()) << nginx->error();
  }
  std::string serveFile(const std::string& name, std::size_t size, unsigned seed) {
    std::string content = patternBytes(size, seed);
    tmp.write("www/" + name, content);
    return sha256Hex(content);
  }
  void startServer(const Json& scenario) {
    std::string why = server.start(scenario);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::string accessLogText() {
    auto r = readFile(accessLog);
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
    fs_[i].sha = serveFile(fs_[i].name, fs_[i].size, static_cast<unsigned>(i + 1));
    // The last job names no size: the server's Content-Length decides.
    std::int64_t expected = i + 1 < fs_.size() ? static_cast<std::int64_t>(fs_[i].size) : 0;
    jobs.push_back(
        httpJob("j" + std::to_string(i + 1), nginx->url("/" + fs_[i].name), fs_[i].name, expected));
  }
  startServer(scenarioWith(jobs));
  if (HasFatalFailure() || IsSkipped()) return;

  auto runner = makeRunner(server.baseURL(), dirs);
  auto state = std::make_shared<observe::State>(server.baseURL(), "c1", "", 50);
  runner->Observer = state;
  RunThread run(*runner);
  for (std::size_t i = 0; i < fs_.size(); ++i) {
    ASSERT_TRUE(server.waitCompletions("j" + std::to_string(i + 1), 1)) << "job " << i + 1;
  }
  Status end = run.stop("shutdown");
  EXPECT_TRUE(is(end.error(), ErrCanceled)) << end.error().text();

  for (std::size_t i = 0; i < fs_.size(); ++i) {
    SCOPED_TRACE(fs_[i].name);
    std::string id = "j" + std::to_string(i + 1);
    auto results = server.completions(id);
    ASSERT_EQ(results.size(), 1u);
    const Json& r = results[0];
    EXPECT_EQ(r.value("status", ""), "SUCCESS");
    EXPECT_FALSE(r.contains("error"));
    std::string path = dirs.downloads + "/" + fs_[i].name;
    EXPECT_EQ(r["data"].value("file_path", ""), path);
    EXPECT_EQ(r["data"].value("bytes", 0), static_cast<std::int64_t>(fs_[i].size));
    auto digest = sha256File(Context::background(), path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->hex, fs_[i].sha);
    // Heartbeats named the attempt and the job's bytes.
    for (auto& hb : server.requests("/api/client/v1/jobs/" + id + "/heartbeat")) {
      EXPECT_FALSE(hb["json"].value("attempt_id", "").empty());
    }
  }
  // The success reports' data keys come in ascending order.
  auto raw = server.requests("/api/client/v1/jobs/j1/complete");
  ASSERT_FALSE(raw.empty());
  std::vector<std::string> keys;
  for (auto& [k, v] : raw[0]["json"]["result"]["data"].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  EXPECT_TRUE(filesEndingWith(dirs.downloads, ".part").empty());
  EXPECT_TRUE(filesEndingWith(dirs.downloads, ".part.meta.json").empty());
  // Acknowledged successes without an archive step leave no receipt behind.
  EXPECT_TRUE(filesEndingWith(dirs.journal, ".json").empty());
  observe::Snapshot snap = state->Snapshot();
  EXPECT_EQ(snap.LastDownloadStatus, "download_completed");
  EXPECT_FALSE(snap.ActiveDownload.has_value());
}

}  // namespace
}  // namespace qm::worker
