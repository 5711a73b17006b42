#include <gtest/gtest.h>

#include <thread>

#include "archive/queue_support.h"
#include "base/files.h"
#include "base/text.h"

namespace qm::archive {
namespace {

using namespace qm::archive::testing;

qm::testing::ProcessResult runChild(const std::string& dir, const std::string& job, const std::string& src,
                                    const std::string& digest, const std::string& layout, bool del,
                                    const std::string& step = "", int occurrence = 1) {
  std::vector<std::string> argv{QM_QUEUE_CHILD, dir, "c1", job, src, digest, layout, del ? "1" : "0", "0"};
  if (!step.empty()) {
    argv.push_back(step);
    argv.push_back(std::to_string(occurrence));
  }
  return qm::testing::runProcess(argv, {}, std::chrono::seconds(60));
}

// A process killed at any step of the queue's work, then started again, ends with one completed record,
// a publication identical to the archive's content, and the sources removed only after the hook.
TEST(QueueCrash, KillAtEveryStepThenRunAgain) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  auto expected = contents(payload.file("t"));
  struct Case {
    const char* step;
    int occurrence;
    const char* layout;
  };
  const Case cases[] = {
      {"temp-created", 1, "same"},   {"renamed", 1, "same"},        {"record-saved", 1, "same"},
      {"intent-written", 1, "same"}, {"target-created", 1, "same"}, {"linked", 3, "same"},
      {"verified", 1, "same"},       {"before-hook", 1, "same"},    {"hook", 1, "same"},
      {"removed", 1, "same"},        {"renamed", 1, "separate"},    {"removed", 1, "separate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.layout);
    qm::testing::TempDir d;
    std::string src = makeTarGz(payload, "t", d.file("Show.tar.gz"));
    std::string digest = digestOf(src);
    std::string qdir = d.file("queue");
    auto killed = runChild(qdir, "j1", src, digest, c.layout, true, c.step, c.occurrence);
    ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
    auto again = runChild(qdir, "j1", src, digest, c.layout, true);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "ok\n");

    Queue q;
    q.Dir = qdir;
    Item it = loadItem(q, "c1", "j1");
    EXPECT_EQ(it.Status, "completed");
    EXPECT_EQ(it.ErrorCode, "");
    EXPECT_TRUE(it.OriginalDeleted);
    EXPECT_FALSE(it.CleanupPending);
    EXPECT_EQ(it.StagingDir, "");
    std::string published = std::string(c.layout) == "same" ? d.file("Show") : src + ".extracted";
    EXPECT_EQ(it.Destination, published);
    auto got = contents(published);
    std::erase_if(got, [](const auto& e) { return e.first == ".quillmoss-extraction-state.json"; });
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(fileExists(src));
    EXPECT_TRUE(fileExists(qdir + "/hook-j1"));
    if (std::string(c.layout) == "same") {
      EXPECT_FALSE(fileExists(src + ".extracted"));
      EXPECT_EQ(leftovers(d.path()), std::vector<std::string>{});
    }
  }
}

// An archive whose extraction ends the process every time is given up after three such runs, keeps its
// source, and the record behind it is still worked.
TEST(QueueCrash, ArchiveThatKillsTheProcessThreeTimesFails) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  qm::testing::TempDir d;
  std::string bad = makeTarGz(payload, "t", d.file("bad.tar.gz"));
  std::string good = makeTarGz(payload, "t", d.file("good.tar.gz"));
  std::string qdir = d.file("queue");
  for (int i = 0; i < 3; ++i) {
    auto r = runChild(qdir, "bad", bad, digestOf(bad), "separate", true, "temp-created");
    ASSERT_EQ(r.status, 128 + 9) << i << r.out << r.err;
  }
  auto r = runChild(qdir, "good", good, digestOf(good), "separate", false);
  ASSERT_EQ(r.status, 0) << r.err;

  Queue q;
  q.Dir = qdir;
  Item failed = loadItem(q, "c1", "bad");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.ErrorCode, "archive_extraction_interrupted");
  EXPECT_TRUE(fileExists(bad));
  EXPECT_EQ(loadItem(q, "c1", "good").Status, "completed");
  EXPECT_TRUE(fileExists(good + ".extracted/readme.txt"));
  // The side file of the count is no record: the listing never shows it.
  auto names = q.list();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), 2u);

  // A retry starts the count afresh, and the next run extracts it.
  ASSERT_TRUE(q.Retry("c1", "bad").has_value());
  r = runChild(qdir, "bad", bad, digestOf(bad), "separate", true);
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(loadItem(q, "c1", "bad").Status, "completed");
}

// Quits while an extraction is stuck in a step no cancellation ends, each ending the process before the work
// has unwound: every one is recorded as a stop, not as a run cut off (the record stays as the run left it,
// which the next start takes like a queued one), and the next start completes the record and sweeps what the
// quits left.
TEST(QueueCrash, QuitsDuringAnExtractionAreStopsNotCutOffRuns) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  qm::testing::TempDir d;
  std::string src = makeTarGz(payload, "t", d.file("long.tar.gz"));
  std::string qdir = d.file("queue");
  Queue q;
  q.Dir = qdir;
  for (int i = 0; i < MaxInterruptedStarts; ++i) {
    auto r = runChild(qdir, "j1", src, digestOf(src), "separate", false, "quit:temp-created");
    ASSERT_EQ(r.status, 0) << i << r.err;
    EXPECT_EQ(r.out, "quit\n");
    Item it = loadItem(q, "c1", "j1");
    EXPECT_EQ(it.Status, "extracting") << i;
    EXPECT_FALSE(fileExists(qdir + "/" + baseName(*q.itemPath("c1", "j1")).substr(0, 64) + ".starts")) << i;
  }
  auto r = runChild(qdir, "j1", src, digestOf(src), "separate", false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  Item it = loadItem(q, "c1", "j1");
  EXPECT_EQ(it.Status, "completed");
  EXPECT_EQ(it.ErrorCode, "");
  EXPECT_TRUE(fileExists(src + ".extracted/readme.txt"));
  for (const auto& rel : listTree(d.path())) EXPECT_FALSE(rel.starts_with(TempFolderPrefix)) << rel;
}

// Two processes on one queue folder: the first is inside the save of its record (whose flush a slow disk
// holds for 5 s) when the second takes the folder. The second sweeps only what a writer that ended left; the
// first's record is written and its archive extracted.
TEST(QueueCrash, TakingTheFolderSparesTheRecordAnotherProcessIsWriting) {
  if (qm::testing::runProcess({"sh", "-c", "command -v strace"}).status != 0)
    GTEST_SKIP() << "strace missing";
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  qm::testing::TempDir d;
  std::string src = makeTarGz(payload, "t", d.file("a.tar.gz"));
  std::string qdir = d.file("queue");
  ASSERT_TRUE(makeDirs(qdir, 0700));
  // What a killed writer left: its process is gone.
  auto ended = qm::testing::runProcess({"sh", "-c", "echo $$"});
  const std::string left = qdir + "/.archive-record-" + trim(ended.out) + "-1-0123456789abcdef";
  ASSERT_TRUE(writeFileSynced(left, "{"));

  const std::string out = d.file("first.out");
  // LeakSanitizer cannot look at a process that strace traces: in a sanitizer build its check at exit would
  // fail the first process whatever it did. Other builds ignore the variable.
  qm::testing::Child first(
      {"sh",
       "-c",
       "export ASAN_OPTIONS=\"${ASAN_OPTIONS:-} detect_leaks=0\"; exec \"$0\" \"$@\" >" + out,
       "strace",
       "-f",
       "-o",
       "/dev/null",
       "--seccomp-bpf",
       "-e",
       "trace=fsync",
       "-e",
       "inject=fsync:delay_exit=5000000:when=1",
       QM_QUEUE_CHILD,
       qdir,
       "c1",
       "j1",
       src,
       digestOf(src),
       "separate",
       "0",
       "0"});
  // The first process's record on its way: its temporary file, named for a live writer.
  std::string writing;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (writing.empty() && std::chrono::steady_clock::now() < limit) {
    for (const auto& name : listTree(qdir)) {
      if (name.starts_with(".archive-record-") && qdir + "/" + name != left) writing = name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(writing.empty()) << first.err();
  auto second = qm::testing::runProcess({QM_QUEUE_CHILD, qdir, "--own"});
  EXPECT_EQ(second.out, "owned\n") << second.err;
  Queue q;
  q.Dir = qdir;
  EXPECT_FALSE(fileExists(*q.itemPath("c1", "j1"))) << "the second came after the save: this proves nothing";
  EXPECT_TRUE(fileExists(qdir + "/" + writing)) << "the second process removed a record being written";
  EXPECT_FALSE(fileExists(left)) << "what the ended writer left stays";
  EXPECT_NE(second.err.find("archive queue cleanup: 1 temporary files"), std::string::npos) << second.err;

  ASSERT_EQ(first.wait(std::chrono::seconds(120)), 0) << first.err();
  EXPECT_EQ(readFile(out).value_or(""), "ok\n") << first.err();
  Item it = loadItem(q, "c1", "j1");
  EXPECT_EQ(it.Status, "completed");
  EXPECT_TRUE(fileExists(src + ".extracted/readme.txt"));
}

}  // namespace
}  // namespace qm::archive
