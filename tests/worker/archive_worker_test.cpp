#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "archive/queue.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "worker/journal.h"
#include "worker/runner.h"
#include "worker/runner_fixture.h"

namespace qm::worker {
namespace {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    log::setOutput([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogLines() { log::setOutput({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

api::LeasedJob jobWith(const std::string& id, std::optional<api::ArchiveProcessing> block) {
  api::LeasedJob job;
  job.job_id = id;
  job.payload.archive_processing = std::move(block);
  return job;
}

api::ArchiveProcessing block(const std::string& layout, bool del = false, int depth = 0,
                             bool enabled = true) {
  api::ArchiveProcessing b;
  b.enabled = enabled;
  b.layout = layout;
  b.delete_original = del;
  b.nested_depth = depth;
  return b;
}

TEST(ArchiveWorker, EnqueuesOnlyAValidEnabledBlockForAnArchive) {
  qm::testing::TempDir tmp;
  Runner r;
  r.ClientID = "c1";
  r.ArchiveQueueDir = tmp.file("queue");
  const std::string digest(64, 'd');
  LogLines log;
  struct Case {
    const char* name;
    std::optional<api::ArchiveProcessing> block;
    std::string target;
  };
  const Case cases[] = {
      {"no block", std::nullopt, "/dl/a.zip"},
      {"disabled", block("separate", false, 0, false), "/dl/a.zip"},
      {"layout Same", block("Same"), "/dl/a.zip"},
      {"depth 4", block("separate", false, 4), "/dl/a.zip"},
      {"second volume", block("separate"), "/dl/a.part2.rar"},
      {"no archive", block("separate"), "/dl/a.mkv"},
  };
  for (const auto& c : cases) r.enqueueArchive(Context(), jobWith(c.name, c.block), c.target, digest);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  EXPECT_FALSE(fileExists(r.ArchiveQueueDir));

  auto job = jobWith("j1", block("same", true, 2));
  r.enqueueArchive(Context(), job, "/dl/a.zip", digest);
  archive::Queue q;
  q.Dir = r.ArchiveQueueDir;
  auto path = *q.itemPath("c1", "j1");
  auto first = readFile(path);
  ASSERT_TRUE(first.has_value());
  r.enqueueArchive(Context(), job, "/dl/a.zip", digest);
  EXPECT_EQ(*readFile(path), *first);
  r.enqueueArchive(Context(), job, "/dl/a.zip", std::string(64, 'e'));
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("archive extraction queued: /dl/a.zip"), std::string::npos);
  EXPECT_NE(lines[2].find(
                "archive enqueue failed job=j1: archive_queue_source_changed (download remains completed)"),
            std::string::npos);

  r.ArchiveQueueDir.clear();
  r.enqueueArchive(Context(), job, "/dl/a.zip", digest);
  lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("archive extraction not queued: archive_queue_dir_missing"), std::string::npos);
}

// Five archives queued at once are worked back to back (the tick is far longer than the whole test), the
// hook records the destination in the receipt before the sources go, and settled receipts are forgotten.
TEST(ArchiveWorker, WorksABacklogBackToBackAndForgetsSettledReceipts) {
  qm::testing::TempDir tmp;
  tmp.write("t/a.txt", "alpha");
  tmp.write("t/b/c.txt", "gamma");
  Runner r;
  r.ClientID = "c1";
  r.JournalDir = tmp.file("journal");
  r.ArchiveQueueDir = tmp.file("queue");
  r.timing.archiveTick = std::chrono::seconds(60);
  DownloadJournal journal{r.JournalDir};
  std::vector<std::string> sources;
  for (int i = 0; i < 5; ++i) {
    std::string src = tmp.file("dl/a" + std::to_string(i) + ".tar.gz");
    ::mkdir(tmp.file("dl").c_str(), 0755);
    ASSERT_EQ(qm::testing::runProcess({"tar", "-C", tmp.file("t"), "-czf", src, "."}).status, 0);
    std::string job = "j" + std::to_string(i);
    auto h = sha256File(Context(), src);
    ASSERT_TRUE(journal.BeginAttempt("c1", job, std::string(64, 'f'), src, "a1"));
    ASSERT_TRUE(journal.MarkTransferred("c1", job, std::string(64, 'f'), h->size, src, h->hex));
    ASSERT_TRUE(journal.SetReportState("c1", job, "a1", "SUCCESS", "", "acknowledged"));
    r.enqueueArchive(Context(), jobWith(job, block("separate", true)), src, h->hex);
    sources.push_back(src);
  }
  // Not settled yet: the report's own pruning keeps the receipt while the queue still has work.
  auto [stopped, stop] = withCancel(Context());
  r.startArchiveWorker(stopped);
  stop();
  r.stopArchiveWorker();
  ASSERT_TRUE(r.pruneReceiptIfSettled("j0", block("separate", true)));
  EXPECT_TRUE(journal.Load("c1", "j0")->has_value());

  auto started = std::chrono::steady_clock::now();
  r.startArchiveWorker(Context());
  bool done = false;
  while (!done && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
    for (int i = 0; i < 5; ++i) done = done && !journal.Load("c1", "j" + std::to_string(i))->has_value();
  }
  auto took = std::chrono::steady_clock::now() - started;
  r.stopArchiveWorker();
  ASSERT_TRUE(done);
  EXPECT_LT(took, std::chrono::seconds(30));
  for (const auto& src : sources) {
    EXPECT_FALSE(fileExists(src));
    EXPECT_TRUE(fileExists(src + ".extracted/b/c.txt"));
  }
}

// A run's worker finds the queue folder owned by a worker that outlived an earlier run: it touches nothing
// until that one is gone, then works the record.
TEST(ArchiveWorker, WaitsForTheQueueOfAWorkerStillEnding) {
  qm::testing::TempDir tmp;
  tmp.write("t/a.txt", "alpha");
  std::string src = tmp.file("dl/a.tar.gz");
  ::mkdir(tmp.file("dl").c_str(), 0755);
  ASSERT_EQ(qm::testing::runProcess({"tar", "-C", tmp.file("t"), "-czf", src, "."}).status, 0);
  Runner r;
  r.ClientID = "c1";
  r.JournalDir = tmp.file("journal");
  r.ArchiveQueueDir = tmp.file("queue");
  r.timing.archiveTick = std::chrono::milliseconds(50);
  r.enqueueArchive(Context(), jobWith("j1", block("separate")), src, sha256File(Context(), src)->hex);
  archive::Queue earlier;
  earlier.Dir = r.ArchiveQueueDir;
  ASSERT_TRUE(*earlier.TryOwn());
  LogLines log;
  r.startArchiveWorker(Context());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto record = [&] {
    auto items = earlier.History("c1", 10);
    return items && items->size() == 1 ? items->front() : archive::Item{};
  };
  EXPECT_EQ(record().Status, "queued");
  EXPECT_EQ(record().Phase, "");
  auto names = std::filesystem::directory_iterator(tmp.file("dl"));
  EXPECT_EQ(std::distance(begin(names), end(names)), 1) << "nothing beside the archive";
  earlier.Disown();
  for (int i = 0; i < 1000 && record().Status != "completed"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  r.stopArchiveWorker();
  EXPECT_EQ(record().Status, "completed");
  EXPECT_TRUE(fileExists(src + ".extracted/a.txt"));
  auto lines = log.take();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("worked by another worker") != std::string::npos; }),
            1);
}

// An archive that fails as the run stops failed on its own: the record says so and so does the log, while
// an extraction cut short by the stop itself goes back to the queue without a word.
TEST(ArchiveWorker, AFailureMetAsTheRunStopsIsStillLogged) {
  qm::testing::TempDir tmp;
  tmp.write("t/a.txt", "alpha");
  const std::string src = tmp.file("dl/a.tar.gz");
  ::mkdir(tmp.file("dl").c_str(), 0755);
  ASSERT_EQ(qm::testing::runProcess({"tar", "-C", tmp.file("t"), "-czf", src, "."}).status, 0);
  for (bool ownFailure : {true, false}) {
    SCOPED_TRACE(ownFailure ? "the disk fails" : "the stop cuts the flush short");
    archive::Queue q;
    q.Dir = tmp.file(ownFailure ? "queue1" : "queue2");
    Runner r;
    r.ClientID = "c1";
    r.JournalDir = tmp.file("journal");
    r.ArchiveQueueDir = q.Dir;
    auto [run, stop] = withCancel(Context());
    r.ArchiveExtract.flush = [&, stop = stop](const std::string&) -> Status {
      stop();
      if (ownFailure) return fail(Error("flush: input/output error"));
      return fail(run.errOrCanceled());
    };
    r.enqueueArchive(Context(), jobWith("j1", block("separate")), src, sha256File(Context(), src)->hex);
    qm::testing::LogCapture log;
    r.startArchiveWorker(run);
    run.wait();
    r.stopArchiveWorker();
    auto items = q.History("c1", 10);
    ASSERT_TRUE(items && items->size() == 1u);
    EXPECT_EQ(items->front().Status, ownFailure ? "failed" : "queued");
    EXPECT_EQ(log.count("archive post-processing failed: "), ownFailure ? 1 : 0) << log.text();
  }
}

// A kill in the middle of a record's save leaves its temporary file: the next worker removes it when it
// starts, also with no record in the folder. A file whose writer still runs stays however old it is (that
// writer may be in a long flush), and so do files under names that are not ours.
TEST(ArchiveWorker, StartRemovesTemporaryRecordFilesOfWritersThatEnded) {
  qm::testing::TempDir tmp;
  Runner r;
  r.ClientID = "c1";
  r.JournalDir = tmp.file("journal");
  r.ArchiveQueueDir = tmp.file("queue");
  auto ended = qm::testing::runProcess({"sh", "-c", "echo $$"});
  ASSERT_EQ(ended.status, 0);
  const std::string deadWriter = ".archive-record-" + trim(ended.out) + "-1-";
  const std::string left = tmp.write("queue/" + deadWriter + "0123456789abcdef", "{\"version\":1");
  const std::string untaggedOld = tmp.write("queue/.archive-record-0123456789abcdef", "{");
  const struct timespec lastDay[2] = {{::time(nullptr) - 86400, 0}, {::time(nullptr) - 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, untaggedOld.c_str(), lastDay, 0), 0);
  const std::string writing = tmp.write("queue/" + archive::recordTempPrefix() + "fedcba9876543210", "{");
  ASSERT_EQ(::utimensat(AT_FDCWD, writing.c_str(), lastDay, 0), 0);
  const std::string user = tmp.write("queue/.archive-record-notours", "x");
  ::utimensat(AT_FDCWD, user.c_str(), lastDay, 0);
  r.startArchiveWorker(Context());
  const bool gone = testing::waitUntil([&] { return !fileExists(left) && !fileExists(untaggedOld); },
                                       std::chrono::seconds(5));
  r.stopArchiveWorker();
  EXPECT_TRUE(gone);
  EXPECT_TRUE(fileExists(writing));
  EXPECT_TRUE(fileExists(user));
}

// An enqueue that cannot be written is tried again and then returned, so that the job is not reported as a
// success with its archive dropped; a job that already has a record for another file is only logged.
TEST(ArchiveWorker, AnEnqueueThatCannotBeWrittenIsReturned) {
  qm::testing::TempDir tmp;
  Runner r;
  r.ClientID = "c1";
  r.timing.enqueueWaits = {std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
  tmp.write("blocked", "a file where the queue's folder should be made");
  r.ArchiveQueueDir = tmp.file("blocked/queue");
  const std::string digest(64, 'd');
  LogLines log;
  auto st = r.enqueueArchive(Context(), jobWith("j1", block("separate")), "/dl/a.zip", digest);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("archive_enqueue_failed: ")) << st.error().text();
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("archive enqueue failed job=j1: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(job reported for another try)"), std::string::npos) << lines[0];

  r.ArchiveQueueDir = tmp.file("queue");
  ASSERT_TRUE(r.enqueueArchive(Context(), jobWith("j1", block("separate")), "/dl/a.zip", digest));
  EXPECT_TRUE(r.enqueueArchive(Context(), jobWith("j1", block("separate")), "/dl/b.zip", digest));
  lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("archive_queue_source_changed (download remains completed)"), std::string::npos);
}

// Names a server chose for the output folder and the file, through the worker's road: queued, progress,
// finished (both sides), and a record cut short too often, whose error the worker logs. Every name is
// escaped and nothing starts a line of its own.
TEST(ArchiveWorker, LogLinesEscapeHostileNames) {
  qm::testing::TempDir tmp;
  tmp.write("t/a.txt", "alpha");
  Runner r;
  r.ClientID = "c1";
  r.JournalDir = tmp.file("journal");
  r.ArchiveQueueDir = tmp.file("queue");
  r.timing.archiveTick = std::chrono::milliseconds(20);
  archive::Queue q;
  q.Dir = r.ArchiveQueueDir;
  struct Job {
    std::string name, good, cut;
  };
  std::vector<Job> jobs;
  qm::testing::LogCapture log;
  for (const auto& h : qm::testing::hostileNames()) {
    const std::string dir = tmp.file("dl/" + h.text);
    std::filesystem::create_directories(dir);
    Job j{h.what, dir + "/a-" + qm::testing::fileSafe(h.text) + ".tar.gz",
          dir + "/b-" + qm::testing::fileSafe(h.text) + ".tar.gz"};
    for (const auto& src : {j.good, j.cut}) {
      ASSERT_EQ(qm::testing::runProcess({"tar", "-C", tmp.file("t"), "-czf", src, "."}).status, 0);
      r.enqueueArchive(Context(), jobWith(src, block("separate")), src, sha256File(Context(), src)->hex);
    }
    // The cut-off count of a record whose runs ended with the process three times.
    ASSERT_TRUE(writeFileAtomic(archive::startsPath(*q.itemPath("c1", j.cut)), "3", 0600, ".t-").has_value());
    jobs.push_back(j);
  }
  r.startArchiveWorker(Context());
  auto settled = [&] {
    auto items = q.History("c1", 100);
    if (!items || items->size() != 2 * jobs.size()) return false;
    return std::all_of(items->begin(), items->end(),
                       [](const archive::Item& it) { return it.Status == "failed" || it.settled(); });
  };
  testing::waitUntil(settled, std::chrono::seconds(30));
  r.stopArchiveWorker();
  ASSERT_TRUE(settled());
  const std::string all = log.text();
  auto has = [&](const std::string& phrase) { return all.find(phrase) != std::string::npos; };
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.name);
    const std::string good = printableName(baseName(j.good));
    EXPECT_TRUE(has("archive extraction queued: " + printableName(j.good) + "\n")) << all;
    EXPECT_TRUE(
        has("archive extraction finished: " + good + " -> " + printableName(j.good + ".extracted") + "\n"))
        << all;
    EXPECT_TRUE(has("archive post-processing failed: archive_extraction_interrupted: " +
                    printableName(baseName(j.cut)) + " was cut short 3 times"))
        << all;
  }
  // Progress lines are written by the record's saver, which may drop a tiny archive's only one; those that
  // were written are held to the same rule as every other line here.
  EXPECT_EQ(qm::testing::rawLogLines(all), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::worker
