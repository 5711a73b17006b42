// The runner record: local fallbacks of the server-driven settings, the stop mode the run context carries,
// and a runner nobody watches.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"
#include "worker/journal.h"
#include "worker/runner.h"

namespace qm::worker {
namespace {

using namespace std::chrono_literals;

TEST(RunnerTest, LocalSettingsWithoutManagerTakeTheDefaults) {
  Runner r;
  runtime::Config c = r.currentRuntimeConfig();
  EXPECT_EQ(c.PollIntervalSec, 2);
  EXPECT_EQ(c.HeartbeatIntervalSec, 20);
  EXPECT_EQ(c.HeartbeatExtendSec, 600);
  EXPECT_EQ(c.DedupeClaimTTLSec, 1800);
  EXPECT_EQ(c.BandwidthLimitKiBPerSec, 0);

  r.HeartbeatInterval = 7900ms;  // whole seconds, the fraction cut off
  r.HeartbeatExtend = 30;
  r.DedupeTTLSeconds = 90;
  c = r.currentRuntimeConfig();
  EXPECT_EQ(c.HeartbeatIntervalSec, 7);
  EXPECT_EQ(c.HeartbeatExtendSec, 30);
  EXPECT_EQ(c.DedupeClaimTTLSec, 90);
}

TEST(RunnerTest, ServerWaitsAreHeldAtOneDay) {
  EXPECT_EQ(clampServerWait(20s), 20s);
  EXPECT_EQ(clampServerWait(std::chrono::nanoseconds::max()), std::chrono::hours(24));
}

TEST(RunnerTest, StopModeComesFromTheRunContext) {
  EXPECT_EQ(localStopMode(Context::background()), "");
  Context paused =
      withValue(Context::background(), StopModeKey, StopModeGetter([] { return std::string(" pause\n"); }));
  EXPECT_EQ(localStopMode(paused), "pause");
  // A child context still finds it.
  auto [child, cancel] = withCancel(paused);
  EXPECT_EQ(localStopMode(child), "pause");
  // A value of another type under the key is no getter.
  Context wrong = withValue(Context::background(), StopModeKey, std::string("pause"));
  EXPECT_EQ(localStopMode(wrong), "");
  Context empty = withValue(Context::background(), StopModeKey, StopModeGetter());
  EXPECT_EQ(localStopMode(empty), "");
}

TEST(RunnerTest, UnwatchedRunnerReportsToNobody) {
  Runner r;
  observe::Observer& o = r.observer();
  EXPECT_NE(dynamic_cast<observe::NopObserver*>(&o), nullptr);
  o.DownloadStarted("x");  // harmless
}

// An acknowledged SUCCESS whose job asked for extraction of a file that is no archive has nothing left to
// wait for; an archive keeps its receipt until its archive step is settled.
TEST(RunnerTest, PruneSettlesAJobWhoseFileIsNoArchive) {
  qm::testing::TempDir tmp;
  Runner r;
  r.ClientID = "client-1";
  r.JournalDir = tmp.file("journal");
  DownloadJournal j{r.JournalDir};
  const std::string fp(64, 'a');
  api::ArchiveProcessing block;
  block.enabled = true;
  block.layout = "separate";
  for (auto [file, kept] : {std::pair{"movie.mkv", false}, {"movie.zip", true}, {"movie.part2.rar", false}}) {
    std::string job = std::string("job-") + file;
    std::string target = tmp.write(file, "data");
    ASSERT_TRUE(j.BeginAttempt(r.ClientID, job, fp, target, "a1"));
    ASSERT_TRUE(j.MarkTransferred(r.ClientID, job, fp, 4, target, std::string(64, 'c')));
    ASSERT_TRUE(j.SetReportState(r.ClientID, job, "a1", "SUCCESS", "", "acknowledged"));
    ASSERT_TRUE(r.pruneReceiptIfSettled(job, block));
    auto left = j.Load(r.ClientID, job);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->has_value(), kept) << file;
  }
}

}  // namespace
}  // namespace qm::worker
