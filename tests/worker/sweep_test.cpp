// The partial-file sweep on a real download folder: our stale and unusable partial files and orphaned records
// go, everyone else's files and the extraction folders stay.
#include "worker/sweep.h"

#include <unistd.h>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace qm::worker {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

const std::string HTTPRecord = R"({"url":"https://example.test/f.mkv","expected_size":5})";
const std::string DCCRecord = R"({"kind":"dcc_resume","version":1,"source_sha256":")" + std::string(64, 'a') +
                              R"(","expected_bytes":100,"checkpoint_bytes":10,"checkpoint_sha256":")" +
                              std::string(64, 'b') + R"("})";

class SweepTest : public ::testing::Test {
 protected:
  qm::testing::TempDir tmp;
  std::string root = tmp.path() + "/dl";
  std::vector<std::string> logLines;
  std::mutex logMu;

  void SetUp() override {
    fsys::create_directories(root);
    log::setOutput([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
    });
  }
  void TearDown() override { log::setOutput({}); }

  std::string put(const std::string& name, const std::string& content, std::chrono::hours age = 0h) {
    std::string path = tmp.write("dl/" + name, content);
    if (age > 0h) fsys::last_write_time(path, fsys::file_time_type::clock::now() - age);
    return path;
  }
  bool exists(const std::string& name) { return fileExists(root + "/" + name); }
};

TEST_F(SweepTest, RemovesOnlyWhatThisClientAccountsFor) {
  DownloadJournal journal{tmp.path() + "/journal"};
  ASSERT_TRUE(journal.BeginAttempt("client-1", "job-1", std::string(64, 'f'), root + "/owned.mkv", "a1"));
  ASSERT_TRUE(journal.BeginAttempt("client-2", "job-2", std::string(64, 'f'), root + "/theirs.mkv", "a1"));

  put("report.part", "a user's own file", 24h * 30);  // a stranger's partial: kept, however old
  put("notes.part.meta.json", R"({"foo":1})");        // a stranger's record: kept
  put("stale.mkv.part", "xx", 24h * 8);               // ours, past its time: removed with its record
  put("stale.mkv.part.meta.json", HTTPRecord);
  put("fresh.mkv.part", "xx");  // ours, fresh and resumable: kept
  put("fresh.mkv.part.meta.json", HTTPRecord);
  put("orphan.mkv.part.meta.json", HTTPRecord);  // our record without its partial: removed
  put("dcc.bin.part", "xx");                     // resumable DCC partial: kept
  put("dcc.bin.part.meta.json", DCCRecord);
  std::string badDigest = DCCRecord;
  badDigest.replace(badDigest.rfind(std::string(64, 'b')), 64, std::string(63, 'b'));
  put("dccbad.bin.part", "xx");  // a checkpoint without a proper digest: removed
  put("dccbad.bin.part.meta.json", badDigest);
  put("owned.mkv.part", "xx");                             // our receipt's partial without a record: removed
  put("theirs.mkv.part", "xx");                            // another client's receipt does not count
  put("x.bin.part.unverified-1700000000000000000", "xx");  // quarantined DCC parts stay
  put("x.bin.part.unverified-1700000000000000000.meta.json", DCCRecord);
  put("sub/deeper/nested.PART", "xx", 24h * 8);  // below subfolders, any letter case
  put("sub/deeper/nested.PART.meta.json", HTTPRecord);
  // Extraction folders hold an archive's content, which may carry any names: never entered.
  put(".quillmoss-extract-1234/inner.part", "xx", 24h * 8);
  put(".quillmoss-extract-1234/inner.part.meta.json", HTTPRecord);
  put("movie.zip.extracted/a.part.meta.json", HTTPRecord);
  put("movie.zip.extracted/b.part", "xx");
  // A linked folder is not followed.
  tmp.write("elsewhere/far.part", "xx");
  tmp.write("elsewhere/far.part.meta.json", "{");
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere").c_str(), (root + "/linked").c_str()), 0);

  ASSERT_TRUE(CleanupPartialsTTL(" " + root + " ", 0ns, &journal, "client-1"));

  for (const char* gone : {"stale.mkv.part", "stale.mkv.part.meta.json", "orphan.mkv.part.meta.json",
                           "dccbad.bin.part", "dccbad.bin.part.meta.json", "owned.mkv.part",
                           "sub/deeper/nested.PART", "sub/deeper/nested.PART.meta.json"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  for (const char* kept :
       {"report.part", "notes.part.meta.json", "fresh.mkv.part", "fresh.mkv.part.meta.json", "dcc.bin.part",
        "dcc.bin.part.meta.json", "theirs.mkv.part", "x.bin.part.unverified-1700000000000000000",
        "x.bin.part.unverified-1700000000000000000.meta.json", ".quillmoss-extract-1234/inner.part",
        ".quillmoss-extract-1234/inner.part.meta.json", "movie.zip.extracted/a.part.meta.json",
        "movie.zip.extracted/b.part", "sub/deeper"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_TRUE(fileExists(tmp.path() + "/elsewhere/far.part"));
  std::lock_guard lock(logMu);
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("cleanup: removed part=4 meta=3 orphan_meta=1 under " + root + "\n"),
            std::string::npos)
      << logLines[0];
}

TEST_F(SweepTest, AgeAndRecordRules) {
  struct Case {
    const char* name;
    std::string record;  // empty: none
    std::chrono::hours age;
    std::chrono::nanoseconds ttl;
    bool removed;
  };
  const Case cases[] = {
      {"http fresh", HTTPRecord, 0h, 0ns, false},
      {"http older than 7 days", HTTPRecord, 24h * 7 + 1h, 0ns, true},
      {"http past a short ttl", HTTPRecord, 2h, 1h, true},
      {"http blank url", R"({"url":"  "})", 0h, 0ns, true},
      {"dcc wrong kind", R"({"kind":"other","version":1})", 0h, 0ns, false},  // not one of our records
      {"dcc version 2", std::string(DCCRecord).replace(DCCRecord.find("\"version\":1"), 11, "\"version\":2"),
       0h, 0ns, true},
      {"dcc checkpoint beyond size",
       std::string(DCCRecord).replace(DCCRecord.find("\"checkpoint_bytes\":10"), 21,
                                      "\"checkpoint_bytes\":101"),
       0h, 0ns, true},
      {"dcc at zero without digest",
       R"({"kind":"dcc_resume","version":1,"source_sha256":")" + std::string(64, 'a') +
           R"(","expected_bytes":100,"checkpoint_bytes":0})",
       0h, 0ns, false},
      {"dcc mistyped", R"({"kind":"dcc_resume","version":"1"})", 0h, 0ns, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("f.part", "xx", c.age);
    if (!c.record.empty()) put("f.part.meta.json", c.record);
    ASSERT_TRUE(CleanupPartialsTTL(root, c.ttl));
    EXPECT_EQ(!exists("f.part"), c.removed);
    if (c.removed) {
      EXPECT_FALSE(exists("f.part.meta.json"));
    }
    fsys::remove_all(root);
    fsys::create_directories(root);
  }
}

// A no-resume mark stands without a partial file until its job is long over: only a stale one of ours goes.
TEST_F(SweepTest, NoResumeMarksGoOnlyWhenStale) {
  const std::string mark = R"({"kind":"dcc_no_resume","version":1,"reason":"resume_not_acknowledged"})";
  put("fresh.bin.part.noresume", mark);
  put("stale.bin.part.noresume", mark, 24h * 8);
  put("foreign.bin.part.noresume", R"({"kind":"other"})", 24h * 8);
  put("broken.bin.part.noresume", "{", 24h * 8);
  ASSERT_TRUE(CleanupPartialsTTL(root, 0ns));
  EXPECT_TRUE(exists("fresh.bin.part.noresume"));
  EXPECT_FALSE(exists("stale.bin.part.noresume"));
  EXPECT_TRUE(exists("foreign.bin.part.noresume"));
  EXPECT_TRUE(exists("broken.bin.part.noresume"));
}

TEST_F(SweepTest, MissingOrEmptyRootIsNoError) {
  EXPECT_TRUE(CleanupPartialsTTL(tmp.path() + "/nothing-here", 0ns));
  EXPECT_TRUE(CleanupPartialsTTL("  ", 0ns));
  std::lock_guard lock(logMu);
  EXPECT_TRUE(logLines.empty());
}

}  // namespace
}  // namespace qm::worker
