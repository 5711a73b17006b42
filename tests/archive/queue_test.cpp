#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "archive/fixtures.h"
#include "archive/pipeline.h"
#include "archive/queue_support.h"
#include "base/files.h"
#include "base/oserror.h"
#include "platform/spawn.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"

namespace qm::archive {
namespace {

using namespace qm::archive::testing;

const std::string kDigest(64, 'a');

struct QueueDir {
  qm::testing::TempDir d;
  Queue q;
  QueueDir() { q.Dir = d.file("queue"); }
  std::string path(const std::string& job = "j1") { return *q.itemPath("c1", job); }
};

std::string recordJson(const std::string& extra, const std::string& job = "j1") {
  return R"({"version":1,"client_id":"c1","job_id":")" + job + R"(","source":"/dl/x.zip","sha256":")" +
         kDigest + R"(","status":"queued","updated_at":"2026-01-02T03:04:05Z")" + extra + "}";
}

// The temporary folders of extractions directly in dir.
std::size_t tempFolders(const std::string& dir) {
  auto all = listTree(dir);
  return std::count_if(all.begin(), all.end(), [](const std::string& rel) {
    return rel.starts_with(TempFolderPrefix) && rel.find('/') == rel.size() - 1;
  });
}

// The archive's bytes as a slow disk gives them: at most 8 KiB per read, each after 20 ms. With stopAt set,
// the read that reaches that offset stops until the work is cancelled.
class SlowDisk : public ByteSource {
 public:
  SlowDisk(ByteSource& in, Context ctx, std::optional<std::size_t> stopAt)
      : in_(in), ctx_(std::move(ctx)), stopAt_(stopAt) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (stopAt_ && at_ >= *stopAt_) {
      ctx_.wait_for(std::chrono::seconds(30));
      return fail(ctx_.errOrCanceled());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = in_.read(buf, std::min<std::size_t>(n, 8192));
    if (r) at_ += *r;
    return r;
  }

 private:
  ByteSource& in_;
  Context ctx_;
  std::optional<std::size_t> stopAt_;
  std::size_t at_ = 0;
};

TEST(Queue, LoadChecksInTheirOrder) {
  std::string files;
  for (int i = 0; i < 129; ++i) files += std::string(i ? "," : "") + R"({"path":"/a","sha256":"b"})";
  struct Case {
    const char* name;
    std::string content;
    std::string code;  // empty: loads
  };
  std::string exact = recordJson("");
  exact.insert(exact.size() - 1, std::string(MaxRecordBytes - exact.size(), ' '));
  const Case cases[] = {
      {"exactly the size limit", exact, ""},
      {"one byte more", exact + " ", "archive_queue_invalid_file"},
      {"not JSON", "{", "archive_queue_invalid_json"},
      {"wrong type", R"({"version":"1"})", "archive_queue_invalid_json"},
      {"version 2", recordJson(",\"version\":2"), "archive_queue_invalid_record"},
      {"unsupported source", recordJson(",\"source\":\"/dl/x.txt\""), "archive_queue_invalid_record"},
      {"short digest", recordJson(",\"sha256\":\"abc\""), "archive_queue_invalid_record"},
      {"depth 4", recordJson(",\"nested_depth\":4"), "archive_queue_invalid_depth"},
      {"layout Same", recordJson(",\"layout\":\"Same\""), "archive_queue_invalid_layout"},
      {"129 volumes", recordJson(",\"cleanup_files\":[" + files + "]"), "archive_queue_too_many_volumes"},
      {"unknown status", recordJson(",\"status\":\"done\""), "archive_queue_invalid_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueDir qd;
    qd.d.write("queue/" + baseName(qd.path()), c.content);
    auto r = qd.q.load(qd.path());
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_TRUE(r->first);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(compactQueueError(r.error()), c.code) << r.error().text();
    }
  }
}

TEST(Queue, RecordsUnderAnotherNameOrNoFileAreIgnored) {
  QueueDir qd;
  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", "/dl/x.zip", kDigest, {}, 0).has_value());
  std::string copy = qd.q.Dir + "/" + std::string(64, '0') + ".json";
  qm::testing::runProcess({"cp", qd.path(), copy});
  ::symlink(qd.path().c_str(), (qd.q.Dir + "/" + std::string(64, '1') + ".json").c_str());
  auto r = qd.q.load(copy);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrQueueInvalidRecord));
  EXPECT_EQ(qd.q.History("c1", 10)->size(), 1u);
  ::unlink(qd.path().c_str());
  ::mkdir(qd.path().c_str(), 0700);
  r = qd.q.load(qd.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrQueueInvalidFile));
}

TEST(Queue, EnqueueIsIdempotentAndRefusesAnotherSourceOrPolicy) {
  QueueDir qd;
  Policy same{"same", true};
  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", "/dl/x.zip", kDigest, same, 2).has_value());
  for (const char* status : {"queued", "completed", "failed"}) {
    auto text = readFile(qd.path());
    std::string changed = *text;
    changed.replace(changed.find("queued"), 6, status);
    ASSERT_TRUE(writeFileAtomic(qd.path(), changed).has_value());
    EXPECT_TRUE(qd.q.EnqueuePlanned("c1", "j1", "/dl/x.zip", kDigest, same, 2).has_value()) << status;
    EXPECT_EQ(*readFile(qd.path()), changed) << status;
    ASSERT_TRUE(writeFileAtomic(qd.path(), *text).has_value());
  }
  struct Case {
    std::string source, digest;
    Policy policy;
    int depth;
    const Sentinel& err;
  };
  const Case cases[] = {
      {"/dl/y.zip", kDigest, same, 2, ErrQueueSourceChanged},
      {"/dl/x.zip", std::string(64, 'b'), same, 2, ErrQueueSourceChanged},
      {"/dl/x.zip", kDigest, {"separate", true}, 2, ErrQueuePolicyChanged},
      {"/dl/x.zip", kDigest, {"same", false}, 2, ErrQueuePolicyChanged},
      {"/dl/x.zip", kDigest, same, 1, ErrQueuePolicyChanged},
      {"/dl/x.zip", kDigest, {"Same", true}, 2, ErrLayoutInvalid},
      {"/dl/x.zip", kDigest, same, 4, ErrNestedDepthInvalid},
      {"/dl/x.part2.rar", kDigest, same, 2, ErrQueueInvalidSource},
      {"/dl/x.zip", "abc", same, 2, ErrQueueInvalidSource},
  };
  for (const auto& c : cases) {
    auto s = qd.q.EnqueuePlanned("c1", "j1", c.source, c.digest, c.policy, c.depth);
    ASSERT_FALSE(s.has_value()) << c.source << " " << c.depth;
    EXPECT_TRUE(is(s.error(), c.err)) << s.error().text();
  }
  EXPECT_TRUE(
      is(qd.q.EnqueuePlanned("c1", "", "/dl/x.zip", kDigest, same, 2).error(), ErrQueueIdentityMissing));
}

TEST(Queue, HistoryAndFinishedForJob) {
  QueueDir qd;
  EXPECT_EQ(qd.q.History("c1", 10)->size(), 0u);  // no folder yet
  for (int i = 0; i < 101; ++i)
    ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j" + std::to_string(i), "/dl/x.zip", kDigest, {}, 0).has_value());
  ASSERT_TRUE(qd.q.EnqueuePlanned("c2", "other", "/dl/x.zip", kDigest, {}, 0).has_value());
  for (int limit : {0, -1, 101}) EXPECT_EQ(qd.q.History("c1", limit)->size(), 100u) << limit;
  auto newest = qd.q.History("c1", 1);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().JobID, "j100");
  EXPECT_EQ(qd.q.History("c2", 5)->size(), 1u);

  EXPECT_FALSE(*qd.q.FinishedForJob("c1", "unknown"));
  EXPECT_FALSE(*qd.q.FinishedForJob("c1", "j1"));
  Item it = loadItem(qd.q, "c1", "j1");
  it.Status = "completed";
  ASSERT_TRUE(qd.q.save(qd.path(), it).has_value());
  EXPECT_TRUE(*qd.q.FinishedForJob("c1", "j1"));
  it.StagingDir = "/dl/x.zip.extracted";
  ASSERT_TRUE(qd.q.save(qd.path(), it).has_value());
  EXPECT_FALSE(*qd.q.FinishedForJob("c1", "j1"));
}

TEST(Queue, CompactQueueError) {
  const std::pair<std::string, std::string> cases[] = {
      {"archive_nested_failed: inner.zip: archive_unsafe_path", "archive_nested_failed"},
      {"archive_source_changed", "archive_source_changed"},
      {"open /x: no such file", "archive_extraction_failed"},
      {"no colon but blanks", "archive_extraction_failed"},
      {": starts with a colon", "archive_extraction_failed"},
      {"", "archive_extraction_failed"},
      {"EOF", "EOF"},
      {std::string(150, 'x'), std::string(100, 'x')},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(compactQueueError(Error(text)), code) << text;
}

// A real archive through the queue: changed source, retry, cancellation and the layouts.
TEST(Queue, ProcessOutcomes) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  QueueDir qd;
  std::string src = makeTarGz(payload, "t", qd.d.file("x.tar.gz"));
  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", src, std::string(64, '0'), {}, 0).has_value());
  auto [worked, err] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  EXPECT_TRUE(worked);
  ASSERT_FALSE(err.has_value());
  Item it = loadItem(qd.q, "c1", "j1");
  EXPECT_EQ(it.Status, "failed");
  EXPECT_EQ(it.Phase, "failed");
  EXPECT_EQ(it.ErrorCode, "archive_source_changed");
  EXPECT_TRUE(is(qd.q.Retry("c1", "nope").error(), ErrQueueJobNotFound));
  ASSERT_TRUE(qd.q.Retry("c1", "j1").has_value());
  EXPECT_TRUE(is(qd.q.Retry("c1", "j1").error(), ErrQueueNotFailed));
  EXPECT_EQ(loadItem(qd.q, "c1", "j1").Status, "queued");

  // A cancellation puts the record back.
  QueueDir q2;
  ASSERT_TRUE(q2.q.EnqueuePlanned("c1", "j1", src, digestOf(src), {"same", false}, 0).has_value());
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  auto [w2, e2] = q2.q.ProcessOnePolicy(ctx, "c1", {}, 0, {});
  EXPECT_TRUE(w2);
  ASSERT_FALSE(e2.has_value());
  EXPECT_TRUE(is(e2.error(), ErrCanceled));
  it = loadItem(q2.q, "c1", "j1");
  EXPECT_EQ(it.Status, "queued");
  EXPECT_EQ(it.Phase, "");

  // Then "same" without deletion: published, staging removed, settled, nothing more due.
  auto [w3, e3] = q2.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  EXPECT_TRUE(w3);
  ASSERT_TRUE(e3.has_value()) << e3.error().text();
  it = loadItem(q2.q, "c1", "j1");
  EXPECT_TRUE(it.settled());
  EXPECT_EQ(it.Destination, qd.d.file("x"));
  EXPECT_FALSE(fileExists(src + ".extracted"));
  EXPECT_TRUE(fileExists(src));
  EXPECT_EQ(readAll(qd.d.file("x/data/a.bin")), std::string(70000, 'a'));
  EXPECT_FALSE(q2.q.ProcessOnePolicy(Context(), "c1", {}, 0, {}).first);
}

// The same file downloaded again to the same path: a later "same" job does not take the earlier "separate"
// job's finished extraction as its staging tree, and nothing removes it, not even a record that names it as
// its staging tree (as one worked before this rule could).
TEST(Queue, AnotherRecordsFinishedExtractionIsNeitherAdoptedNorRemoved) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  QueueDir qd;
  std::string src = makeTarGz(payload, "t", qd.d.file("x.tar.gz"));
  const std::string extracted = src + ".extracted";
  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "first", src, digestOf(src), {"separate", false}, 0).has_value());
  auto [w1, e1] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  ASSERT_TRUE(e1.has_value()) << e1.error().text();
  ASSERT_EQ(loadItem(qd.q, "c1", "first").Destination, extracted);
  auto before = contents(extracted);

  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "second", src, digestOf(src), {"same", true}, 0).has_value());
  auto [w2, e2] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  EXPECT_TRUE(w2);
  ASSERT_FALSE(e2.has_value());
  Item second = loadItem(qd.q, "c1", "second");
  EXPECT_EQ(second.Status, "failed");
  EXPECT_EQ(second.ErrorCode, "archive_destination_exists");
  EXPECT_EQ(second.StagingDir, "");
  EXPECT_TRUE(contents(extracted) == before);
  EXPECT_TRUE(fileExists(src));
  EXPECT_FALSE(fileExists(qd.d.file("x")));

  second.Status = "completed";
  second.ErrorCode.clear();
  second.StagingDir = extracted;
  ASSERT_TRUE(qd.q.save(qd.path("second"), second).has_value());
  auto [w3, e3] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  EXPECT_TRUE(w3);
  EXPECT_TRUE(e3.has_value()) << e3.error().text();
  EXPECT_EQ(loadItem(qd.q, "c1", "second").StagingDir, "");
  EXPECT_TRUE(contents(extracted) == before);
  EXPECT_TRUE(finishedDirectory(extracted, digestOf(src), ""));
}

// A top folder named with ESC and a line end: the finished log line shows the published name escaped, so
// the archive cannot add a line of its own to the log.
TEST(Queue, FinishedLogLineEscapesThePublishedName) {
  const std::string name = "Top\x1b[2J\nforged line";
  QueueDir qd;
  std::string src = qd.d.write("x.tar", tarEntry({.name = name + "/1.txt", .data = "1"}) +
                                            tarEntry({.name = name + "/2.txt", .data = "2"}) + tarEnd());
  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", src, digestOf(src), {"same", false}, 0).has_value());
  qm::testing::LogCapture log;
  auto [worked, err] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  ASSERT_TRUE(err.has_value()) << err.error().text();
  EXPECT_EQ(loadItem(qd.q, "c1", "j1").Destination, qd.d.file(name));
  EXPECT_EQ(log.count("archive extraction finished: x.tar -> " + printableName(qd.d.file(name)) + "\n"), 1)
      << log.text();
  EXPECT_EQ(log.text().find('\x1b'), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("\nforged"), std::string::npos) << log.text();
}

// Names a server chose for the output folder and the archive, through the lines the queue writes when an
// extraction stalls and when a cleanup is given up: every name is escaped, and nothing starts a line of its
// own. (The other lines of the road are watched in the worker's and the agent's tests.)
TEST(Queue, StalledAndGivenUpLinesEscapeHostileNames) {
  for (const auto& h : qm::testing::hostileNames()) {
    SCOPED_TRACE(h.what);
    QueueDir qd;
    const std::string dir = qd.d.file(h.text);
    std::filesystem::create_directories(dir);
    const std::string name = qm::testing::fileSafe(h.text);
    const std::string stalls = qd.d.write(h.text + "/s-" + name + ".tar.gz",
                                          gzip(tarEntry({.name = "a.txt", .data = "a"}) + tarEnd()));
    const std::string changes =
        qd.d.write(h.text + "/c-" + name + ".zip", buildZip({{.name = "a.txt", .data = "a"}}));
    // The TAR's reads never return: it stalls. The ZIP is not slowed.
    qd.q.Extract.sourceFilter = [](ByteSource& file, const Context& ctx) {
      return std::make_unique<SlowDisk>(file, ctx, 0);
    };
    // The source changes just before it would be removed: the cleanup can never finish and is given up.
    qd.q.BeforeRemove = [&](auto&&...) -> Status {
      qd.d.write(h.text + "/c-" + name + ".zip", "changed");
      return ok();
    };
    qm::testing::LogCapture log;
    // One at a time, so that only the archive that never reads meets the short stall limit: a healthy
    // extraction's flush may take longer than that on a busy machine.
    for (const auto& [job, source, policy] :
         {std::tuple{"changes", changes, Policy{"separate", true}}, std::tuple{"stalls", stalls, Policy{}}}) {
      ASSERT_TRUE(qd.q.EnqueuePlanned("c1", job, source, digestOf(source), policy, 0).has_value());
      qd.q.StallLimit = std::string_view(job) == "stalls"
                            ? std::chrono::milliseconds(100)
                            : std::chrono::nanoseconds(std::chrono::minutes(15));
      auto [worked, err] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
      EXPECT_TRUE(worked);
      EXPECT_FALSE(err.has_value());
    }
    EXPECT_EQ(loadItem(qd.q, "c1", "stalls").ErrorCode, "archive_extraction_stalled");
    EXPECT_EQ(loadItem(qd.q, "c1", "changes").ErrorCode, "archive_source_changed");
    EXPECT_EQ(log.count("archive extraction stalled: " + printableName(baseName(stalls)) + " showed no sign"),
              1)
        << log.text();
    EXPECT_EQ(log.count("archive cleanup given up for " + printableName(baseName(changes)) +
                        ": archive_source_changed (sources kept)"),
              1)
        << log.text();
    EXPECT_EQ(qm::testing::rawLogLines(log.text()), std::vector<std::string>{});
  }
}

// A completed record whose sources changed after the extraction: it is settled with the code, keeps every
// volume, and the record behind it is worked on the next call.
TEST(Queue, CleanupThatCanNeverFinishSettlesAndDoesNotBlock) {
  qm::testing::TempDir payload;
  payload.write("t/big.bin", std::string(300000, 'q'));
  payload.write("t/small.txt", "s");
  QueueDir qd;
  auto r = qm::testing::runProcess({"7zz", "a", "-mx0", "-v100k", qd.d.file("set.7z"),
                                    payload.file("t/big.bin"), payload.file("t/small.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string first = qd.d.file("set.7z.001");
  std::string other = makeTarGz(payload, "t", qd.d.file("later.tar.gz"));
  int hookCalls = 0;
  qd.q.BeforeRemove = [&](auto&&...) -> Status {
    ++hookCalls;
    return fail("download_journal_write_failed: disk full");
  };
  qd.q.OnlyPlanned = true;
  // Job ids chosen so that the set's record comes first in file-name order.
  std::string setJob, laterJob;
  for (int i = 0; setJob.empty() || laterJob.empty(); ++i) {
    std::string j = "j" + std::to_string(i);
    if (setJob.empty()) {
      setJob = j;
      continue;
    }
    if (*qd.q.itemPath("c1", j) > *qd.q.itemPath("c1", setJob)) laterJob = j;
  }
  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", setJob, first, digestOf(first), {"separate", true}, 0).has_value());

  auto [w1, e1] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(compactQueueError(e1.error()), "download_journal_write_failed");
  Item it = loadItem(qd.q, "c1", setJob);
  EXPECT_EQ(it.Status, "completed");
  EXPECT_TRUE(it.CleanupPending);
  ASSERT_EQ(it.CleanupFiles.size(), 3u);
  EXPECT_EQ(hookCalls, 1);

  ASSERT_TRUE(
      qd.q.EnqueuePlanned("c1", laterJob, other, digestOf(other), {"separate", false}, 0).has_value());
  std::string third = qd.d.file("set.7z.003");
  std::string bytes = readAll(third);
  bytes[10] ^= 1;
  qd.d.write("set.7z.003", bytes);

  auto [w2, e2] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  ASSERT_FALSE(e2.has_value());
  EXPECT_TRUE(is(e2.error(), ErrSourceChanged));
  it = loadItem(qd.q, "c1", setJob);
  EXPECT_EQ(it.Status, "completed");
  EXPECT_EQ(it.ErrorCode, "archive_source_changed");
  EXPECT_TRUE(it.settled());
  EXPECT_FALSE(it.OriginalDeleted);
  EXPECT_EQ(hookCalls, 1);
  for (const auto& f : it.CleanupFiles) EXPECT_TRUE(fileExists(f.Path)) << f.Path;

  auto [w3, e3] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  EXPECT_TRUE(w3);
  ASSERT_TRUE(e3.has_value()) << e3.error().text();
  EXPECT_TRUE(loadItem(qd.q, "c1", laterJob).settled());
  EXPECT_EQ(readAll(first + ".extracted/big.bin"), std::string(300000, 'q'));
}

}  // namespace
}  // namespace qm::archive

namespace qm::archive {
namespace {

// An extraction that goes quiet past the limit is ended and fails with its own code instead of holding
// the queue; a real cancellation still only puts the record back.
TEST(Queue, StalledExtractionFailsWithItsCode) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  QueueDir qd;
  std::string src = makeTarGz(payload, "t", qd.d.file("x.tar.gz"));
  qd.q.StallLimit = std::chrono::milliseconds(100);
  qd.q.Extract.checkpoint = [](std::string_view step) {
    if (step == "temp-created") std::this_thread::sleep_for(std::chrono::seconds(3));
  };
  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", src, digestOf(src), {}, 0).has_value());
  auto [worked, err] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  EXPECT_TRUE(worked);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(is(err.error(), ErrExtractionStalled)) << err.error().text();
  Item it = loadItem(qd.q, "c1", "j1");
  EXPECT_EQ(it.Status, "failed");
  EXPECT_EQ(it.ErrorCode, "archive_extraction_stalled");
  EXPECT_TRUE(fileExists(src));
  EXPECT_EQ(listTree(qd.d.path()), (std::vector<std::string>{"queue/", "queue/" + std::string(OwnerLockName),
                                                             "queue/" + baseName(qd.path()), "x.tar.gz"}));
}

// A multi-part set of the real 7zz whose steps are slow: a step that shows it is alive (a 7-Zip test that
// reads its volumes, a flush) runs past the watch's limit and the set completes; a 7-Zip test that hangs
// is ended as stalled, with its program and the temporary folder gone.
TEST(Queue, StallWatchEndsOnlyAStepThatShowsNothing) {
  auto real = platform::lookPath("7zz");
  if (!real) GTEST_SKIP() << "7zz missing";
  qm::testing::TempDir payload;
  payload.write("t/big.bin", std::string(300000, 'q'));
  payload.write("t/small.txt", "s");
  const auto limit = std::chrono::milliseconds(1500);
  struct Case {
    const char* name;
    const char* test;  // what the 7-Zip test does before the real program's; pid is the script's file
    std::chrono::milliseconds flush;
    const char* code;  // empty: completed
  };
  const Case cases[] = {
      {"slow test that reads",
       "i=0; while [ $i -lt 15 ]; do cat \"$last\" >/dev/null; sleep 0.25; i=$((i+1)); done",
       std::chrono::milliseconds(0), ""},
      {"slow flush", ":", std::chrono::milliseconds(3500), ""},
      {"test that hangs", "exec sleep 30", std::chrono::milliseconds(0), "archive_extraction_stalled"},
      // A decoder caught in a loop: busy for 20 s without a byte read or written (the shell's own clock,
      // so not even a child's reads), then the real program, which a watch that counts processor time
      // would let complete.
      {"test that spins", "while [ $SECONDS -lt 20 ]; do :; done", std::chrono::milliseconds(0),
       "archive_extraction_stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueDir qd;
    auto r = qm::testing::runProcess({*real, "a", "-mx0", "-v100k", qd.d.file("set.7z"),
                                      payload.file("t/big.bin"), payload.file("t/small.txt")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string first = qd.d.file("set.7z.001");
    qd.d.write("bin/7zz", std::string("#!/bin/bash\nfor last; do :; done\n") +
                              "if [ \"$1\" = t ]; then echo $$ >\"" + qd.d.file("pid") + "\"; " + c.test +
                              "; fi\nexec " + *real + " \"$@\"\n");
    ::chmod(qd.d.file("bin/7zz").c_str(), 0755);
    qm::testing::ScopedEnv path("PATH", (qd.d.file("bin") + ":" + getenv("PATH")).c_str());
    qd.q.StallLimit = limit;
    if (c.flush.count() > 0) {
      qd.q.Extract.flush = [&](const std::string&) -> Status {
        std::this_thread::sleep_for(c.flush);
        return ok();
      };
    }
    ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", first, digestOf(first), {}, 0).has_value());
    auto started = std::chrono::steady_clock::now();
    auto [worked, err] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
    EXPECT_TRUE(worked);
    Item it = loadItem(qd.q, "c1", "j1");
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(err.has_value()) << err.error().text();
      EXPECT_EQ(it.Status, "completed") << it.ErrorCode;
      EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * limit) << "the slow step outlasted the limit";
      EXPECT_TRUE(readAll(first + ".extracted/big.bin") == std::string(300000, 'q'));
    } else {
      EXPECT_EQ(it.Status, "failed");
      EXPECT_EQ(it.ErrorCode, c.code);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
      int pid = std::atoi(qd.d.read("pid").c_str());
      ASSERT_GT(pid, 0);
      EXPECT_NE(::kill(pid, 0), 0) << "the hung program was ended";
    }
    EXPECT_EQ(tempFolders(qd.d.path()), 0u);
  }
}

// A tar.gz of 700 KB read at about 400 KB/s: the preflight passes over the whole gzip stream and the
// extraction reads it again, each pass several times the stall limit while no single read comes near it;
// both complete. The same archive on a disk that stops inside the large entry, where the preflight skips,
// ends stalled.
TEST(Queue, StallWatchFollowsASlowDiskThroughThePreflightAndTheExtraction) {
  std::string big(700000, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : big) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::string archive = gzip(tarEntry({.name = "big.bin", .data = big}) +
                                   tarEntry({.name = "small.txt", .data = "s"}) + tarEnd());
  const auto limit = std::chrono::milliseconds(600);
  struct Case {
    const char* name;
    std::optional<std::size_t> stopAt;
    const char* code;  // empty: completed
  };
  const Case cases[] = {
      {"slow and steady", std::nullopt, ""},
      {"stops in the large entry", 200000, "archive_extraction_stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueDir qd;
    std::string src = qd.d.write("x.tar.gz", archive);
    qd.q.StallLimit = limit;
    qd.q.Extract.sourceFilter = [&](ByteSource& file, const Context& ctx) {
      return std::make_unique<SlowDisk>(file, ctx, c.stopAt);
    };
    std::map<std::string, std::chrono::steady_clock::time_point> at;
    qd.q.Extract.checkpoint = [&](std::string_view step) {
      at[std::string(step)] = std::chrono::steady_clock::now();
    };
    ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", src, digestOf(src), {}, 0).has_value());
    const auto started = std::chrono::steady_clock::now();
    auto [worked, err] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
    EXPECT_TRUE(worked);
    Item it = loadItem(qd.q, "c1", "j1");
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(err.has_value()) << err.error().text();
      EXPECT_EQ(it.Status, "completed") << it.ErrorCode;
      EXPECT_TRUE(readAll(src + ".extracted/big.bin") == big);
      ASSERT_TRUE(at.count("temp-created") && at.count("extracted"));
      EXPECT_GT(at["temp-created"] - started, 2 * limit) << "the preflight outlasted the limit";
      EXPECT_GT(at["extracted"] - at["temp-created"], 2 * limit) << "the extraction outlasted the limit";
    } else {
      EXPECT_EQ(it.Status, "failed");
      EXPECT_EQ(it.ErrorCode, c.code);
      EXPECT_EQ(at.count("temp-created"), 0u) << "the preflight was the step that stalled";
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    EXPECT_EQ(tempFolders(qd.d.path()), 0u);
  }
}

// Two owners of one queue folder at once: the second finds the first's lock, takes nothing and leaves the
// first's temporary folder alone; the first completes, and the record is taken and written by it alone.
TEST(Queue, OneOwnerWorksTheFolderAtATime) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  QueueDir qd;
  std::string src = makeTarGz(payload, "t", qd.d.file("x.tar.gz"));
  ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", src, digestOf(src), {}, 0).has_value());
  std::mutex mu;
  std::condition_variable cv;
  bool flushing = false, goOn = false;
  int taken = 0;
  qd.q.Checkpoint = [&](std::string_view step) { taken += step == "record-saved"; };
  qd.q.Extract.flush = [&](const std::string&) -> Status {
    std::unique_lock lock(mu);
    flushing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return goOn; });
    return ok();
  };
  std::pair<bool, Status> firstResult{false, ok()};
  std::jthread first([&] { firstResult = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {}); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return flushing; }));
  }
  Queue second;
  second.Dir = qd.q.Dir;
  second.Checkpoint = [&](std::string_view step) { ADD_FAILURE() << "the second owner reached " << step; };
  EXPECT_FALSE(*second.TryOwn());
  auto [worked, err] = second.ProcessOnePolicy(Context(), "c1", {}, 0, {});
  EXPECT_FALSE(worked);
  EXPECT_TRUE(err.has_value());
  EXPECT_EQ(tempFolders(qd.d.path()), 1u) << "the first owner's temporary folder is still there";
  {
    std::lock_guard lock(mu);
    goOn = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_TRUE(firstResult.first);
  EXPECT_TRUE(firstResult.second.has_value()) << firstResult.second.error().text();
  EXPECT_EQ(taken, 1);
  Item it = loadItem(qd.q, "c1", "j1");
  EXPECT_EQ(it.Status, "completed");
  EXPECT_EQ(it.ErrorCode, "");
  EXPECT_TRUE(fileExists(src + ".extracted/readme.txt"));
  // The lock goes with its owner; then the other may work the folder (nothing is due any more).
  EXPECT_FALSE(*second.TryOwn());
  qd.q.Disown();
  EXPECT_TRUE(*second.TryOwn());
  EXPECT_FALSE(second.ProcessOnePolicy(Context(), "c1", {}, 0, {}).first);
}

// A record that fails before its extraction begins takes along what a killed run of its destination left.
TEST(Queue, EarlyFailureRemovesTheTemporaryFoldersOfItsDestination) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  struct Case {
    const char* code;
    std::function<void(const std::string& recordPath, const std::string& src)> prepare;
  };
  const Case cases[] = {
      {"archive_extraction_interrupted",
       [](const std::string& record, const std::string&) {
         ASSERT_TRUE(writeFileAtomic(record.substr(0, record.size() - 5) + ".starts", "3").has_value());
       }},
      {"archive_source_changed",
       [](const std::string&, const std::string& src) {
         std::string bytes = readAll(src);
         bytes.back() ^= 1;
         ASSERT_TRUE(writeFileAtomic(src, bytes).has_value());
       }},
      {"archive_source_not_regular",
       [](const std::string&, const std::string& src) {
         ASSERT_EQ(::rename(src.c_str(), (src + ".moved").c_str()), 0);
         ASSERT_EQ(::symlink((src + ".moved").c_str(), src.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    QueueDir qd;
    std::string src = makeTarGz(payload, "t", qd.d.file("x.tar.gz"));
    ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", src, digestOf(src), {}, 0).has_value());
    // What a run killed in the middle of its extraction leaves.
    std::string stale = qd.d.file(tempFolderPrefix(src + ".extracted") + "0123456789abcdef");
    ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
    qd.d.write(baseName(stale) + "/data/part.bin", std::string(5000, 'p'));
    c.prepare(qd.path(), src);
    auto [worked, err] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
    EXPECT_TRUE(worked);
    EXPECT_FALSE(err.has_value());
    Item it = loadItem(qd.q, "c1", "j1");
    EXPECT_EQ(it.Status, "failed");
    EXPECT_EQ(it.ErrorCode, c.code);
    EXPECT_FALSE(fileExists(stale));
    EXPECT_EQ(leftovers(qd.d.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qm::archive

namespace qm::archive {
namespace {

// A queue folder on a file system without file locks: the queue is worked without the lock, which the log
// says once, and a second object of this process is still kept out; any other failure of the lock stays an
// error of the call.
TEST(Queue, FolderWithoutFileLocksIsWorkedWithoutTheLock) {
  qm::testing::TempDir payload;
  writePayload(payload, "t");
  struct Case {
    int err;
    bool works;
  };
  const Case cases[] = {{ENOLCK, true}, {EOPNOTSUPP, true}, {ENOSYS, true}, {EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(errnoText(c.err));
    QueueDir qd;
    auto noLocks = [err = c.err](int) {
      errno = err;
      return -1;
    };
    qd.q.LockOwnerFile = noLocks;
    std::string src = makeTarGz(payload, "t", qd.d.file("x.tar.gz"));
    std::string later = makeTarGz(payload, "t", qd.d.file("y.tar.gz"));
    ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j1", src, digestOf(src), {}, 0).has_value());
    ASSERT_TRUE(qd.q.EnqueuePlanned("c1", "j2", later, digestOf(later), {}, 0).has_value());
    qm::testing::LogCapture log;
    auto [worked, err] = qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {});
    if (!c.works) {
      EXPECT_FALSE(worked);
      ASSERT_FALSE(err.has_value());
      EXPECT_NE(err.error().text().find(errnoText(EIO)), std::string::npos) << err.error().text();
      EXPECT_EQ(loadItem(qd.q, "c1", "j1").Status, "queued");
      continue;
    }
    ASSERT_TRUE(err.has_value()) << err.error().text();
    Queue other;
    other.Dir = qd.q.Dir;
    other.LockOwnerFile = noLocks;
    EXPECT_FALSE(*other.TryOwn());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(qd.q.ProcessOnePolicy(Context(), "c1", {}, 0, {}).second);
    for (const char* job : {"j1", "j2"}) EXPECT_EQ(loadItem(qd.q, "c1", job).Status, "completed") << job;
    EXPECT_TRUE(fileExists(src + ".extracted/readme.txt"));
    EXPECT_EQ(log.count("archive queue folder has no file locks"), 1) << log.text();
    EXPECT_EQ(log.count("no file locks (" + errnoText(c.err) + ")"), 1) << log.text();
    qd.q.Disown();
    EXPECT_TRUE(*other.TryOwn());
  }
}

}  // namespace
}  // namespace qm::archive
