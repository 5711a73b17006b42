/*
 * Pins down what State setters change, and equally what they leave alone, by comparing whole
 * snapshots. fullState() fills the fields, a SetterCase pairs one call with the edits it should
 * cause, and the parameterised test applies those edits to an earlier snapshot and compares, so an
 * unlisted side effect fails as well. Separate tests cover the starting values and ring size, how
 * a later success marks the last error outdated, and the independence and time format of a
 * snapshot. Call order matters in fullState() and in the error test, where steps build on one
 * state.
 */
#include "observe/state.h"

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace qm::observe {

// Readable failures: print every field of a snapshot.
void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{running=" << s.Running << " connected=" << s.Connected << " server=" << s.ServerURL
      << " name=" << s.ClientName << " id=" << s.ClientID << " poll=" << s.LastPoll << " job=" << s.CurrentJob
      << " lastDownload=" << s.LastDownload << " lastStatus=" << s.LastDownloadStatus
      << " error=" << s.LastError << " errorOutdated=" << s.LastErrorOutdated << " paired=" << s.Paired
      << " pairingActive=" << s.PairingActive << " pairingStatus=" << s.PairingStatus
      << " code=" << s.PairingCode << " url=" << s.PairingURL << " expiry=" << s.PairingExpiry
      << " logs=" << s.Logs.size() << " active=";
  // The active download is optional, so it is tested before its fields are read; reading an empty
  // optional is undefined.
  if (s.ActiveDownload) {
    *os << s.ActiveDownload->Target << "/" << s.ActiveDownload->Downloaded << "/" << s.ActiveDownload->Total
        << "/" << s.ActiveDownload->SpeedBps << "/" << s.ActiveDownload->ETASeconds;
  } else {
    *os << "none";
  }
  *os << "}";
}

namespace {

using namespace std::chrono_literals;

const Time kPollTime = fromUnix(1'800'000'000);
// Ten minutes after the poll time, so a mix-up of the two times shows in a comparison.
const Time kExpiry = fromUnix(1'800'000'600);

// A state in which every field holds something, so that a setter's clearing shows in the snapshot.
std::shared_ptr<State> fullState() {
  // The id starts blank and is supplied later by SetIdentity, since StartPairing would clear it
  // anyway.
  auto st = NewState("https://srv.example", "", " box ", 10);
  // Pairing has to come first: it resets the paired, running and connected flags, the client id,
  // the job and the active download, all of which the later calls fill in.
  st->StartPairing(" CODE-1 ", " https://srv.example/clients/new ", kExpiry);
  // Replaces the "pairing_waiting" that StartPairing sets, so a setter that goes back to waiting
  // is visible.
  st->PairingPending("pairing_expired_new_code");
  // A client id makes the state paired while the pairing stays active. That combination lets one
  // snapshot show the clearing of either flag.
  st->SetIdentity("https://srv.example", "id-1");
  st->SetRunning(true);
  st->SetConnected(true);
  // Leaves a current error from a poll although the client is connected, so LastErrorOutdated
  // starts out false and a success can be seen turning it true.
  st->Poll(true, kPollTime, qm::Error("poll failed"));
  st->JobLeased("job-1", "download");
  st->DownloadStarted("/dl/a.bin");
  // Follows DownloadStarted for the same target, so LastDownload and the active download both name
  // "/dl/a.bin".
  st->DownloadProgress("/dl/a.bin", 10, 100, 5.0, 3s);
  st->AppendLog("line one");
  return st;
}

// One row of the table: the call under test and the same change written as plain assignments. An
// empty expect function claims that the call changes nothing.
struct SetterCase {
  const char* name;
  std::function<void(State&)> act;
  std::function<void(Snapshot&)> expect;  // the changes to the full snapshot
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it,
// a failing case would be shown as raw bytes.
void PrintTo(const SetterCase& c, std::ostream* os) {
  *os << c.name;
}

class SetterTest : public ::testing::TestWithParam<SetterCase> {};

TEST_P(SetterTest, SetsAndClearsExactlyItsFields) {
  auto st = fullState();
  // Taken before the call, this copy becomes the expected result once the case's edits are applied
  // to it.
  Snapshot want = st->Snapshot();
  // Guards the table itself: if one of these flags were already false, a case expecting it to be
  // cleared would pass without proving anything.
  ASSERT_TRUE(want.Running && want.Connected && want.Paired && want.PairingActive);
  ASSERT_TRUE(want.ActiveDownload.has_value());
  ASSERT_FALSE(want.PairingExpiry.empty());
  GetParam().act(*st);
  GetParam().expect(want);
  // Compares the full snapshots, so a setter that touches a field its case does not list fails
  // here.
  EXPECT_EQ(st->Snapshot(), want);
}

// The active download that fullState() leaves behind, with its 3 s of remaining time held as the
// whole number 3.
const DownloadSnapshot kActive{"/dl/a.bin", 10, 100, 5.0, 3};

INSTANTIATE_TEST_SUITE_P(
    Table, SetterTest,
    ::testing::Values(
        SetterCase{"SetClientNameTrims", [](State& s) { s.SetClientName("  new name "); },
                   [](Snapshot& w) { w.ClientName = "new name"; }},
        SetterCase{"SetClientNameBlankKeeps", [](State& s) { s.SetClientName("   "); }, [](Snapshot&) {}},
        SetterCase{"SetIdentityStoresUntrimmed", [](State& s) { s.SetIdentity(" https://b ", " id-2 "); },
                   [](Snapshot& w) {
                     // Blanks around the address and the id survive, whereas SetClientName trims
                     // its argument. Arguments that are entirely blank are ignored, as the next
                     // case shows.
                     w.ServerURL = " https://b ";
                     w.ClientID = " id-2 ";
                   }},
        SetterCase{"SetIdentityBlankKeeps", [](State& s) { s.SetIdentity(" ", ""); }, [](Snapshot&) {}},
        SetterCase{"SetRunningTrue", [](State& s) { s.SetRunning(true); }, [](Snapshot&) {}},
        SetterCase{"SetRunningFalse", [](State& s) { s.SetRunning(false); },
                   [](Snapshot& w) {
                     // Stopping also drops the job and its download, but Connected and the pairing
                     // fields stay as they were.
                     w.Running = false;
                     w.CurrentJob.clear();
                     w.ActiveDownload.reset();
                   }},
        SetterCase{"SetConnectedFalse", [](State& s) { s.SetConnected(false); },
                   [](Snapshot& w) { w.Connected = false; }},
        SetterCase{"SetPairedTrue", [](State& s) { s.SetPaired(true); }, [](Snapshot&) {}},
        SetterCase{"SetPairedFalse", [](State& s) { s.SetPaired(false); },
                   [](Snapshot& w) {
                     // Losing the pairing removes the id and the connection as well. Running and
                     // CurrentJob are not touched, unlike in StartPairing.
                     w.Paired = false;
                     w.ClientID.clear();
                     w.Connected = false;
                     w.ActiveDownload.reset();
                   }},
        SetterCase{"StartPairing", [](State& s) { s.StartPairing(" NEW ", " https://p ", kExpiry + 60s); },
                   [](Snapshot& w) {
                     // A new pairing wipes what belonged to the old identity. The last poll, last
                     // download, last error and log are absent from the list and therefore must
                     // survive.
                     w.PairingActive = true;
                     w.PairingStatus = "pairing_waiting";
                     w.PairingCode = "NEW";
                     w.PairingURL = "https://p";
                     // Snapshots carry times as text, so the expected value goes through
                     // formatTime as well.
                     w.PairingExpiry = formatTime(kExpiry + 60s);
                     w.Paired = w.Running = w.Connected = false;
                     w.ClientID.clear();
                     w.CurrentJob.clear();
                     w.ActiveDownload.reset();
                   }},
        SetterCase{"PairingPendingKeepsStatusUnchanged",
                   [](State& s) { s.PairingPending(" pairing_rejected_new_code"); },
                   [](Snapshot& w) { w.PairingStatus = " pairing_rejected_new_code"; }},
        SetterCase{"PairingPendingBlankWaits", [](State& s) { s.PairingPending("  "); },
                   [](Snapshot& w) { w.PairingStatus = "pairing_waiting"; }},
        SetterCase{"PairingApproved", [](State& s) { s.PairingApproved(" id-9 "); },
                   [](Snapshot& w) {
                     // Approval drops the code and its expiry but keeps PairingURL. The id is
                     // trimmed here, while SetIdentity stores it as given.
                     w.Paired = true;
                     w.ClientID = "id-9";
                     w.PairingStatus = "pairing_approved";
                     w.PairingActive = false;
                     w.PairingCode.clear();
                     w.PairingExpiry.clear();
                     w.LastErrorOutdated = true;  // the error stays, as history
                   }},
        SetterCase{"PairingFailedWithError", [](State& s) { s.PairingFailed(qm::Error("no way")); },
                   [](Snapshot& w) {
                     // Only the listed fields change: the client id, code, address and expiry
                     // remain, although the client now counts as unpaired.
                     w.PairingStatus = "pairing_failed";
                     w.LastError = "no way";
                     w.Paired = false;
                     w.PairingActive = false;
                   }},
        SetterCase{"PairingFailedWithoutError", [](State& s) { s.PairingFailed(std::nullopt); },
                   [](Snapshot& w) {
                     // With no error passed, the earlier "poll failed" stays as the last error and
                     // is not marked outdated.
                     w.PairingStatus = "pairing_failed";
                     w.Paired = false;
                     w.PairingActive = false;
                   }},
        SetterCase{"PollSuccessKeepsLastError", [](State& s) { s.Poll(false, kPollTime + 5s, std::nullopt); },
                   [](Snapshot& w) {
                     // A poll that reports neither an error nor a connection proves nothing, so
                     // the old error remains current.
                     w.Connected = false;
                     w.LastPoll = formatTime(kPollTime + 5s);
                   }},
        SetterCase{"PollConnectedOutdatesLastError",
                   [](State& s) { s.Poll(true, kPollTime + 5s, std::nullopt); },
                   [](Snapshot& w) {
                     w.LastPoll = formatTime(kPollTime + 5s);
                     // The error in the full state came from a poll, and a connected poll without
                     // an error is what answers that kind.
                     w.LastErrorOutdated = true;
                   }},
        SetterCase{"PollWithError", [](State& s) { s.Poll(true, kPollTime, qm::Error("again")); },
                   [](Snapshot& w) { w.LastError = "again"; }},
        SetterCase{"JobLeased", [](State& s) { s.JobLeased("abc", "download"); },
                   [](Snapshot& w) { w.CurrentJob = "abc (download)"; }},
        SetterCase{"JobLeasedEmpty", [](State& s) { s.JobLeased("", ""); },
                   [](Snapshot& w) { w.CurrentJob = "()"; }},
        SetterCase{"JobCleared", [](State& s) { s.JobCleared(); },
                   [](Snapshot& w) {
                     // Clearing the job takes its active download along, but LastDownload and
                     // LastDownloadStatus stay as history.
                     w.CurrentJob.clear();
                     w.ActiveDownload.reset();
                   }},
        SetterCase{"DownloadStartedNewTarget", [](State& s) { s.DownloadStarted(" /dl/b.bin "); },
                   [](Snapshot& w) {
                     // The target is trimmed before it is stored. Starting replaces the active
                     // download of "/dl/a.bin" outright, so none of its 10 of 100 bytes carries
                     // over.
                     w.LastDownload = "/dl/b.bin";
                     w.LastDownloadStatus = "download_running";
                     w.ActiveDownload = DownloadSnapshot{.Target = "/dl/b.bin"};
                   }},
        SetterCase{"DownloadStartedBlank", [](State& s) { s.DownloadStarted("  "); }, [](Snapshot&) {}},
        SetterCase{"DownloadProgressSameTarget",
                   [](State& s) { s.DownloadProgress(" /dl/a.bin ", 50, 100, 7.5, 1500ms); },
                   [](Snapshot& w) {
                     // The padded target still matches the running one after trimming, and 1500 ms
                     // becomes 2 s, so halves round up.
                     w.ActiveDownload = DownloadSnapshot{"/dl/a.bin", 50, 100, 7.5, 2};
                   }},
        SetterCase{"DownloadProgressNewTargetReplaces",
                   [](State& s) { s.DownloadProgress("/dl/c.bin", 1, 0, 0.5, 0s); },
                   [](Snapshot& w) {
                     // Progress for an unknown target takes over the active slot, yet LastDownload
                     // keeps "/dl/a.bin", because only starting or finishing a download changes
                     // it.
                     w.ActiveDownload = DownloadSnapshot{"/dl/c.bin", 1, 0, 0.5, 0};
                   }},
        SetterCase{"DownloadProgressNegativeTimeLeft",
                   [](State& s) { s.DownloadProgress("/dl/a.bin", 60, 100, 1, -4s); },
                   [](Snapshot& w) {
                     // A remaining time below zero is stored as 0, so -4 s never reaches a reader.
                     w.ActiveDownload = DownloadSnapshot{"/dl/a.bin", 60, 100, 1, 0};
                   }},
        SetterCase{"DownloadProgressRoundsDown",
                   [](State& s) { s.DownloadProgress("/dl/a.bin", 60, 100, 1, 2499ms); },
                   [](Snapshot& w) {
                     // 2499 ms is just under the half and becomes 2; together with the 1500 ms
                     // case this fixes rounding to the nearest second.
                     w.ActiveDownload = DownloadSnapshot{"/dl/a.bin", 60, 100, 1, 2};
                   }},
        SetterCase{"DownloadProgressBlankTarget", [](State& s) { s.DownloadProgress(" ", 99, 100, 1, 1s); },
                   [](Snapshot&) {}},
        SetterCase{"DownloadFinishedEmptyStatus", [](State& s) { s.DownloadFinished("/dl/a.bin", " "); },
                   [](Snapshot& w) {
                     // A blank status stands for completion and therefore also counts as the
                     // success that outdates the last error.
                     w.LastDownloadStatus = "download_completed";
                     w.ActiveDownload.reset();
                     w.LastErrorOutdated = true;
                   }},
        SetterCase{"DownloadFinishedEmptyTargetKeepsName",
                   [](State& s) { s.DownloadFinished("", " download_paused "); },
                   [](Snapshot& w) {
                     // A blank target leaves LastDownload as it was. The status is trimmed, and a
                     // pause ends the active download without outdating the error.
                     w.LastDownloadStatus = "download_paused";
                     w.ActiveDownload.reset();
                   }},
        SetterCase{"DownloadFinishedOtherTarget",
                   [](State& s) { s.DownloadFinished("/dl/z", "download_canceled"); },
                   [](Snapshot& w) {
                     // The active slot is emptied even though "/dl/a.bin" was running and another
                     // target is reported as finished.
                     w.LastDownload = "/dl/z";
                     w.LastDownloadStatus = "download_canceled";
                     w.ActiveDownload.reset();
                   }},
        SetterCase{"ErrorSets", [](State& s) { s.Error(qm::Error("disk full")); },
                   [](Snapshot& w) { w.LastError = "disk full"; }},
        SetterCase{"ErrorNoneChangesNothing", [](State& s) { s.Error(std::nullopt); }, [](Snapshot&) {}},
        SetterCase{"AppendLogTrims", [](State& s) { s.AppendLog("  two \t"); },
                   [](Snapshot& w) { w.Logs.push_back("two"); }},
        SetterCase{"AppendLogBlankDropped", [](State& s) { s.AppendLog(" \t "); }, [](Snapshot&) {}}),
    [](const ::testing::TestParamInfo<SetterCase>& info) { return std::string(info.param.name); });

TEST(NewStateTest, InitialValues) {
  struct Case {
    std::string id;
    int max;
    bool paired;
    std::size_t keeps;
  };
  // Limits of 0 and -3 fall back to 100 lines, while 1 and 200 are used as given. An id of blanks
  // alone does not count as paired.
  for (const Case& c : {Case{"", 0, false, 100}, Case{"  ", -3, false, 100}, Case{" id ", 1, true, 1},
                        Case{"id", 200, true, 200}}) {
    auto st = NewState(" https://a/ ", c.id, "  My Box  ", c.max);
    Snapshot s = st->Snapshot();
    EXPECT_EQ(s.ServerURL, " https://a/ ");
    // The id is stored exactly as passed, blanks included; trimming matters only for deciding
    // whether the client is paired.
    EXPECT_EQ(s.ClientID, c.id);
    EXPECT_EQ(s.ClientName, "My Box");
    EXPECT_EQ(s.Paired, c.paired) << "id=" << c.id;
    EXPECT_FALSE(s.Running || s.Connected || s.PairingActive || s.ActiveDownload);
    EXPECT_TRUE(s.LastPoll.empty() && s.PairingExpiry.empty() && s.LastError.empty());

    // The bound is inclusive, so one line more than the ring keeps is appended: with a limit of 1,
    // "l0" and "l1" go in and only "l1" remains.
    for (std::size_t i = 0; i <= c.keeps; ++i) st->AppendLog("l" + std::to_string(i));
    s = st->Snapshot();
    ASSERT_EQ(s.Logs.size(), c.keeps) << "max=" << c.max;
    EXPECT_EQ(s.Logs.front(), "l1");  // the first line went when the ring overflowed
    EXPECT_EQ(s.Logs.back(), "l" + std::to_string(c.keeps));
  }
}

// The last error is never cleared; whether something that answers it succeeded since is kept beside it, and
// a new error is the client's condition again. A connected poll answers only an error of reaching the server:
// the loop polls right after a job ends, and a job's failure must stay until a download completes or a
// pairing is approved.
TEST(LastErrorTest, OnlyASuccessThatAnswersTheErrorOutdatesIt) {
  // One state runs through all the steps, so each expectation depends on those before it and the
  // rows cannot be reordered freely.
  auto st = NewState("", "id", "", 1);
  const qm::Error refused("connection refused");
  // What the loop reports for a failed lease: a poll and then an error, both of the same failure.
  auto leaseFails = [&](State& s) {
    s.Poll(false, kPollTime, refused);
    // Repeating the poll's own error must not turn it into a job error: the next connected poll
    // still has to outdate it, as the step after "a lease fails" checks.
    s.Error(refused);
  };
  // What the loop reports after a job: the lease of the next one, and no job yet.
  auto nextPoll = [](State& s) {
    s.Poll(true, kPollTime, std::nullopt);
    s.JobCleared();
  };
  struct Step {
    const char* name;
    std::function<void(State&)> act;
    std::string error;
    bool outdated;
  } steps[] = {
      {"poll refused", [&](State& s) { s.Poll(false, kPollTime, refused); }, "connection refused", false},
      {"poll without error, not connected", [](State& s) { s.Poll(false, kPollTime, std::nullopt); },
       "connection refused", false},
      {"a paused download is no success", [](State& s) { s.DownloadFinished("/dl/a", "download_paused"); },
       "connection refused", false},
      {"pairing approved", [](State& s) { s.PairingApproved("id"); }, "connection refused", true},
      {"a job fails", [](State& s) { s.Error(qm::Error("http_status_404")); }, "http_status_404", false},
      {"the loop polls for the next job", nextPoll, "http_status_404", false},
      {"and again", nextPoll, "http_status_404", false},
      {"a download completes", [](State& s) { s.DownloadFinished("/dl/b", "download_completed"); },
       "http_status_404", true},
      {"the same text again", [](State& s) { s.Error(qm::Error("http_status_404")); }, "http_status_404",
       false},
      {"a pairing is approved", [](State& s) { s.PairingApproved("id"); }, "http_status_404", true},
      {"a lease fails", leaseFails, "connection refused", false},
      {"the next lease succeeds", nextPoll, "connection refused", true},
      {"a lease fails again", leaseFails, "connection refused", false},
      {"a job before its download fails",
       [](State& s) {
         // This connected poll answers the earlier refusal. The journal error that follows comes
         // from the job, so the next poll must leave it current.
         s.Poll(true, kPollTime, std::nullopt);
         s.JobLeased("j1", "download");
         s.Error(qm::Error("download_journal_start_failed"));
       },
       "download_journal_start_failed", false},
      {"the loop polls for the next job", nextPoll, "download_journal_start_failed", false},
      {"a refusal of the credentials while refreshing",
       [&](State& s) { s.Poll(false, kPollTime, qm::Error("invalid client credentials")); },
       "invalid client credentials", false},
      {"the next lease succeeds", nextPoll, "invalid client credentials", true},
      {"pairing fails", [](State& s) { s.PairingFailed(qm::Error("pairing refused")); }, "pairing refused",
       false},
      {"a poll does not answer a pairing's failure", nextPoll, "pairing refused", false},
  };
  for (const Step& step : steps) {
    step.act(*st);
    const Snapshot s = st->Snapshot();
    EXPECT_EQ(s.LastError, step.error) << step.name;
    EXPECT_EQ(s.LastErrorOutdated, step.outdated) << step.name;
  }
}

// Changes the log and the active download after the copy was taken; a snapshot sharing either with
// the state would show the later values.
TEST(SnapshotTest, IsADeepCopy) {
  auto st = fullState();
  Snapshot before = st->Snapshot();
  st->AppendLog("later");
  st->DownloadProgress("/dl/a.bin", 99, 100, 1, 1s);
  EXPECT_EQ(before.Logs, std::vector<std::string>{"line one"});
  // The state has moved on to 99, but the earlier snapshot must still hold the 10 from
  // fullState().
  EXPECT_EQ(before.ActiveDownload->Downloaded, 10);
}

TEST(SnapshotTest, TimesAreLocalRfc3339) {
  auto st = NewState("", "", "", 1);
  // The extra 700 ms must vanish rather than round up, so the text parses back to exactly
  // kPollTime.
  st->Poll(true, kPollTime + 700ms, std::nullopt);
  std::string text = st->Snapshot().LastPoll;
  EXPECT_EQ(text, formatRFC3339Local(kPollTime));  // whole seconds
  auto back = parseRFC3339(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, kPollTime);
}

}  // namespace
}  // namespace qm::observe
