// Extraction end to end: the headless agent downloads archives from the test server and its archive worker
// extracts or publishes them beside the download, removes the sources when asked, and fails a hostile
// archive without touching anything outside its temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <map>

#include "archive/queue.h"
#include "base/sha256.h"
#include "platform/spawn.h"
#include "support/hostile_names.h"
#include "support/process.h"
#include "worker/runner_fixture.h"

namespace qm::worker {
namespace {

using namespace qm::worker::testing;
using Clock = std::chrono::steady_clock;

// Relative paths (folders with a trailing "/") and the digests of the files' contents below dir.
void walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir((rel.empty() ? dir : dir + "/" + rel).c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    ::lstat((dir + "/" + r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[r + "/"] = "";
      walk(dir, r, out);
    } else {
      out[r] = sha256Hex(readFile(dir + "/" + r).value_or("<unreadable>"));
    }
  }
}
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  walk(dir, "", out);
  return out;
}

void run(const std::vector<std::string>& argv) {
  auto r = qm::testing::runProcess(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

// The headless agent on a test server's jobs, with its folders below tmp, and the records of its archive
// queue as they stand.
std::vector<std::string> command(std::vector<std::string> wrapper, const std::string& program) {
  wrapper.push_back(program);
  return wrapper;
}

// wrapper, when given, runs the agent (its program and options come first).
struct AgentRun {
  AgentRun(qm::testing::TempDir& tmp, const std::string& agentBinary, const std::string& baseURL,
           std::vector<std::string> wrapper = {})
      : home(tmp.file("home")),
        downloads(tmp.file("downloads")),
        agent(
            command(std::move(wrapper), agentBinary),
            {"XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data", "HOME=" + home,
             "SERVER_BASE_URL=" + baseURL, "DOWNLOAD_DIR=" + downloads, "CLIENT_ID=c1", "CLIENT_TOKEN=t1"}) {
    q.Dir = home + "/config/quillmoss/archive-queue";
  }
  std::optional<archive::Item> record(const std::string& job) {
    auto loaded = q.load(*q.itemPath("c1", job));
    if (!loaded || !loaded->first) return std::nullopt;
    return loaded->second;
  }
  // Until the job's record has failed or settled.
  bool waitSettled(const std::string& job, std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
          auto it = record(job);
          return it && (it->Status == "failed" || it->settled());
        },
        limit);
  }
  std::string home, downloads;
  qm::testing::Child agent;
  archive::Queue q;
};

TEST(ArchiveE2E, AgentExtractsPublishesAndRemovesSources) {
  const std::string agentBinary = buildRoot() + "/tools/quillmoss-agent/quillmoss-agent";
  ASSERT_TRUE(fileExists(agentBinary)) << agentBinary;
  qm::testing::TempDir tmp;
  // The payload, and a second tree that holds it as a nested archive.
  tmp.write("t/top.txt", "top\n");
  tmp.write("t/dir/a.bin", patternBytes(200000, 3));
  tmp.write("t/dir/b.txt", "b\n");
  tmp.write("n/note.txt", "nested\n");
  const std::string src = tmp.file("src");
  ::mkdir(src.c_str(), 0755);
  run({"sh", "-c", "cd " + tmp.file("t") + " && 7zz a -tzip -bso0 " + src + "/x.zip ."});
  run({"tar", "-C", tmp.file("t"), "-czf", src + "/y.tar.gz", "."});
  run({"cp", src + "/x.zip", tmp.file("n/inner.zip")});
  run({"sh", "-c", "cd " + tmp.file("n") + " && 7zz a -bso0 " + src + "/n.7z ."});
  run({"python3", "-c",
       "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.writestr('ok.txt','fine'); "
       "z.writestr('../evil.txt','x'); z.close()",
       src + "/h.zip"});

  struct Want {
    std::string job, file, layout;
    bool del;
    int depth;
    std::string published;  // below the download folder; empty for the hostile archive
    std::map<std::string, std::string> content;
  };
  auto payload = tree(tmp.file("t"));
  auto nested = tree(tmp.file("n"));
  nested["inner.zip.extracted/"] = "";
  for (const auto& [k, v] : payload) nested["inner.zip.extracted/" + k] = v;
  const std::vector<Want> wants = {
      {"zsep", "x.zip", "separate", false, 0, "x.zip.extracted", payload},
      {"tsame", "y.tar.gz", "same", true, 0, "y", payload},
      {"7nest", "n.7z", "same", true, 1, "n", nested},
      {"hostile", "h.zip", "separate", false, 0, "", {}},
  };
  Json files = Json::object();
  Json jobs = Json::array();
  for (const auto& w : wants) {
    files["/files/" + w.file] = Json{{"path", src + "/" + w.file}};
    jobs.push_back(
        httpJob(w.job, "${BASE_URL}/files/" + w.file, w.file, 0,
                Json{{"archive",
                      Json{{"layout", w.layout}, {"delete_original", w.del}, {"nested_depth", w.depth}}}}));
  }
  FakeServerProcess server;
  std::string why = server.start(scenarioWith(jobs, Json{{"files", files}}));
  ASSERT_TRUE(why.empty()) << why;

  tmp.write("downloads/sentinel.txt", "keep me");
  AgentRun a(tmp, agentBinary, server.baseURL());
  const std::string& downloads = a.downloads;
  auto record = [&](const std::string& job) { return a.record(job); };
  // Watched together, so each job's time from its report to its settled record is its own.
  std::map<std::string, Clock::time_point> reported, settled;
  std::map<std::string, archive::Item> items;
  waitUntil(
      [&] {
        for (const auto& w : wants) {
          if (!reported.count(w.job) && !server.completions(w.job).empty()) reported[w.job] = Clock::now();
          if (reported.count(w.job) && !settled.count(w.job)) {
            auto it = record(w.job);
            if (it && (it->Status == "failed" || it->settled())) {
              settled[w.job] = Clock::now();
              items[w.job] = *it;
            }
          }
        }
        return settled.size() == wants.size();
      },
      120s);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.job);
    ASSERT_TRUE(reported.count(w.job)) << a.agent.err();
    EXPECT_EQ(server.completions(w.job).front().value("status", ""), "SUCCESS");
    ASSERT_TRUE(settled.count(w.job)) << a.agent.err();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(settled[w.job] - reported[w.job]);
    std::printf("%s: record settled %lld ms after its SUCCESS report\n", w.job.c_str(),
                static_cast<long long>(took.count()));
    EXPECT_LT(took, 30s);
    const archive::Item& it = items[w.job];
    if (w.published.empty()) {
      EXPECT_EQ(it.Status, "failed");
      EXPECT_EQ(it.ErrorCode, "archive_unsafe_path");
      EXPECT_TRUE(fileExists(downloads + "/" + w.file));
      continue;
    }
    EXPECT_EQ(it.Status, "completed");
    EXPECT_EQ(it.ErrorCode, "");
    EXPECT_EQ(it.Destination, downloads + "/" + w.published);
    auto got = tree(downloads + "/" + w.published);
    got.erase(".quillmoss-extraction-state.json");
    EXPECT_EQ(got, w.content);
    EXPECT_EQ(fileExists(downloads + "/" + w.file), !w.del);
    EXPECT_EQ(it.OriginalDeleted, w.del);
  }
  if (std::getenv("QM_SHOW_AGENT_LOG")) std::printf("%s\n", a.agent.err().c_str());
  // Nothing escaped the download folder's archives, and nothing of ours was left behind.
  EXPECT_EQ(readFile(downloads + "/sentinel.txt").value_or(""), "keep me");
  EXPECT_FALSE(fileExists(tmp.file("evil.txt")));
  EXPECT_FALSE(fileExists(downloads + "/evil.txt"));
  std::vector<std::string> top;
  for (const auto& [k, v] : tree(downloads))
    if (std::count(k.begin(), k.end(), '/') == 0 ||
        (k.back() == '/' && std::count(k.begin(), k.end(), '/') == 1))
      top.push_back(k);
  EXPECT_EQ(top,
            (std::vector<std::string>{"h.zip", "n/", "sentinel.txt", "x.zip", "x.zip.extracted/", "y/"}));
}

// A 3 KiB TAR whose pax record gives a size no signed 64-bit number holds once ended the whole agent, start
// after start: its record fails with the TAR reader's own code, the agent keeps running, and the job behind
// it is extracted.
TEST(ArchiveE2E, OutOfRangePaxSizeFailsItsArchiveAndTheAgentGoesOn) {
  const std::string agentBinary = buildRoot() + "/tools/quillmoss-agent/quillmoss-agent";
  ASSERT_TRUE(fileExists(agentBinary)) << agentBinary;
  qm::testing::TempDir tmp;
  const std::string src = tmp.file("src");
  ::mkdir(src.c_str(), 0755);
  run({"python3", "-c",
       "import tarfile,io,sys; b=io.BytesIO(); t=tarfile.open(fileobj=b,mode='w',format=tarfile.PAX_FORMAT); "
       "i=tarfile.TarInfo('f.txt'); i.size=5; i.pax_headers={'size':'9999999999999999999'}; "
       "t.addfile(i,io.BytesIO(b'hello')); t.close(); open(sys.argv[1],'wb').write(b.getvalue()[:3072])",
       src + "/crash.tar"});
  ASSERT_EQ(readFile(src + "/crash.tar").value_or("").size(), 3072u);
  tmp.write("t/ok.txt", "fine\n");
  run({"tar", "-C", tmp.file("t"), "-cf", src + "/next.tar", "."});

  Json files = Json::object();
  Json jobs = Json::array();
  for (const std::string job : {"crash", "next"}) {
    files["/files/" + job + ".tar"] = Json{{"path", src + "/" + job + ".tar"}};
    jobs.push_back(httpJob(job, "${BASE_URL}/files/" + job + ".tar", job + ".tar", 0,
                           Json{{"archive", Json{{"layout", "separate"}}}}));
  }
  FakeServerProcess server;
  std::string why = server.start(scenarioWith(jobs, Json{{"files", files}}));
  ASSERT_TRUE(why.empty()) << why;
  AgentRun a(tmp, agentBinary, server.baseURL());
  const std::string& downloads = a.downloads;
  auto record = [&](const std::string& job) { return a.record(job); };
  auto done = [&](const std::string& job) {
    auto it = record(job);
    return it && (it->Status == "failed" || it->settled());
  };
  ASSERT_TRUE(waitUntil([&] { return done("crash") && done("next"); }, 60s)) << a.agent.err();
  if (std::getenv("QM_SHOW_AGENT_LOG")) std::printf("%s\n", a.agent.err().c_str());

  EXPECT_EQ(a.agent.wait(0ms), -1) << "the agent ended: " << a.agent.err();
  archive::Item crash = *record("crash");
  EXPECT_EQ(crash.Status, "failed");
  EXPECT_EQ(crash.ErrorCode, "tar");
  EXPECT_TRUE(fileExists(downloads + "/crash.tar"));
  EXPECT_FALSE(fileExists(downloads + "/crash.tar.extracted"));
  archive::Item next = *record("next");
  EXPECT_EQ(next.Status, "completed");
  EXPECT_EQ(next.Destination, downloads + "/next.tar.extracted");
  EXPECT_EQ(readFile(downloads + "/next.tar.extracted/ok.txt").value_or(""), "fine\n");
}

// A disk on which every flush takes 2 s and every write 50 ms, made by strace for the agent it starts;
// strace's seccomp filter leaves every other system call at full speed.
std::vector<std::string> slowDisk() {
  return {"strace",
          "-f",
          "-o",
          "/dev/null",
          "--seccomp-bpf",
          "-e",
          "trace=fsync,fdatasync,syncfs,write",
          "-e",
          "inject=fsync,fdatasync,syncfs:delay_exit=2000000",
          "-e",
          "inject=write:delay_exit=50000"};
}

// The process that strace started.
int tracedChild(int stracePid) {
  int pid = 0;
  waitUntil(
      [&] {
        auto text = readFile("/proc/" + std::to_string(stracePid) + "/task/" + std::to_string(stracePid) +
                             "/children");
        pid = text ? std::atoi(text->c_str()) : 0;
        return pid > 0;
      },
      10s);
  return pid;
}

// Three quits, each while the archive worker extracts on a slow disk, where a progress save holds the
// queue for seconds: each agent ends within its stop bound, no quit is counted as a run cut off, and the
// next start completes the record.
TEST(ArchiveE2E, QuitsOnASlowDiskAreNeverCountedAsCutOffRuns) {
  const std::string agentBinary = buildRoot() + "/tools/quillmoss-agent/quillmoss-agent";
  ASSERT_TRUE(fileExists(agentBinary)) << agentBinary;
  if (!platform::lookPath("strace")) GTEST_SKIP() << "strace missing";
  qm::testing::TempDir tmp;
  // 40 MB that the slow writes take about 16 s to extract.
  tmp.write("t/big.bin", std::string(40 << 20, '\0'));
  tmp.write("t/small.txt", "small\n");
  const std::string src = tmp.file("downloads/big.tar.gz");
  ::mkdir(tmp.file("downloads").c_str(), 0755);
  run({"tar", "-C", tmp.file("t"), "-czf", src, "."});
  FakeServerProcess server;
  std::string why = server.start(scenarioWith(Json::array()));
  ASSERT_TRUE(why.empty()) << why;
  archive::Queue queue;
  queue.Dir = tmp.file("home/config/quillmoss/archive-queue");
  ASSERT_TRUE(queue.EnqueuePlanned("c1", "j1", src, sha256File(Context(), src)->hex, {"separate", false}, 0));
  const std::string count = archive::startsPath(*queue.itemPath("c1", "j1"));

  // The agent's own bound for its run to end is 7 s; what may come on top is strace's and a busy machine's.
  const auto stopBound = 10s;
  for (int quit = 1; quit <= archive::MaxInterruptedStarts; ++quit) {
    SCOPED_TRACE(quit);
    AgentRun a(tmp, agentBinary, server.baseURL(), slowDisk());
    ASSERT_TRUE(
        waitUntil([&] { return a.record("j1").value_or(archive::Item{}).Phase == "extracting"; }, 120s))
        << a.agent.err();
    ASSERT_TRUE(fileExists(count)) << "the run counts as cut off until it stops";
    int pid = tracedChild(a.agent.pid());
    ASSERT_GT(pid, 0);
    auto quitAt = Clock::now();
    ::kill(pid, SIGTERM);
    waitUntil([&] { return !fileExists(count); }, 30s);
    auto marked = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quitAt);
    EXPECT_EQ(a.agent.wait(60s), 0) << a.agent.err();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quitAt);
    std::printf("quit %d: the count went %lld ms and the agent ended %lld ms after SIGTERM\n", quit,
                static_cast<long long>(marked.count()), static_cast<long long>(took.count()));
    EXPECT_LT(took, stopBound) << a.agent.err();
    // The stop's mark waits for no save in flight: well within one flush of 2 s.
    EXPECT_LT(marked, 1s);
    EXPECT_FALSE(fileExists(count)) << a.agent.err();
    auto it = a.record("j1");
    ASSERT_TRUE(it.has_value());
    EXPECT_TRUE(it->Status == "queued" || it->Status == "extracting") << it->Status;
  }
  AgentRun a(tmp, agentBinary, server.baseURL());
  ASSERT_TRUE(a.waitSettled("j1", 120s)) << a.agent.err();
  archive::Item it = *a.record("j1");
  EXPECT_EQ(it.Status, "completed");
  EXPECT_EQ(it.ErrorCode, "");
  EXPECT_EQ(readFile(src + ".extracted/small.txt").value_or(""), "small\n");
  struct stat st {};
  EXPECT_EQ(::stat((src + ".extracted/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 40 << 20);
}

// A quit while the archive worker sits in a flush that takes 30 s, or one that never returns (a stalled
// network share): the agent ends within a few seconds of its stop bound (7 s) instead of joining the worker,
// says what it left, and the next start completes the record.
TEST(ArchiveE2E, AQuitDoesNotWaitForAFlushThatHoldsTheArchiveWorker) {
  const std::string agentBinary = buildRoot() + "/tools/quillmoss-agent/quillmoss-agent";
  ASSERT_TRUE(fileExists(agentBinary)) << agentBinary;
  if (!platform::lookPath("strace")) GTEST_SKIP() << "strace missing";
  qm::testing::TempDir tmp;
  tmp.write("t/small.txt", "small\n");
  const std::string src = tmp.file("downloads/a.tar.gz");
  ::mkdir(tmp.file("downloads").c_str(), 0755);
  run({"tar", "-C", tmp.file("t"), "-czf", src, "."});
  FakeServerProcess server;
  std::string why = server.start(scenarioWith(Json::array()));
  ASSERT_TRUE(why.empty()) << why;
  {
    // A first start writes the configuration and its keys; the slowed ones below then flush only for the
    // archive queue.
    AgentRun warm(tmp, agentBinary, server.baseURL());
    ASSERT_TRUE(waitUntil([&] { return !server.requests("/api/client/v1/jobs/lease").empty(); }, 60s))
        << warm.agent.err();
    warm.agent.signal(SIGTERM);
    ASSERT_EQ(warm.agent.wait(30s), 0) << warm.agent.err();
  }
  archive::Queue queue;
  queue.Dir = tmp.file("home/config/quillmoss/archive-queue");
  ASSERT_TRUE(queue.EnqueuePlanned("c1", "j1", src, sha256File(Context(), src)->hex, {"separate", false}, 0));
  const std::string count = archive::startsPath(*queue.itemPath("c1", "j1"));

  // The stop bound, and what strace's exit and a busy machine may add to it.
  const auto stopBound = 7s + 5s;
  for (const char* flush : {"30000000", "1000000000"}) {
    SCOPED_TRACE(std::string("every flush takes ") + flush + " us");
    AgentRun a(tmp, agentBinary, server.baseURL(),
               {"strace", "-f", "-o", "/dev/null", "--seccomp-bpf", "-e", "trace=fsync,fdatasync,syncfs",
                "-e", std::string("inject=fsync,fdatasync,syncfs:delay_exit=") + flush});
    // The worker has taken the record (its count is written without a flush) and now saves it as
    // extracting: a flush that the slow disk holds.
    ASSERT_TRUE(waitUntil([&] { return fileExists(count); }, 120s)) << a.agent.err();
    int pid = tracedChild(a.agent.pid());
    ASSERT_GT(pid, 0);
    auto quitAt = Clock::now();
    ::kill(pid, SIGTERM);
    // The agent's own end, not strace's: strace may stay behind with the delayed call it still holds.
    const bool ended = waitUntil(
        [&] {
          auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
          return !stat || stat->find(") Z ") != std::string::npos;
        },
        120s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quitAt);
    std::printf("flush of %s us: the agent ended %lld ms after SIGTERM\n", flush,
                static_cast<long long>(took.count()));
    a.agent.signal(SIGKILL);
    a.agent.wait(10s);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, stopBound) << a.agent.err();
    EXPECT_TRUE(qm::contains(a.agent.err(),
                             "agent: the run's teardown (a disk write of its archive worker) "
                             "did not end within 7s"))
        << a.agent.err();
  }
  AgentRun a(tmp, agentBinary, server.baseURL());
  ASSERT_TRUE(a.waitSettled("j1", 120s)) << a.agent.err();
  EXPECT_EQ(a.record("j1")->Status, "completed");
  EXPECT_EQ(readFile(src + ".extracted/small.txt").value_or(""), "small\n");
}

// Jobs whose output folder and file name a hostile server chose: the agent downloads and extracts each, and
// every line it logs on the way (download start and finished, archive queued, progress and finished) shows
// the names escaped, with nothing starting a line of its own.
TEST(ArchiveE2E, HostileNamesReachNoLogLineRaw) {
  const std::string agentBinary = buildRoot() + "/tools/quillmoss-agent/quillmoss-agent";
  ASSERT_TRUE(fileExists(agentBinary)) << agentBinary;
  qm::testing::TempDir tmp;
  tmp.write("t/ok.txt", "fine\n");
  const std::string src = tmp.file("src");
  ::mkdir(src.c_str(), 0755);
  run({"tar", "-C", tmp.file("t"), "-czf", src + "/a.tar.gz", "."});

  struct Want {
    std::string job, display, file;
  };
  std::vector<Want> wants;
  Json jobs = Json::array();
  for (const auto& h : qm::testing::hostileNames()) {
    // A file name may hold no line end; the folder may.
    std::string file = "a-" + qm::testing::fileSafe(h.text) + ".tar.gz";
    std::replace_if(
        file.begin(), file.end(), [](char c) { return c == '\r' || c == '\n'; }, '_');
    Json job = httpJob("j" + std::to_string(wants.size()), "${BASE_URL}/files/a.tar.gz", file, 0,
                       Json{{"archive", Json{{"layout", "separate"}}}});
    job["payload"]["download"]["instruction"]["output"]["dir"] = h.text;
    jobs.push_back(job);
    wants.push_back({job["job_id"], h.text + "/" + file, file});
  }
  FakeServerProcess server;
  std::string why = server.start(
      scenarioWith(jobs, Json{{"files", Json{{"/files/a.tar.gz", Json{{"path", src + "/a.tar.gz"}}}}}}));
  ASSERT_TRUE(why.empty()) << why;
  AgentRun a(tmp, agentBinary, server.baseURL());
  // The lines each job must show; a record settles just before its finished line is written.
  std::vector<std::string> lines;
  for (const auto& w : wants) {
    const std::string shown = printableName(w.display);
    const std::string dest = a.downloads + "/" + w.display;
    lines.push_back("download start: " + shown + "\n");
    lines.push_back("download finished: " + shown + "\n");
    lines.push_back("archive extraction queued: " + printableName(dest) + "\n");
    lines.push_back("archive extraction finished: " + printableName(w.file) + " -> " +
                    printableName(dest + ".extracted") + "\n");
  }
  auto missing = [&] {
    const std::string log = a.agent.err();
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (log.find(l) == std::string::npos) out.push_back(l);
    return out;
  };
  EXPECT_TRUE(waitUntil([&] { return missing().empty(); }, 120s));
  EXPECT_EQ(missing(), std::vector<std::string>{});
  const std::string log = a.agent.err();
  if (std::getenv("QM_SHOW_AGENT_LOG")) std::printf("%s\n", log.c_str());
  for (const auto& w : wants)
    EXPECT_EQ(a.record(w.job).value_or(archive::Item{}).Status, "completed") << w.display;
  EXPECT_EQ(qm::testing::rawLogLines(log), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::worker
