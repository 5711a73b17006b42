// The download journal on a real folder: file names and layout, the attempt rules, the fingerprint allowance,
// the completion and report states, verification, forgetting and pruning.
#include "worker/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "api/records.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace qm::worker {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Both ids go into the receipt's file name and its JSON, so changing either string also breaks the
// literal JSON expected by the layout test.
const std::string Client = "client-1";
const std::string Job = "job-1";
// Fingerprints have the 64-character length of a hex SHA-256. FP and FP2 differ at each position,
// so a receipt holding one cannot be mistaken for the other.
const std::string FP = std::string(64, 'a');
const std::string FP2 = std::string(64, 'b');

// Gives each test its own temporary folder, a journal inside it and a target path beside it. The
// target file is not created here; tests that verify content write it themselves, and the others
// show which calls work on recorded values alone.
class JournalTest : public ::testing::Test {
 protected:
  // Must stay the first member: j and target are initialised from tmp.path(), and members are
  // initialised in declaration order.
  qm::testing::TempDir tmp;
  DownloadJournal j{tmp.path() + "/state/download-journal"};
  std::string target = tmp.path() + "/downloads/movie.mkv";

  // Load answers in two layers: an error for a bad record, and an empty optional for no receipt.
  // This helper accepts neither. It uses EXPECT because ASSERT cannot return from a non-void
  // function, and hands back an empty receipt so that a failed load does not dereference nothing.
  DownloadReceipt load(const std::string& job = Job) {
    auto r = j.Load(Client, job);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : DownloadReceipt{};
  }
  // Dereferences without a check, so it may only be called with a non-empty job id.
  std::string receiptPath(const std::string& job = Job) { return *j.filename(Client, job); }
  // An unreadable receipt becomes an empty string, which makes a later text comparison fail
  // instead of ending the test run.
  std::string raw(const std::string& job = Job) { return readFile(receiptPath(job)).value_or(""); }

  // A receipt whose last attempt ended with result and report state (the attempt is closed).
  void lastAttempt(const std::string& result, const std::string& state) {
    // With an empty state the report below is skipped and a1 stays open, which the "open attempt"
    // row relies on. A failing ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
    if (!state.empty()) {
      ASSERT_TRUE(j.SetReportState(Client, Job, "a1", result, "x: y", state));
    }
  }

  std::vector<std::string> folderNames() {
    std::vector<std::string> out;
    // The iterator throws if the folder does not exist, so call this only after something was
    // written. Names starting with a dot are listed too, which is how a leftover temporary file
    // would show up.
    for (const auto& e : fsys::directory_iterator(j.Dir)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(JournalTest, ReceiptFileNameLayoutAndModes) {
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  // The NUL has to be built as a one-character string, since appending the literal "\0" would add
  // nothing. As a separator it keeps pairs such as "ab" + "c" and "a" + "bc" from hashing to the
  // same name.
  std::string key = Client + std::string(1, '\0') + Job;
  EXPECT_EQ(receiptPath(), j.Dir + "/" + sha256Hex(key) + ".json");
  EXPECT_EQ(folderNames(), std::vector<std::string>{sha256Hex(key) + ".json"})
      << "no temporary file may remain";

  struct stat st {};
  ASSERT_EQ(::stat(receiptPath().c_str(), &st), 0);
  // The mask drops the file type bits. Receipts are readable and writable by the owner alone, and
  // the folder below is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(j.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  DownloadReceipt r = load();
  // One formatted time serves for both updated_at and started_at, so the first BeginAttempt must
  // stamp them with the same instant. Fields without a value yet, such as bytes, sha256 and
  // finished_at, must be left out of the JSON rather than written empty.
  std::string at = formatRFC3339Nano(r.updatedAt);
  EXPECT_EQ(raw(), R"({"version":1,"client_id":"client-1","job_id":"job-1","instruction_sha256":")" + FP +
                       R"(","target_path":")" + target + R"(","phase":"downloading","updated_at":")" + at +
                       R"(","attempts":[{"attempt_id":"a1","started_at":")" + at + R"("}]})");

  // A failed report followed by a completed transfer fills the optional fields in one receipt. The
  // transfer must leave the closed attempt as it is, and only "http_404" of the error text is
  // stored.
  ASSERT_TRUE(j.SetReportState(Client, Job, "a1", "FAILED", "http_404: gone", "acknowledged"));
  ASSERT_TRUE(j.MarkTransferred(Client, Job, FP, 42, target, std::string(64, 'c')));
  r = load();
  std::string fin = formatRFC3339Nano(r.attempts[0].finishedAt);
  // The comparison is byte for byte, so key order and the lack of spaces are part of the format.
  // started_at still carries the time of the first write, while updated_at is read again because
  // the later calls moved it.
  EXPECT_EQ(raw(), R"({"version":1,"client_id":"client-1","job_id":"job-1","instruction_sha256":")" + FP +
                       R"(","target_path":")" + target + R"(","phase":"transferred","bytes":42,"sha256":")" +
                       std::string(64, 'c') + R"(","updated_at":")" + formatRFC3339Nano(r.updatedAt) +
                       R"(","attempts":[{"attempt_id":"a1","started_at":")" + at + R"(","finished_at":")" +
                       fin +
                       R"(","result":"FAILED","error_code":"http_404","report_state":"acknowledged"}]})");
}

TEST_F(JournalTest, MissingIdentity) {
  // A default-constructed journal has no folder, which counts as a missing identity just like an
  // empty client or job id.
  EXPECT_TRUE(is(DownloadJournal{}.filename(Client, Job).error(), ErrJournalMissingIdentity));
  EXPECT_TRUE(is(j.filename("", Job).error(), ErrJournalMissingIdentity));
  EXPECT_TRUE(is(j.filename(Client, "").error(), ErrJournalMissingIdentity));
  EXPECT_TRUE(is(j.BeginAttempt(Client, "", FP, target, "a1").error(), ErrJournalMissingIdentity));
  // A complete identity without a file is a success holding an empty optional, so callers have to
  // test both layers before using the receipt.
  auto none = j.Load(Client, Job);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// An attempt id already in the list makes BeginAttempt a no-op wherever it stands: the closed a1
// is not reopened, and naming it does not interrupt the open a2.
TEST_F(JournalTest, SameAttemptAgainChangesNothingEvenWithOpenAttempts) {
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a2"));  // a1 closed, a2 open
  std::string before = raw();
  struct stat st1 {};
  ::stat(receiptPath().c_str(), &st1);
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a2"));
  struct stat st2 {};
  ::stat(receiptPath().c_str(), &st2);
  EXPECT_EQ(raw(), before);
  // Equal text alone would not reveal a rewrite with the same content. An atomic replace renames a
  // new file into place and so changes the inode, which is why the two are compared.
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "the file was replaced";
}

TEST_F(JournalTest, OpenAttemptIsInterruptedByTheNext) {
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a2"));
  DownloadReceipt r = load();
  ASSERT_EQ(r.attempts.size(), 2u);
  EXPECT_EQ(r.attempts[0].result, "INTERRUPTED");
  EXPECT_EQ(r.attempts[0].errorCode, "client_interrupted");
  // One instant closes a1, starts a2 and becomes updatedAt, so the history has neither a gap nor
  // an overlap between the two attempts.
  EXPECT_EQ(r.attempts[0].finishedAt, r.attempts[1].startedAt);
  EXPECT_EQ(r.updatedAt, r.attempts[1].startedAt);
  EXPECT_TRUE(r.attempts[1].open());
  EXPECT_EQ(r.phase, "downloading");
}

// 33 begins against a limit of 32 drop one entry from the front: a1 goes, and a2 to a33 remain.
TEST_F(JournalTest, KeepsTheNewest32Attempts) {
  for (int i = 1; i <= 33; ++i) ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a" + std::to_string(i)));
  DownloadReceipt r = load();
  ASSERT_EQ(r.attempts.size(), 32u);
  EXPECT_EQ(r.attempts.front().attemptID, "a2");
  EXPECT_EQ(r.attempts.back().attemptID, "a33");
  // The dropped id is unknown now: beginning it again is a new attempt at the end.
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  // The new a1 pushes out a2, so the list is now a3 to a33 followed by a1, again 32 entries.
  r = load();
  EXPECT_EQ(r.attempts.size(), 32u);
  EXPECT_EQ(r.attempts.back().attemptID, "a1");
}

TEST_F(JournalTest, AttemptRulesRefuse) {
  EXPECT_TRUE(is(j.BeginAttempt(Client, Job, FP, target, "").error(), ErrAttemptMissingID));
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  // An acknowledged FAILED together with the flag true would let a changed fingerprint through, so
  // the different target is the only ground left for the two refusals below.
  ASSERT_TRUE(j.SetReportState(Client, Job, "a1", "FAILED", "", "acknowledged"));
  // Another target is refused even where a changed source would be allowed.
  EXPECT_TRUE(
      is(j.BeginAttempt(Client, Job, FP2, target + ".other", "a2", true).error(), ErrJournalSourceChanged));
  // The fingerprint is unchanged here, which shows that the target is compared on its own account.
  EXPECT_TRUE(
      is(j.BeginAttempt(Client, Job, FP, target + ".other", "a2", true).error(), ErrJournalSourceChanged));
}

// A receipt may move to another fingerprint only if the caller allows it, the last attempt ended
// in a failure whose report was acknowledged, and the transfer is not complete. Apart from the
// open attempt, each refused row departs from the first row in a single field.
TEST_F(JournalTest, ChangedFingerprintAllowance) {
  struct Case {
    const char* name;
    // Passed on as the last argument of BeginAttempt; it permits a changed fingerprint but does
    // not override the other conditions.
    bool allowed;
    std::string result;  // of the last attempt; empty with state "" leaves it open
    std::string state;
    bool transferred;
    bool accepted;
  };
  const Case cases[] = {
      {"failed acknowledged", true, "FAILED", "acknowledged", false, true},
      {"not found acknowledged", true, "NOT_FOUND_YET", "acknowledged", false, true},
      {"retryable acknowledged", true, "RETRYABLE_ERROR", "acknowledged", false, true},
      {"not allowed", false, "FAILED", "acknowledged", false, false},
      {"pending", true, "FAILED", "pending", false, false},
      {"lease lost", true, "FAILED", "lease_lost", false, false},
      {"success", true, "SUCCESS", "acknowledged", false, false},
      {"canceled", true, "CANCELED", "acknowledged", false, false},
      {"open attempt", true, "", "", false, false},
      {"already transferred", true, "FAILED", "acknowledged", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty journal, because an a1 left by the row before would be a known id
    // and its old state would carry over. BeginAttempt has to create the folder again.
    fsys::remove_all(j.Dir);
    lastAttempt(c.result, c.state);
    if (c.transferred) {
      // Marked after the report, so the last attempt is still an acknowledged FAILED and only the
      // phase can cause the refusal.
      ASSERT_TRUE(j.MarkTransferred(Client, Job, FP, 5, target, std::string(64, 'c')));
    }
    auto st = j.BeginAttempt(Client, Job, FP2, target, "a2", c.allowed);
    if (c.accepted) {
      ASSERT_TRUE(st) << st.error().text();
      DownloadReceipt r = load();
      EXPECT_EQ(r.instructionSHA256, FP2);
      EXPECT_EQ(r.attempts.back().attemptID, "a2");
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(is(st.error(), ErrJournalSourceChanged)) << st.error().text();
      // A refusal must leave the stored receipt on its old fingerprint.
      EXPECT_EQ(load().instructionSHA256, FP);
    }
  }
}

TEST_F(JournalTest, MarkTransferredChecks) {
  // Without a receipt there is nothing to complete: MarkTransferred does not create one, so
  // BeginAttempt has to come first.
  EXPECT_TRUE(is(j.MarkTransferred(Client, Job, FP, 5, target, std::string(64, 'c')).error(),
                 ErrJournalMissingOrChanged));
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  // The identity is checked before the completion values.
  EXPECT_TRUE(is(j.MarkTransferred(Client, Job, FP2, 0, target, "").error(), ErrJournalMissingOrChanged));
  EXPECT_TRUE(is(j.MarkTransferred(Client, Job, FP, 5, target + "x", std::string(64, 'c')).error(),
                 ErrJournalMissingOrChanged));
  // The identity matches from here on, so the values themselves are judged: zero bytes is refused,
  // and so is a digest of 63 characters instead of 64.
  EXPECT_TRUE(is(j.MarkTransferred(Client, Job, FP, 0, target, std::string(64, 'c')).error(),
                 ErrJournalInvalidCompletion));
  EXPECT_TRUE(is(j.MarkTransferred(Client, Job, FP, 5, target, std::string(63, 'c')).error(),
                 ErrJournalInvalidCompletion));
  // Succeeds although no target file exists. The size and digest are recorded as given, and
  // comparing them with the disk is left to VerifyCompleted.
  ASSERT_TRUE(j.MarkTransferred(Client, Job, FP, 5, target, std::string(64, 'c')));
  DownloadReceipt r = load();
  EXPECT_EQ(r.phase, "transferred");
  EXPECT_EQ(r.bytes, 5);
}

TEST_F(JournalTest, SetReportState) {
  // The state name is checked before the receipt is looked up: "done" fails even with no receipt,
  // while the valid "pending" below succeeds and creates no file.
  EXPECT_TRUE(is(j.SetReportState(Client, Job, "a1", "FAILED", "", "done").error(), ErrInvalidReportState));
  EXPECT_TRUE(j.SetReportState(Client, Job, "a1", "FAILED", "", "pending")) << "no receipt is not an error";
  EXPECT_FALSE(fileExists(receiptPath()));
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  std::string before = raw();
  // An unknown attempt id is accepted and ignored, leaving the file byte for byte the same.
  EXPECT_TRUE(j.SetReportState(Client, Job, "zz", "FAILED", "", "pending"));
  EXPECT_EQ(raw(), before);
  ASSERT_TRUE(
      j.SetReportState(Client, Job, "a1", "RETRYABLE_ERROR", " irc_gline: banned for spam\n", "pending"));
  // A second report for the same attempt replaces the first, which is how "pending" becomes
  // "acknowledged". Both error texts reduce to "irc_gline", the first after its leading space is
  // trimmed.
  ASSERT_TRUE(j.SetReportState(Client, Job, "a1", "RETRYABLE_ERROR", "irc_gline: banned", "acknowledged"));
  DownloadReceipt r = load();
  EXPECT_EQ(r.attempts[0].result, "RETRYABLE_ERROR");
  EXPECT_EQ(r.attempts[0].errorCode, "irc_gline");
  EXPECT_EQ(r.attempts[0].reportState, "acknowledged");
  EXPECT_EQ(r.attempts[0].finishedAt, r.updatedAt);
}

TEST_F(JournalTest, LoadRefusesBadRecords) {
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  std::string good = raw();
  // Writes text straight to the receipt's path, past the checks in Write, so that damaged records
  // can reach Load.
  auto put = [&](const std::string& text) { ASSERT_TRUE(writeFileAtomic(receiptPath(), text)); };

  // replace works in place, hence the copy of good; 11 is the length of the text "version":1 with
  // its quotes.
  put(std::string(good).replace(good.find("\"version\":1"), 11, "\"version\":2"));
  EXPECT_TRUE(is(j.Load(Client, Job).error(), ErrJournalInvalidRecord));
  // BeginAttempt must refuse a record it cannot accept rather than start a new one over it.
  EXPECT_TRUE(is(j.BeginAttempt(Client, Job, FP, target, "a2").error(), ErrJournalInvalidRecord));

  put(std::string(good).replace(good.find("downloading"), 11, "sleeping"));
  EXPECT_TRUE(is(j.Load(Client, Job).error(), ErrJournalInvalidRecord));
  put(good);  // and copied under another job's name
  // The copy is a well-formed receipt, but its content names job-1 while the file name belongs to
  // job-2. Load has to compare the ids inside with those it was asked for.
  ASSERT_TRUE(fsys::copy_file(receiptPath(), receiptPath("job-2")));
  EXPECT_TRUE(is(j.Load(Client, "job-2").error(), ErrJournalInvalidRecord));

  // Half a JSON text cannot be parsed. This error carries its own prefix and keeps the parser's
  // error as its cause, unlike the plain ErrJournalInvalidRecord above.
  put(good.substr(0, good.size() / 2));
  auto torn = j.Load(Client, Job);
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().text().starts_with("download_journal_invalid: ")) << torn.error().text();
  EXPECT_NE(torn.error().cause(), nullptr);

  // Target path and phase are left unset: Write applies the record rules too, so an incomplete
  // receipt is stopped before it reaches the disk.
  DownloadReceipt bad;
  bad.clientID = Client;
  bad.jobID = Job;
  bad.instructionSHA256 = FP;
  EXPECT_TRUE(is(j.Write(bad).error(), ErrJournalInvalidRecord));
}

TEST_F(JournalTest, TimesOfAnyYearRoundTrip) {
  // Signed 64-bit nanoseconds since 1970 reach only from September 1677 to April 2262, so these
  // years lie outside that range. The texts also cover a short fraction, none at all and the full
  // nine digits.
  for (const char* text : {"0001-01-01T00:00:00.5Z", "1677-01-01T00:00:00Z", "2300-01-01T00:00:00Z",
                           "9999-12-31T23:59:59.999999999Z"}) {
    DownloadReceipt r;
    r.clientID = Client;
    r.jobID = Job;
    r.updatedAt = *parseRFC3339(text);
    DownloadAttempt open;
    open.attemptID = "a1";
    open.startedAt = r.updatedAt;
    r.attempts.push_back(open);
    const std::string once = encodeReceipt(r);
    // The time must come out exactly as it went in: ".5" is not padded with zeros and whole
    // seconds get no fraction.
    EXPECT_NE(once.find(std::string(R"("updated_at":")") + text), std::string::npos) << once;
    auto back = decodeReceipt(once);
    ASSERT_TRUE(back) << once;
    EXPECT_EQ(back->updatedAt, r.updatedAt);
    // Encoding the decoded receipt again must give the same text, so loading and saving does not
    // alter a record.
    EXPECT_EQ(encodeReceipt(*back), once);
  }
}

// The code is the trimmed text up to the first colon or white space, cut to 80 characters. A
// character outside the permitted set, such as the slash or a non-ASCII letter, turns the whole
// code into "error", while an empty first part stays empty.
TEST_F(JournalTest, CompactErrorCode) {
  const std::pair<std::string, std::string> cases[] = {
      {"http_404: not found", "http_404"},
      {"download failed for good", "download"},
      {"  \n xdcc-timeout\r\n", "xdcc-timeout"},
      {": leading colon", ""},
      {"", ""},
      {"   ", ""},
      {"a/b: slash", "error"},
      {"échec total", "error"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"tab\tseparated", "tab"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(compactErrorCode(in), want) << quote(in);
}

TEST_F(JournalTest, HashLocalFile) {
  // 3 MiB plus 5 bytes makes 3145733, so reading in blocks of a power of two ends with a short
  // one. Because 31 is odd, the pattern below runs through all 256 byte values, zero included.
  std::string data(3 * (1 << 20) + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  std::string path = tmp.write("big.bin", data);
  auto h = hashLocalFile(Context(), path);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(h->sha256, sha256Hex(data));

  // The link leads to a regular file and is still refused, so the path itself must be examined
  // without following it.
  ASSERT_EQ(::symlink(path.c_str(), tmp.file("link.bin").c_str()), 0);
  EXPECT_TRUE(is(hashLocalFile(Context(), tmp.file("link.bin")).error(), ErrTargetNotRegularFile));
  EXPECT_TRUE(is(hashLocalFile(Context(), tmp.path()).error(), ErrTargetNotRegularFile));
  // Opening a FIFO for reading normally waits for a writer, and there is none. The refusal has to
  // come without such a wait, or the test would hang.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(is(hashLocalFile(Context(), tmp.file("fifo")).error(), ErrTargetNotRegularFile));
  // A file whose bytes differ from the size seen before reading (procfs reports size 0 for its files).
  EXPECT_TRUE(is(hashLocalFile(Context(), "/proc/self/status").error(), ErrFileModifiedDuringVerification));

  auto [ctx, cancel] = withCancel(Context());
  // Canceled before the call, so a file that hashed well a moment ago must now give ErrCanceled
  // instead of a digest.
  cancel();
  EXPECT_TRUE(is(hashLocalFile(ctx, path).error(), ErrCanceled));
  EXPECT_FALSE(hashLocalFile(Context(), tmp.file("missing")));
}

TEST_F(JournalTest, VerifyCompleted) {
  std::string content = "finished bytes";
  tmp.write("downloads/movie.mkv", content);
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  Context ctx;
  // VerifyCompleted has three outcomes: true for a proven file, false for a transfer not yet
  // complete, and an error for a mismatch. Comparing the result with false passes only if it holds
  // a value, so an error cannot slip through as "not complete".
  EXPECT_EQ(j.VerifyCompleted(ctx, FP, target, load()), false) << "still downloading";
  EXPECT_TRUE(is(j.VerifyCompleted(ctx, FP2, target, load()).error(), ErrJournalSourceChanged));
  EXPECT_TRUE(is(j.VerifyCompleted(ctx, FP, target + "x", load()).error(), ErrJournalSourceChanged));

  ASSERT_TRUE(j.MarkTransferred(Client, Job, FP, static_cast<std::int64_t>(content.size()), target,
                                sha256Hex(content)));
  EXPECT_EQ(j.VerifyCompleted(ctx, FP, target, load()), true);

  // Same length as the original, 14 bytes, so the size check passes and only the digest can reveal
  // the change.
  tmp.write("downloads/movie.mkv", "finished bytez");
  EXPECT_TRUE(is(j.VerifyCompleted(ctx, FP, target, load()).error(), ErrJournalFileChanged));
  ::unlink(target.c_str());
  auto gone = j.VerifyCompleted(ctx, FP, target, load());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("download_journal_file_invalid: ")) << gone.error().text();

  // The target is gone as well, yet the missing digest is what gets reported: the recorded values
  // are checked before the file is touched.
  DownloadReceipt noDigest = load();
  noDigest.sha256.clear();
  EXPECT_TRUE(is(j.VerifyCompleted(ctx, FP, target, noDigest).error(), ErrJournalInvalidCompletion));
}

TEST_F(JournalTest, PostProcessedDestination) {
  std::string content = "archive";
  tmp.write("downloads/movie.mkv", content);
  std::string digest = sha256Hex(content);
  std::string dest = tmp.path() + "/downloads/movie.mkv.extracted";
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  // The destination does not exist either, so this result shows that the receipt is checked before
  // the destination. The wrong digest further down shows the same order.
  EXPECT_TRUE(is(j.MarkPostProcessed(Client, Job, target, digest, dest).error(), ErrArchiveReceiptMismatch))
      << "not transferred yet";
  ASSERT_TRUE(j.MarkTransferred(Client, Job, FP, 7, target, digest));
  EXPECT_TRUE(
      is(j.MarkPostProcessed(Client, Job, target, digest, dest).error(), ErrArchiveDestinationMissing));
  EXPECT_TRUE(
      is(j.MarkPostProcessed(Client, Job, target, sha256Hex("x"), dest).error(), ErrArchiveReceiptMismatch));
  // An empty folder is enough; MarkPostProcessed records its kind without asking for content.
  fsys::create_directories(dest);
  ASSERT_TRUE(j.MarkPostProcessed(Client, Job, target, digest, dest));
  DownloadReceipt r = load();
  EXPECT_EQ(r.phase, "postprocessed");
  EXPECT_EQ(r.archiveDestinationKind, "directory");
  EXPECT_EQ(r.archiveDestination, dest);

  Context ctx;
  ::unlink(target.c_str());  // the archive step removed the source: the destination proves the job
  EXPECT_EQ(j.VerifyCompleted(ctx, FP, target, r), true);
  // Same length as "archive", 7 bytes. The source may be absent after post-processing, but if it
  // is present it still has to match its digest.
  tmp.write("downloads/movie.mkv", "changed");
  EXPECT_TRUE(is(j.VerifyCompleted(ctx, FP, target, r).error(), ErrJournalFileChanged));

  fsys::remove(dest);
  // The link points to an existing folder but does not count as the recorded one. The changed
  // source is still in place, so the error also shows that the destination is checked before the
  // source.
  ASSERT_EQ(::symlink(tmp.path().c_str(), dest.c_str()), 0);
  EXPECT_TRUE(is(j.VerifyCompleted(ctx, FP, target, r).error(), ErrPostProcessedDestinationMissing));
  EXPECT_TRUE(
      is(j.MarkPostProcessed(Client, Job, target, digest, dest).error(), ErrArchiveDestinationMissing));
  fsys::remove(dest);
  tmp.write("downloads/movie.mkv.extracted", "single file");
  EXPECT_TRUE(is(j.VerifyCompleted(ctx, FP, target, r).error(), ErrPostProcessedDestinationMissing))
      << "a file where a folder was recorded";
  // Marking again is allowed and updates the kind from directory to file. It succeeds while the
  // source holds "changed", because the digest is compared with the receipt and not with the file.
  ASSERT_TRUE(j.MarkPostProcessed(Client, Job, target, digest, dest));
  EXPECT_EQ(load().archiveDestinationKind, "file");

  // A new transfer of the same job returns it to "transferred"; the archive fields stay.
  ASSERT_TRUE(j.MarkTransferred(Client, Job, FP, 7, target, digest));
  EXPECT_EQ(load().phase, "transferred");
  EXPECT_EQ(load().archiveDestination, dest);
}

TEST_F(JournalTest, ForgetAcknowledgedSuccess) {
  // An error is reported as a test failure and then read as false, so the checks below only deal
  // with forgotten or kept.
  auto forget = [&](bool settled) {
    auto r = j.ForgetAcknowledgedSuccess(Client, Job, settled);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(false);
  };
  EXPECT_FALSE(forget(true)) << "no receipt";
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  ASSERT_TRUE(j.SetReportState(Client, Job, "a1", "SUCCESS", "", "acknowledged"));
  EXPECT_FALSE(forget(true)) << "still downloading";
  ASSERT_TRUE(j.MarkTransferred(Client, Job, FP, 5, target, std::string(64, 'c')));
  // A further attempt with the same fingerprint is accepted on a transferred receipt and leaves
  // its phase alone; otherwise forget(true) below would find it downloading again.
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a2"));
  ASSERT_TRUE(j.SetReportState(Client, Job, "a2", "FAILED", "", "acknowledged"));
  EXPECT_FALSE(forget(false)) << "archive step not settled";
  EXPECT_TRUE(fileExists(receiptPath()));
  EXPECT_TRUE(forget(true)) << "an older acknowledged SUCCESS counts";
  EXPECT_FALSE(fileExists(receiptPath()));

  // The receipt is gone, so a1 is a new attempt here and not a known id.
  ASSERT_TRUE(j.BeginAttempt(Client, Job, FP, target, "a1"));
  ASSERT_TRUE(j.MarkTransferred(Client, Job, FP, 5, target, std::string(64, 'c')));
  // Transferred and settled, so the unacknowledged report is the only thing that keeps the
  // receipt.
  ASSERT_TRUE(j.SetReportState(Client, Job, "a1", "SUCCESS", "", "pending"));
  EXPECT_FALSE(forget(true)) << "not acknowledged";
}

TEST_F(JournalTest, PruneOldUnfinished) {
  Time t0 = now();
  // Eight days old against the cutoff of seven used below, so age alone would let these receipts
  // go and something else must explain each one that stays.
  Time old = t0 - 8 * 24h;
  // Goes through Write because BeginAttempt would stamp the current time, and these receipts have
  // to look old.
  auto put = [&](const std::string& job, const std::string& phase,
                 const std::vector<DownloadAttempt>& attempts, const std::string& tgt) {
    DownloadReceipt r;
    r.clientID = Client;
    r.jobID = job;
    r.instructionSHA256 = FP;
    r.targetPath = tgt;
    r.phase = phase;
    r.updatedAt = old;
    r.attempts = attempts;
    EXPECT_TRUE(j.Write(r));
  };
  DownloadAttempt acked{"a1", old, old, "FAILED", "x", "acknowledged"};
  DownloadAttempt pending{"a1", old, old, "FAILED", "x", "pending"};
  // An empty finish time marks the attempt as open.
  DownloadAttempt open{"a1", old, Time{}, "", "", ""};
  std::string dl = tmp.path() + "/downloads/";
  put("gone", "downloading", {acked}, dl + "gone.bin");
  put("no-attempts", "downloading", {}, dl + "none.bin");
  // A partial file or its metadata beside the target keeps an unfinished receipt, as the data may
  // still be used to resume.
  put("has-part", "downloading", {acked}, dl + "part.bin");
  tmp.write("downloads/part.bin.part", "x");
  put("has-meta", "downloading", {acked}, dl + "meta.bin");
  tmp.write("downloads/meta.bin.part.meta.json", "{}");
  put("pending", "downloading", {pending}, dl + "p.bin");
  put("open", "downloading", {open}, dl + "o.bin");
  // The transfer is complete but its last report is a FAILED, so this is not the unconfirmed
  // SUCCESS that permits removal, and the receipt stays.
  put("done", "transferred", {acked}, dl + "d.bin");
  // Killed between the SUCCESS report and its "acknowledged" record: nothing will ever confirm it.
  DownloadAttempt unconfirmed{"a1", old, old, "SUCCESS", "", "pending"};
  DownloadAttempt confirmed{"a2", old, old, "SUCCESS", "", "acknowledged"};
  put("done-pending", "transferred", {unconfirmed}, dl + "dp.bin");
  put("post-pending", "postprocessed", {unconfirmed}, dl + "pp.bin");
  // An open attempt protects a completed receipt too, even with an unconfirmed SUCCESS before it.
  put("done-open", "transferred", {unconfirmed, open}, dl + "do.bin");
  // One acknowledged SUCCESS is enough to keep the receipt here; removing such receipts is what
  // ForgetAcknowledgedSuccess does.
  put("done-confirmed", "transferred", {unconfirmed, confirmed}, dl + "dc.bin");
  put("done-pending-fresh", "transferred", {unconfirmed}, dl + "df.bin");
  // Same content as "done-pending" except for the time, which shows that completed receipts also
  // have to pass the cutoff.
  DownloadReceipt freshDone = load("done-pending-fresh");
  freshDone.updatedAt = t0;
  ASSERT_TRUE(j.Write(freshDone));
  // What kills left of writes: old temporary files go, a fresh one may still be on its way to its rename.
  struct timespec past[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (const char* name : {".receipt-0123456789abcdef", ".history-view-0123456789abcdef"}) {
    tmp.write("state/download-journal/" + std::string(name), "{");
    ::utimensat(AT_FDCWD, (j.Dir + "/" + name).c_str(), past, 0);
  }
  tmp.write("state/download-journal/.receipt-fedcba9876543210", "{");
  // A live writer's file stays however old; one whose writer ended goes at once.
  const std::string live = writerTempPrefix(".receipt-") + "0123456789abcdef";
  tmp.write("state/download-journal/" + live, "{");
  ::utimensat(AT_FDCWD, (j.Dir + "/" + live).c_str(), past, 0);
  // The child leaves through _exit so that it runs none of the parent's exit handlers. It must be
  // reaped before its id is used, since an unreaped child still counts as an existing process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string ended = ".history-view-" + std::to_string(child) + "-1-0123456789abcdef";
  // Written just now, so its age cannot explain its removal; only the ended process named in it
  // can.
  tmp.write("state/download-journal/" + ended, "{");
  put("renamed", "downloading", {acked}, dl + "r.bin");
  // The content would qualify for pruning, but the file name is no longer the hash of its ids, so
  // the file must be left alone.
  fsys::rename(receiptPath("renamed"), j.Dir + "/" + std::string(64, 'f') + ".json");
  DownloadReceipt fresh;
  put("fresh", "downloading", {acked}, dl + "f.bin");
  fresh = load("fresh");
  fresh.updatedAt = t0;
  ASSERT_TRUE(j.Write(fresh));
  // Old and otherwise prunable, but owned by another client: pruning for Client must not touch it.
  std::string otherKey = *DownloadJournal{j.Dir}.filename("client-2", "x");
  DownloadReceipt other = fresh;
  other.clientID = "client-2";
  other.jobID = "x";
  other.updatedAt = old;
  ASSERT_TRUE(j.Write(other));

  auto n = j.PruneOldUnfinished(Context(), Client, t0 - 7 * 24h);
  ASSERT_TRUE(n) << n.error().text();
  // Counts receipts only. The three temporary files removed in the same call are not included.
  EXPECT_EQ(*n, 4);
  for (const char* gone : {"gone", "no-attempts", "done-pending", "post-pending"}) {
    EXPECT_FALSE(fileExists(receiptPath(gone))) << gone;
  }
  for (const char* kept : {"has-part", "has-meta", "pending", "open", "done", "fresh", "done-open",
                           "done-confirmed", "done-pending-fresh"}) {
    EXPECT_TRUE(fileExists(receiptPath(kept))) << kept;
  }
  EXPECT_FALSE(fileExists(j.Dir + "/.receipt-0123456789abcdef"));
  EXPECT_FALSE(fileExists(j.Dir + "/.history-view-0123456789abcdef"));
  EXPECT_TRUE(fileExists(j.Dir + "/.receipt-fedcba9876543210"));
  EXPECT_TRUE(fileExists(j.Dir + "/" + live));
  EXPECT_FALSE(fileExists(j.Dir + "/" + ended));
  EXPECT_TRUE(fileExists(j.Dir + "/" + std::string(64, 'f') + ".json"));
  EXPECT_TRUE(fileExists(otherKey));

  auto [ctx, cancel] = withCancel(Context());
  cancel();
  EXPECT_TRUE(is(j.PruneOldUnfinished(ctx, Client, t0).error(), ErrCanceled));
  // A folder that does not exist is a success with nothing removed; the -1 keeps an error from
  // passing as that zero.
  EXPECT_EQ(DownloadJournal{tmp.file("none")}.PruneOldUnfinished(Context(), Client, t0).value_or(-1), 0);
}

// Equal instructions must give equal fingerprints, since BeginAttempt compares them to recognise a
// changed source. The expected size is part of the input, so setting it alone gives another value.
TEST_F(JournalTest, InstructionFingerprint) {
  api::DownloadInstruction a;
  a.mode = "single";
  a.video_url = "https://example.test/a.mkv";
  api::DownloadInstruction b = a;
  auto fa = instructionFingerprint(a);
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->size(), 64u);
  EXPECT_EQ(*fa, instructionFingerprint(b).value());
  b.expected_size = 1;
  EXPECT_NE(*fa, instructionFingerprint(b).value());
}

}  // namespace
}  // namespace qm::worker
