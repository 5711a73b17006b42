// Kills a child that writes receipts in a loop at random points, hundreds of times, and checks after every
// kill that each receipt is whole: the version before the interrupted change or the one after it, never torn,
// and that no temporary file left by a kill is ever taken for a receipt.
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "worker/journal.h"

namespace qm::worker {
namespace {

namespace fsys = std::filesystem;

// The last change visible in a receipt: "a<n>" when attempt n is the newest and has no report yet, "p<n>"
// when its report is pending, "" when there is no receipt.
std::string lastChange(const std::optional<DownloadReceipt>& r) {
  if (!r || r->attempts.empty()) return "";
  const DownloadAttempt& a = r->attempts.back();
  return (a.reportState == "pending" ? "p" : "a") + a.attemptID.substr(1);
}

TEST(JournalCrash, KilledWritersLeaveOldOrNewReceipts) {
  qm::testing::TempDir tmp;
  DownloadJournal j{tmp.path() + "/journal"};
  const std::vector<std::string> jobs = {"job-0", "job-1", "job-2"};
  std::set<std::string> receiptNames;
  for (const auto& job : jobs)
    receiptNames.insert(fsys::path(*j.filename("client", job)).filename().string());

  std::map<std::string, std::string> last;  // job -> last change known to be on disk
  int kills = 0, killsMidWrite = 0, newSeen = 0, oldSeen = 0, busyKills = 0;
  while (busyKills < 200 && kills < 1000) {
    qm::testing::Child child({QM_JOURNAL_CRASH_CHILD, j.Dir, tmp.path() + "/dl"});
    // Once the child has started writing, kill it at a random point of its loop.
    // (A loaded machine may take long to start it; a kill before its first line proves nothing.)
    const auto startLimit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (child.err().empty() && std::chrono::steady_clock::now() < startLimit)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::this_thread::sleep_for(std::chrono::microseconds(randomBelow(15000)));
    child.signal(SIGKILL);
    ASSERT_EQ(child.wait(), 128 + SIGKILL) << child.err();
    ++kills;

    std::map<std::string, std::string> done = last, inFlight;
    for (const std::string& line : split(child.err(), "\n")) {
      if (line.empty()) continue;
      auto f = fields(line);
      ASSERT_EQ(f.size(), 3u) << "child: " << line;
      if (f[0] == "begin") {
        inFlight[f[1]] = f[2];
      } else {
        ASSERT_EQ(f[0], "done") << line;
        ASSERT_EQ(inFlight[f[1]], f[2]) << line;
        done[f[1]] = f[2];
        inFlight.erase(f[1]);
      }
    }
    if (!child.err().empty()) ++busyKills;
    if (!inFlight.empty()) ++killsMidWrite;

    for (const auto& job : jobs) {
      SCOPED_TRACE(job + " after kill " + std::to_string(kills));
      auto r = j.Load("client", job);
      ASSERT_TRUE(r) << "torn or invalid receipt: " << r.error().text();
      std::string seen = lastChange(*r);
      bool isOld = seen == done[job];
      bool isNew = inFlight.count(job) && seen == inFlight[job];
      ASSERT_TRUE(isOld || isNew) << "found " << quote(seen) << ", expected " << quote(done[job])
                                  << (inFlight.count(job) ? " or " + quote(inFlight[job]) : "");
      if (inFlight.count(job)) (isNew ? newSeen : oldSeen)++;
      last[job] = seen;
      if (!r->has_value()) continue;
      const auto& attempts = (*r)->attempts;
      ASSERT_LE(attempts.size(), MaxReceiptAttempts);
      for (std::size_t i = 0; i + 1 < attempts.size(); ++i) {
        EXPECT_FALSE(attempts[i].open()) << attempts[i].attemptID;
        EXPECT_EQ(std::stoi(attempts[i].attemptID.substr(1)) + 1,
                  std::stoi(attempts[i + 1].attemptID.substr(1)));
      }
    }
    // Every ".json" name is a receipt's own; what a kill left behind is a temporary name that no reader
    // takes.
    // (A kill before the first write leaves no folder yet.)
    for (const auto& e : fsys::exists(j.Dir) ? fsys::directory_iterator(j.Dir) : fsys::directory_iterator()) {
      std::string name = e.path().filename().string();
      if (hasSuffix(name, ".json")) {
        EXPECT_TRUE(receiptNames.count(name)) << name;
      } else {
        EXPECT_TRUE(hasPrefix(name, ".receipt-")) << name;
      }
    }
  }
  ASSERT_GE(busyKills, 200) << "the child never got to work";

  int temporaries = 0;
  for (const auto& e : fsys::directory_iterator(j.Dir)) temporaries += !hasSuffix(e.path().string(), ".json");
  auto rows = j.History(Context(), "client", 100);
  ASSERT_TRUE(rows) << rows.error().text();
  std::set<std::string> listed, written;
  for (const auto& row : *rows) listed.insert(row.JobID);
  for (const auto& [job, change] : last) {
    if (!change.empty()) written.insert(job);
  }
  EXPECT_EQ(listed, written);
  EXPECT_EQ(written.size(), jobs.size());
  auto pruned = j.PruneOldUnfinished(Context(), "client", now() + std::chrono::hours(1));
  ASSERT_TRUE(pruned) << pruned.error().text();
  EXPECT_EQ(*pruned, 0) << "pending reports keep their receipts";

  std::printf("kills=%d with-writes=%d mid-change=%d (old kept %d, new kept %d) temporaries-left=%d\n", kills,
              busyKills, killsMidWrite, oldSeen, newSeen, temporaries);
  EXPECT_GT(killsMidWrite, 0) << "no kill landed inside a change";
}

}  // namespace
}  // namespace qm::worker
