// Shared pieces of the runner's end-to-end tests: the test server as a real process with a scripted scenario
// and its request log, a runner wired to it with short intervals, and a run on a task of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "download/http_stream.h"
#include "observe/state.h"
#include "runtime/config_manager.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "worker/runner.h"

namespace qm::worker::testing {

using namespace std::chrono_literals;

inline std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The build folder: the test binary lives in <build>/tests/worker/.
inline std::string buildRoot() {
  return dirName(dirName(dirName(selfExe())));
}

inline std::string fakeServerBinary() {
  return buildRoot() + "/tools/fake-server/quillmoss-fake-server";
}

inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The test server as a process: its scenario file, its address and its request log.
class FakeServerProcess {
 public:
  // Empty on success, else why it could not start.
  std::string start(const Json& scenario) {
    if (!fileExists(fakeServerBinary())) return "test server binary missing: " + fakeServerBinary();
    std::string scen = dir_.write("scenario.json", dumpCompact(scenario));
    logPath_ = dir_.file("requests.jsonl");
    std::string addr = dir_.file("addr");
    child_ = std::make_unique<qm::testing::Child>(std::vector<std::string>{
        fakeServerBinary(), "--scenario", scen, "--log", logPath_, "--addr-file", addr});
    if (!waitUntil([&] { return trim(readOr(addr)).size() > 7; }, 10s))
      return "test server did not start: " + child_->err();
    base_ = trim(readOr(addr));
    return {};
  }
  const std::string& baseURL() const { return base_; }

  std::vector<Json> log() const {
    std::vector<Json> out;
    std::istringstream in(readOr(logPath_));
    for (std::string line; std::getline(in, line);) {
      if (auto j = parseJson(line)) out.push_back(*j);
    }
    return out;
  }
  std::vector<Json> requests(const std::string& pathPrefix) const {
    std::vector<Json> out;
    for (auto& j : log()) {
      if (j.value("path", "").rfind(pathPrefix, 0) == 0) out.push_back(j);
    }
    return out;
  }
  // The "result" objects of accepted completion reports of a job, in order.
  std::vector<Json> completions(const std::string& jobID) const {
    std::vector<Json> out;
    for (auto& j : requests("/api/client/v1/jobs/" + jobID + "/complete")) {
      if (j.value("status", 0) == 200 && j.contains("json")) out.push_back(j["json"]["result"]);
    }
    return out;
  }
  bool waitCompletions(const std::string& jobID, std::size_t n, std::chrono::milliseconds limit = 30s) const {
    return waitUntil([&] { return completions(jobID).size() >= n; }, limit);
  }

 private:
  static std::string readOr(const std::string& path) {
    auto r = readFile(path);
    return r ? *r : std::string();
  }
  qm::testing::TempDir dir_;
  std::unique_ptr<qm::testing::Child> child_;
  std::string logPath_;
  std::string base_;
};

// Settings the server imposes in these tests: quick polls, one-second heartbeats.
inline Json fastConfig() {
  return Json::parse(
      R"({"poll_interval_sec":1,"heartbeat_interval_sec":1,"heartbeat_extend_sec":60,"dedupe_claim_ttl_sec":60})");
}

inline Json scenarioWith(const Json& jobs, const Json& extra = Json::object()) {
  Json s = Json::object();
  s["credentials"] = Json::parse(R"([{"client_id":"c1","client_token":"t1"}])");
  s["config"] = fastConfig();
  s["lease"] = Json::parse(R"({"retry_after_seconds":1})");
  s["jobs"] = jobs;
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// An HTTP job for url saved as name below the download folder.
inline Json httpJob(const std::string& id, const std::string& url, const std::string& name, std::int64_t size,
                    const Json& extra = Json::object()) {
  Json inst = Json::object();
  inst["mode"] = "single";
  inst["video_url"] = url;
  if (size > 0) inst["expected_size"] = size;
  inst["output"] = Json{{"filename_video", name}};
  Json payload = Json::object();
  payload["schema_version"] = 1;
  payload["download"] = Json{{"instruction", inst}};
  Json job = Json::object();
  job["job_id"] = id;
  job["type"] = "download";
  job["payload"] = payload;
  for (auto& [k, v] : extra.items()) job[k] = v;
  return job;
}

struct RunnerDirs {
  std::string downloads;
  std::string journal;
};

// A runner against the test server with the product's rules and short waits.
inline std::unique_ptr<Runner> makeRunner(const std::string& baseURL, const RunnerDirs& dirs,
                                          const std::string& token = "t1") {
  auto r = std::make_unique<Runner>();
  r->API = api::Client::New(baseURL, "c1", token);
  r->DLHTTP = std::make_shared<download::HTTPClient>();
  r->ClientID = "c1";
  r->DownloadDir = dirs.downloads;
  r->JournalDir = dirs.journal;
  r->RuntimeConfig = std::make_shared<runtime::ConfigManager>(r->API, runtime::DefaultConfig());
  r->AuthRetryDelay = 50ms;
  r->timing.reportWaits = {50ms, 50ms};
  r->timing.heartbeatWaits = {50ms, 50ms, 50ms};
  r->timing.heartbeatPeriod = 200ms;
  r->timing.serverStopWait = 5s;
  r->timing.leaseBackoff.initial = 50ms;
  r->timing.leaseBackoff.max = 200ms;
  return r;
}

// Run on a task of its own; stop() cancels the run context with a stop mode and waits for Run to return.
class RunThread {
 public:
  explicit RunThread(Runner& r) {
    Context base = withValue(Context::background(), StopModeKey, StopModeGetter([this] { return mode(); }));
    std::tie(ctx_, cancel_) = withCancel(base);
    thread_ = std::jthread([this, &r] {
      Status st = r.Run(ctx_);
      std::lock_guard lk(mu_);
      result_ = st;
      done_ = true;
    });
  }
  ~RunThread() { stop("shutdown"); }

  Status stop(const std::string& mode) {
    {
      std::lock_guard lk(mu_);
      if (mode_.empty()) mode_ = mode;
    }
    cancel_.cancel();
    if (thread_.joinable()) thread_.join();
    return *result_;
  }
  bool done() const {
    std::lock_guard lk(mu_);
    return done_;
  }
  // Waits for Run to end by itself.
  std::optional<Status> wait(std::chrono::milliseconds limit) {
    if (!waitUntil([&] { return done(); }, limit)) return std::nullopt;
    thread_.join();
    return *result_;
  }

 private:
  std::string mode() const {
    std::lock_guard lk(mu_);
    return mode_;
  }
  mutable std::mutex mu_;
  std::string mode_;
  bool done_ = false;
  std::optional<Status> result_;
  Context ctx_;
  Canceler cancel_;
  std::jthread thread_;
};

// Deterministic file content of a given size.
inline std::string patternBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace qm::worker::testing
