// The activity window's rows and failure line, the settings dialog's status row, and the hand-off of
// background work to the GUI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/activity_rules.h"
#include "desktop/background.h"
#include "fake_texts.h"

namespace qm::desktop {
namespace {

using testing::FakeTexts;

// Names are trimmed first, so the blank name turns into a dash while "  movie.mkv " loses only its
// outer spaces. 1536 bytes read as 1536 / 1024 = 1.5 KB. The error code adds a last part only when
// there is one.
TEST(ActivityRules, HistoryRowsShowNamePhaseSizeAttemptsAndErrorCode) {
  const FakeTexts t;
  const auto rows = historyRows(t, {
                                       {"j2", "  movie.mkv ", "transferred", 1536, "", 2},
                                       {"j1", " \t", "downloading", 0, "dcc_connect_failed", 1},
                                   });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ActivityRow{"j2", "movie.mkv", "transferred · 1.5 KB · [history.attempts]: 2", false}));
  EXPECT_EQ(rows[1], (ActivityRow{"j1", "—", "downloading · 0 B · [history.attempts]: 1 · dcc_connect_failed",
                                  false}));
}

// The title is the last part of the path, or a dash when the path is empty. A percentage needs the
// extracting state and a total above zero: 1 of 3 gives 33%, while 5 of 0 and a queued 1 of 3 give
// none. 900 of 300 stops at 100%.
TEST(ActivityRules, ArchiveRowsShowStatusCodeProgressAndRetryOnlyWhenFailed) {
  struct Case {
    ArchiveEntry in;
    std::string title, detail;
    bool retry;
  };
  const Case cases[] = {
      {{"a", "/dl/x/Urlaub.part1.rar", "failed", "archive_extract_failed", 0, 0},
       "Urlaub.part1.rar",
       "failed · archive_extract_failed",
       true},
      {{"b", "/dl/doc.zip", "extracting", "", 5, 0}, "doc.zip", "extracting", false},
      {{"c", "/dl/doc.zip", "extracting", "", 1, 3}, "doc.zip", "extracting · 33%", false},
      {{"c2", "/dl/doc.zip", "extracting", "", 2, 3}, "doc.zip", "extracting · 66%", false},  // rounds down
      {{"c3", "/dl/doc.zip", "extracting", "", 999, 1000}, "doc.zip", "extracting · 99%", false},
      {{"c4", "/dl/doc.zip", "extracting", "", 1000, 1000}, "doc.zip", "extracting · 100%", false},
      {{"d", "/dl/doc.zip", "extracting", "", 900, 300}, "doc.zip", "extracting · 100%", false},
      {{"e", "/dl/doc.zip", "queued", "", 1, 3}, "doc.zip", "queued", false},
      {{"f", "/dl/doc.zip", "completed", "", 3, 3}, "doc.zip", "completed", false},
      {{"g", "", "Failed", "", 0, 0}, "—", "Failed", false},  // only exactly "failed" retries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.JobID);
    const auto rows = archiveRows({c.in});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (ActivityRow{c.in.JobID, c.title, c.detail, c.retry}));
  }
}

TEST(ActivityRules, FailureLineAndSettingsStatus) {
  const FakeTexts t;
  EXPECT_EQ(listFailureText(t, "context deadline exceeded"),
            "[history.error]: <user context deadline exceeded>");

  struct Case {
    bool paired, connected;
    std::string pairingStatus, want;
  };
  // While unpaired, the pairing status is trimmed and, if anything is left, worded through Status;
  // a blank one falls back to not paired. Once paired, connected picks between the two texts.
  const Case cases[] = {
      {false, false, " pairing_waiting ", "<status pairing_waiting>"},
      {false, false, "  ", "[status.not_paired]"},
      {true, false, "pairing_waiting", "[status.paired]"},  // the code no longer counts once paired
      {true, true, "pairing_waiting", "[status.paired_connected]"},
  };
  for (const Case& c : cases) {
    observe::Snapshot s;
    s.Paired = c.paired;
    s.Connected = c.connected;
    s.PairingStatus = c.pairingStatus;
    EXPECT_EQ(settingsPairingStatus(t, s), c.want) << c.pairingStatus << c.paired << c.connected;
  }
}

// A stand-in for the GUI thread: hand-offs queue up until the test runs them.
class HandOffs {
 public:
  // The returned function keeps a pointer to this object, so HandOffs has to outlive whoever holds
  // the poster. The lock is needed because hand-offs arrive from worker threads while the test
  // thread reads the queue.
  Background::Poster poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard l(m_);
      queue_.push_back(std::move(fn));
    };
  }
  std::size_t runAll() {
    std::vector<std::function<void()>> q;
    {
      std::lock_guard l(m_);
      // Taking the whole queue first lets the functions run without the lock: one that posts again
      // would otherwise lock m_ twice on the same thread. Such a new hand-off waits for the next
      // runAll.
      q.swap(queue_);
    }
    for (auto& fn : q) fn();
    return q.size();
  }
  // Looks up to 500 times, 10 ms apart, so it gives up after about 5 s; hand-offs are counted
  // here, not run.
  bool waitFor(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(m_);
        if (queue_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::function<void()>> queue_;
};

TEST(Background, OneAtATimeResultsOnTheCallersThreadAndNoneAfterTheEnd) {
  HandOffs gui;
  std::atomic<bool> release{false};
  std::vector<int> results;
  std::thread::id workThread;
  {
    Background lane(gui.poster(), 1);
    ASSERT_TRUE(lane.start<int>(
        [&](const Context&) {
          workThread = std::this_thread::get_id();
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 7;
        },
        [&](int v) { results.push_back(v); }));
    // Refused rather than queued: the 8 never turns up in results, which holds just 7 after
    // runAll.
    EXPECT_FALSE(lane.start<int>([](const Context&) { return 8; }, [&](int v) { results.push_back(v); }))
        << "a second piece of work waits for the first";
    EXPECT_EQ(lane.busy(), 1u);
    release = true;
    // The wait also orders the threads: the worker sets workThread before its result is queued
    // under the mutex, so reading it below is no race.
    ASSERT_TRUE(gui.waitFor(1));
    EXPECT_EQ(lane.busy(), 1u) << "busy until the result is handed back";
    gui.runAll();
    EXPECT_EQ(results, std::vector<int>{7});
    EXPECT_NE(workThread, std::this_thread::get_id());
    EXPECT_EQ(lane.busy(), 0u);

    // Work still out when the owner goes: its context ends, and its result is never delivered.
    ASSERT_TRUE(lane.start<int>(
        [](const Context& ctx) {
          // Returns only when the context ends, which happens as lane leaves its scope; release
          // plays no part here.
          ctx.wait();
          return 9;
        },
        [&](int v) { results.push_back(v); }));
  }
  // Runs whatever is still queued after lane is gone; a late 9 would show up in results.
  gui.runAll();
  EXPECT_EQ(results, std::vector<int>{7});
}

}  // namespace
}  // namespace qm::desktop
