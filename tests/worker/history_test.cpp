// The history view over real receipts: listing, order, limits, hiding and clearing, the view file, and a
// listing that races with receipts being deleted.
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sha256.h"
#include "support/temp_dir.h"
#include "worker/history.h"
#include "worker/journal.h"

namespace qm::worker {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Exercises the journal's History and HideHistory on a temporary folder. Receipts come either from
// put(), which fixes their time, or from BeginAttempt; the listing is then compared by job id.
// Hiding and clearing are stored in one file per client beside the receipts, which the tests also
// read and overwrite directly. The last test lists from one thread while another deletes and
// rewrites receipts.
const std::string Client = "client-1";
const std::string FP = std::string(64, 'a');

class HistoryTest : public ::testing::Test {
 protected:
  // Declared before the journal because the journal's folder is built from this path, and members
  // are initialised in order of declaration.
  qm::testing::TempDir tmp;
  DownloadJournal j{tmp.path() + "/journal"};

  // A receipt written directly, so that its time is chosen by the test.
  void put(const std::string& job, Time updated, const std::string& client = Client) {
    DownloadReceipt r;
    r.clientID = client;
    r.jobID = job;
    r.instructionSHA256 = FP;
    r.targetPath = tmp.path() + "/dl/" + job + ".mkv";
    r.phase = "downloading";
    r.updatedAt = updated;
    // A failed ASSERT leaves put() alone; the calling test carries on.
    ASSERT_TRUE(j.Write(r));
  }
  std::vector<std::string> jobs(int limit = 50) {
    auto rows = j.History(Context(), Client, limit);
    // A failed listing is recorded here and then returned as an empty list, so a test expecting no
    // rows still fails on an error.
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<DownloadHistoryItem>{})) out.push_back(row.JobID);
    return out;
  }
  // Repeats the journal's own naming, so the two must change together. The file also ends in
  // ".json" inside the receipts' folder, and the listing must not take it for a receipt.
  std::string viewFile() { return j.Dir + "/.history-view-" + sha256Hex(Client) + ".json"; }
};

TEST_F(HistoryTest, RowsNewestFirstFromOwnReceiptsOnly) {
  EXPECT_TRUE(jobs().empty()) << "no folder is an empty list";
  // One base time for all receipts makes "a-same" and "b-same" an exact tie, which the job id
  // breaks in ascending order although "b-same" is written first.
  Time t = now();
  put("old", t - 1h);
  put("b-same", t);
  put("a-same", t);
  // This receipt and "renamed" are the newest, so either would head the list if it slipped
  // through.
  put("foreign", t + 1h, "client-2");
  put("renamed", t + 2h);
  // The content stays valid, but the name is no longer the one filename() gives for this job, so
  // the row must be dropped.
  fsys::rename(*j.filename(Client, "renamed"), j.Dir + "/" + std::string(64, 'e') + ".json");
  tmp.write("journal/notes.json", "{}");
  fsys::create_directories(j.Dir + "/dir.json");
  EXPECT_EQ(jobs(), (std::vector<std::string>{"a-same", "b-same", "old"}));

  ASSERT_TRUE(j.BeginAttempt(Client, "live", FP, tmp.path() + "/dl/Live Show.mkv", "a1"));
  // The stored code carries detail after a colon; the row shows only "http_404". The phase stays
  // "downloading" because a report's result does not change it.
  ASSERT_TRUE(j.SetReportState(Client, "live", "a1", "FAILED", "http_404: gone", "acknowledged"));
  auto rows = j.History(Context(), Client, 1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const DownloadHistoryItem& row = rows->front();
  EXPECT_EQ(row.JobID, "live");
  EXPECT_EQ(row.Filename, "Live Show.mkv");
  EXPECT_EQ(row.Phase, "downloading");
  EXPECT_EQ(row.LastResult, "FAILED");
  EXPECT_EQ(row.LastErrorCode, "http_404");
  EXPECT_EQ(row.ReportState, "acknowledged");
  EXPECT_EQ(row.AttemptCount, 1);
}

TEST_F(HistoryTest, LimitsAndIdentity) {
  Time t = now();
  // Each job is one second older than the one before, so job-000 is the newest. With 105 receipts,
  // five more than the cap, both limit 0 and limit 500 must give 100 rows.
  for (int i = 0; i < 105; ++i) put(fmt::format("job-{:03}", i), t - std::chrono::seconds(i));
  EXPECT_EQ(jobs(0).size(), 100u);
  EXPECT_EQ(jobs(500).size(), 100u);
  EXPECT_EQ(jobs(3), (std::vector<std::string>{"job-000", "job-001", "job-002"}));
  EXPECT_TRUE(is(j.History(Context(), "", 10).error(), ErrHistoryClientIDMissing));
  EXPECT_TRUE(
      is(DownloadJournal{}.History(Context(), Client, 10).error(), ErrHistoryVisibilityMissingIdentity));

  // Cancelled before either call. "job-000" exists, so the hide cannot fail for an unknown job
  // instead.
  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_TRUE(is(j.History(ctx, Client, 10).error(), ErrCanceled));
  EXPECT_TRUE(is(j.HideHistory(ctx, Client, "job-000", false).error(), ErrCanceled));
}

TEST_F(HistoryTest, HideComesBackOnChangeAndClearDropsMarks) {
  ASSERT_TRUE(j.BeginAttempt(Client, "one", FP, tmp.path() + "/dl/one", "a1"));
  ASSERT_TRUE(j.BeginAttempt(Client, "two", FP, tmp.path() + "/dl/two", "a1"));
  ASSERT_TRUE(j.HideHistory(Context(), Client, "one", false));
  EXPECT_EQ(jobs(), std::vector<std::string>{"two"});
  // Gives the new attempt a time clearly later than the hide mark; the row returns because its
  // receipt changed after it was hidden.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(j.BeginAttempt(Client, "one", FP, tmp.path() + "/dl/one", "a2"));
  EXPECT_EQ(jobs(), (std::vector<std::string>{"one", "two"})) << "a new attempt shows the row again";

  ASSERT_TRUE(j.HideHistory(Context(), Client, "two", false));
  std::string view = readFile(viewFile()).value_or("");
  // The mark for "one" is still in the file although its row is visible again: a mark is outlived
  // by a newer receipt, not erased by it.
  EXPECT_NE(view.find(R"("hidden":{"one":")"), std::string::npos) << view;
  EXPECT_NE(view.find(R"(","two":")"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("cleared_before":"0001-01-01T00:00:00Z")"), std::string::npos) << view;

  // An empty job id with the flag set clears everything: one cut-off time replaces the single
  // marks, and the "hidden" key disappears. Without the flag an empty id is an error, as checked
  // below.
  ASSERT_TRUE(j.HideHistory(Context(), Client, "", true));
  EXPECT_TRUE(jobs().empty());
  view = readFile(viewFile()).value_or("");
  EXPECT_EQ(view.find("hidden"), std::string::npos) << view;
  EXPECT_TRUE(view.starts_with(R"({"version":1,"cleared_before":")")) << view;

  EXPECT_TRUE(is(j.HideHistory(Context(), Client, "", false).error(), ErrHistoryJobIDRequired));
  EXPECT_TRUE(is(j.HideHistory(Context(), Client, "nope", false).error(), ErrHistoryJobNotFound));
  for (const auto& e : fsys::directory_iterator(j.Dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".history-view-") &&
                 !e.path().filename().string().ends_with(".json"))
        << "temporary view file left: " << e.path();
  }
}

TEST_F(HistoryTest, InvalidViewFileFailsBoth) {
  put("one", now());
  // A wrong version in an otherwise good file, text that is not JSON, and 2097153 bytes, one more
  // than 2 MiB. Each must fail the listing too, since ignoring the file would bring hidden rows
  // back.
  for (std::string bad : {std::string(R"({"version":2,"cleared_before":"0001-01-01T00:00:00Z"})"),
                          std::string("{not json"), std::string(2 * 1024 * 1024 + 1, ' ')}) {
    ASSERT_TRUE(writeFileAtomic(viewFile(), bad));
    EXPECT_TRUE(is(j.History(Context(), Client, 10).error(), ErrHistoryVisibilityInvalid));
    EXPECT_TRUE(is(j.HideHistory(Context(), Client, "one", false).error(), ErrHistoryVisibilityInvalid));
  }
  // The same content with version 1 is accepted, so "hidden" is optional and the earlier failures
  // leave nothing behind.
  ASSERT_TRUE(writeFileAtomic(viewFile(), R"({"version":1,"cleared_before":"0001-01-01T00:00:00Z"})"));
  EXPECT_EQ(jobs(), std::vector<std::string>{"one"});
}

// Receipts are deleted by the job loop while the activity window lists them: a receipt that vanishes
// between the listing and its look-up is no row, never a failed listing.
TEST_F(HistoryTest, ReceiptsDeletedDuringListing) {
  Time t = now();
  for (int i = 0; i < 200; ++i) put(fmt::format("job-{:03}", i), t);
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    int i = 0;
    while (!stop) {
      // Cycles through job-000 to job-199, so each receipt is missing for a moment between the
      // unlink and the rewrite.
      std::string job = fmt::format("job-{:03}", i++ % 200);
      std::string path = *j.filename(Client, job);
      ::unlink(path.c_str());
      put(job, t);
    }
  });
  int failures = 0;
  for (int round = 0; round < 60; ++round) {
    auto rows = j.History(Context(), Client, 100);
    if (!rows) {
      ++failures;
      ADD_FAILURE() << rows.error().text();
    }
    // Stops after the fourth failure to keep the output short. It must break, not return:
    // destroying a thread that was not joined ends the whole program.
    if (failures > 3) break;
  }
  // Must come before the join, as the other thread runs until it sees this flag; the join in turn
  // must finish before the locals it uses by reference go away.
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace qm::worker
