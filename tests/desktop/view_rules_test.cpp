/*
 * Checks the rules that turn an observed Snapshot into what the window and the tray show, with no
 * display or server. Snapshots are built by hand, or by sending events to an observe::State, and
 * the results are compared with tables of named cases. FakeTexts answers with the text key and its
 * parameters instead of a translation, so the expected strings show which message was chosen and
 * with what values. The layout tests at the end use a simple width function and plain rectangles,
 * so their numbers can be worked out on paper.
 */
#include "desktop/view_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/timefmt.h"

#include "fake_texts.h"

namespace qm::desktop {
namespace {

using observe::DownloadSnapshot;
using observe::Snapshot;

// The defaults describe a paired client that is stopped and has no error; each test switches on
// only what its case is about.
Snapshot paired(bool running = false, bool connected = false, std::string lastError = "") {
  Snapshot s;
  s.Paired = true;
  s.Running = running;
  s.Connected = connected;
  s.LastError = std::move(lastError);
  return s;
}

// Running and connected are set as during a real job, so the numbers in the download alone decide
// the text.
Snapshot downloading(DownloadSnapshot d) {
  Snapshot s = paired(true, true);
  s.ActiveDownload = std::move(d);
  return s;
}

TEST(DesktopStatusLine, EveryCase) {
  testing::FakeTexts t;
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::string want;
  };
  Snapshot waiting;
  // The spaces are deliberate: the status code must be trimmed before it is looked up.
  waiting.PairingStatus = "  pairing_waiting ";
  Snapshot notPairedWithError;
  notPairedWithError.LastError = "boom";
  // The download values are target, bytes done, total, bytes per second and seconds left. No bytes
  // yet means "connecting". Percentages are cut, not rounded: 2 of 3 gives 66% and 999 of 1000
  // gives 99%. The huge file guards the arithmetic: 2^62 times 100 overflows 64 bits, and as a
  // double 2^62 - 1 becomes 2^62, which would show 100%. From 100% on, the finalizing text
  // replaces speed and time left.
  const Case cases[] = {
      {"connecting to a download", downloading({" movie.mkv ", 0, 0, 0, 0}),
       "[status.connect_download] · movie.mkv"},
      {"connecting, speed and eta known", downloading({"f", 0, 0, 2048, 30}),
       "[status.connect_download] · f · 2.0 KB/s · ETA 30s"},
      {"unknown total never shows a percentage", downloading({"f", 500, 0, 1536.9, 12}),
       "[status.download] · f · 1.5 KB/s · ETA 12s"},
      {"blank target is left out", downloading({"  ", 50, 100, 0, 0}), "[status.download] · 50%"},
      {"percentage rounds down", downloading({"f", 2, 3, 10, 0}), "[status.download] · f · 66% · 10 B/s"},
      {"one byte short of the end is not 100%", downloading({"f", 999, 1000, 10, 0}),
       "[status.download] · f · 99% · 10 B/s"},
      {"huge file one byte short",
       downloading({"f", (std::int64_t{1} << 62) - 1, std::int64_t{1} << 62, 0, 0}),
       "[status.download] · f · 99%"},
      {"finished bytes finalize", downloading({"f", 100, 100, 99, 5}),
       "[status.download] · f · 100% · [status.download_finalizing]"},
      {"more than the total holds at 100%", downloading({"f", 150, 100, 99, 5}),
       "[status.download] · f · 100% · [status.download_finalizing]"},
      {"speed below one byte is cut to 0 B", downloading({"f", 10, 100, 0.5, 0}),
       "[status.download] · f · 10% · 0 B/s"},
      {"no speed, no eta", downloading({"f", 10, 100, 0, -3}), "[status.download] · f · 10%"},
      {"negative speed shows nothing", downloading({"f", 10, 100, -1, 0}), "[status.download] · f · 10%"},
      {"error wins over connected", paired(true, true, "  dial tcp: connection refused "),
       "[status.error Message=<user dial tcp: connection refused>]"},
      {"blank error is no error", paired(true, true, "   "), "[status.connected]"},
      {"connected before connecting", paired(true, true), "[status.connected]"},
      {"running, not connected", paired(true, false), "[status.connecting]"},
      {"stopped", paired(false, false), "[status.ready]"},
      {"pairing status code", waiting, "<status pairing_waiting>"},
      {"not paired, nothing known", Snapshot{}, "[status.not_paired]"},
      {"not paired, an error is not shown", notPairedWithError, "[status.not_paired]"},
  };
  // EXPECT lets the remaining cases run after a failure, and the case name tells which one it was.
  for (const Case& c : cases) EXPECT_EQ(buildStatusLine(t, c.snapshot), c.want) << c.name;
}

// The observed state as the service and the job loop write it: the server down at the first start, then
// up. Once the pairing or a download has succeeded, the old error is history and the idle line is the normal
// one. A job's failure shows until a download completes or a pairing is approved, whatever polls come
// between; a failure to reach the server goes with the next poll that reaches it.
TEST(DesktopStatusLine, AnErrorShowsOnlyUntilSomethingSucceeds) {
  testing::FakeTexts t;
  // One state lives through all stages below, and each stage builds on what the earlier ones left
  // in it. They cannot be reordered or run alone.
  auto state = observe::NewState("http://127.0.0.1:9", "", "box", 10);
  const Time now = fromUnix(1'800'000'000);
  const qm::Error down("dial tcp 127.0.0.1:9: connect: connection refused");
  struct Stage {
    const char* name;
    std::function<void(observe::State&)> act;
    std::string want;
  } stages[] = {
      {"first start, server down",
       [&](observe::State& s) {
         // The error is recorded twice, as the pairing's result and as the general last error. An
         // unpaired client shows the pairing status, not the error.
         s.PairingRequested();
         s.PairingFailed(down);
         s.Error(down);
       },
       "<status pairing_failed>"},
      {"server up, paired",
       [&](observe::State& s) {
         // Approval makes the earlier error outdated. The client now runs but no poll has
         // succeeded yet, so the line says connecting.
         s.PairingRequested();
         s.StartPairing("ABCD", "http://127.0.0.1:9/clients/new", now + std::chrono::minutes(10));
         s.PairingApproved("client-1");
         s.SetRunning(true);
       },
       "[status.connecting]"},
      {"polled, a download",
       [&](observe::State& s) {
         // The successful poll makes the client connected; the line is read only after the job has
         // been cleared, so the idle text is expected and not the download's.
         s.Poll(true, now, std::nullopt);
         s.JobLeased("job-1", "download");
         s.DownloadStarted("/dl/film.mkv");
         s.DownloadProgress("/dl/film.mkv", 10, 10, 100, std::chrono::seconds(0));
         s.DownloadFinished("/dl/film.mkv", "download_completed");
         s.JobCleared();
         s.Poll(true, now, std::nullopt);
       },
       "[status.connected]"},
      {"a later job fails", [&](observe::State& s) { s.Error(qm::Error("http_status_404")); },
       "[status.error Message=<user http_status_404>]"},
      // What the loop does next: it leases again at once, and then every poll interval.
      {"the loop polls for the next job",
       [&](observe::State& s) {
         // Reaching the server says nothing about the failed job, so these successful polls must
         // leave its error on the line.
         for (int i = 0; i < 3; ++i) {
           s.Poll(true, now, std::nullopt);
           s.JobCleared();
         }
       },
       "[status.error Message=<user http_status_404>]"},
      {"the next job completes",
       [&](observe::State& s) {
         // The finished download with status "download_completed" is what retires the error here;
         // no poll takes part in this stage.
         s.DownloadStarted("/dl/next.mkv");
         s.DownloadFinished("/dl/next.mkv", "download_completed");
         s.JobCleared();
       },
       "[status.connected]"},
      {"the server goes away",
       [&](observe::State& s) {
         // The failed poll and the general error carry the same text. Because the error came from
         // not reaching the server, one successful poll in the next stage is enough to retire it.
         s.Poll(false, now, down);
         s.Error(down);
       },
       "[status.error Message=<user dial tcp 127.0.0.1:9: connect: connection refused>]"},
      {"and comes back", [&](observe::State& s) { s.Poll(true, now, std::nullopt); }, "[status.connected]"},
      {"a job fails before its download",
       [&](observe::State& s) {
         // The job is leased but no download starts, so the error belongs to the job and the
         // successful poll after it does not remove it.
         s.JobLeased("job-2", "download");
         s.Error(qm::Error("download_journal_start_failed"));
         s.Poll(true, now, std::nullopt);
         s.JobCleared();
       },
       "[status.error Message=<user download_journal_start_failed>]"},
      {"a pairing approved answers it",
       [&](observe::State& s) {
         // Approval alone retires a job's error, without a completed download; the poll follows as
         // it would in the running program.
         s.PairingApproved("client-1");
         s.Poll(true, now, std::nullopt);
       },
       "[status.connected]"},
  };
  for (const Stage& stage : stages) {
    stage.act(*state);
    const Snapshot snap = state->Snapshot();
    EXPECT_EQ(buildStatusLine(t, snap), stage.want) << stage.name;
    // An outdated error is hidden from the line but not erased, so this holds after every stage,
    // including those that show the normal text.
    EXPECT_FALSE(snap.LastError.empty()) << stage.name << ": the state keeps its last error";
  }
  EXPECT_EQ(deriveUIState(state->Snapshot()), UIState::Idle);
}

TEST(DesktopStatusLine, DownloadOfUnpairedClientShowsPairingState) {
  testing::FakeTexts t;
  Snapshot s;
  // Half of the file is there, yet being unpaired outranks a running download for both the line
  // and the UI state.
  s.ActiveDownload = DownloadSnapshot{"f", 1, 2, 0, 0};
  EXPECT_EQ(buildStatusLine(t, s), "[status.not_paired]");
  EXPECT_EQ(deriveUIState(s), UIState::Pairing);
}

TEST(DesktopActions, TableAndTrayIcon) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    ActionStates want;
    TrayIcon icon;
  };
  Snapshot notPaired;
  // Running and connected are set to show that they count for nothing without pairing: every
  // action stays off and the icon is Pending.
  notPaired.Running = true;
  notPaired.Connected = true;
  Snapshot pairingFailed;
  pairingFailed.PairingStatus = "pairing_failed";
  pairingFailed.LastError = "connection refused";
  // Running stays false here; the presence of a download alone must give the same actions as a
  // running client, and the Okay icon.
  Snapshot downloadOnly = paired();
  downloadOnly.ActiveDownload = DownloadSnapshot{};
  // The first flag and the key belong to Start: it is on while stopped, or after a failed pairing,
  // and reads "action.resume" only when a paired client stopped with a non-blank error. The last
  // flag follows pairing in each row. For the icon, a connection outranks an error, an error while
  // running unconnected gives Fail, and a stopped client is Pending even with an error.
  const Case cases[] = {
      {"not paired", notPaired, {false, "action.start", false, false}, TrayIcon::Pending},
      {"pairing failed: Start asks for a new code",
       pairingFailed,
       {true, "action.start", false, false},
       TrayIcon::Pending},
      {"running", paired(true), {false, "action.start", true, true}, TrayIcon::Pending},
      {"connected with an error",
       paired(true, true, "x"),
       {false, "action.start", true, true},
       TrayIcon::Okay},
      {"running with an error",
       paired(true, false, "x"),
       {false, "action.start", true, true},
       TrayIcon::Fail},
      {"download without running flag", downloadOnly, {false, "action.start", true, true}, TrayIcon::Okay},
      {"stopped after an error",
       paired(false, false, "x"),
       {true, "action.resume", false, true},
       TrayIcon::Pending},
      {"stopped, blank error",
       paired(false, false, " \t"),
       {true, "action.start", false, true},
       TrayIcon::Pending},
      {"stopped", paired(), {true, "action.start", false, true}, TrayIcon::Pending},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(actionStates(c.snapshot), c.want) << c.name;
    EXPECT_EQ(trayIconForSnapshot(c.snapshot), c.icon) << c.name;
  }
  EXPECT_EQ(trayIconKey(TrayIcon::Okay), "okay");
  EXPECT_EQ(trayIconKey(TrayIcon::Fail), "fail");
  EXPECT_EQ(trayIconKey(TrayIcon::Pending), "pending");
}

TEST(DesktopViews, TitleStatePairingAndDownload) {
  testing::FakeTexts t;
  Snapshot s;
  // A name of blanks counts as no name, so the title falls back to the program's; a real name is
  // trimmed.
  s.ClientName = "   ";
  EXPECT_EQ(titleFor(s), "quillmoss-client");
  s.ClientName = "  desk-1 ";
  EXPECT_EQ(titleFor(s), "desk-1");

  EXPECT_EQ(deriveUIState(paired()), UIState::Idle);
  // The download is empty, but it is set, and that alone decides the state.
  EXPECT_EQ(deriveUIState(downloading({})), UIState::Downloading);

  Snapshot p;
  p.PairingCode = "  <b>AB-12</b> ";
  p.PairingExpiry = "2026-12-17T05:00:00Z";
  PairingViewText v = pairingView(t, p);
  EXPECT_EQ(v.code, "<b>AB-12</b>");  // shown as plain text by the label, never as markup
  EXPECT_EQ(v.expiry, "[pairing.valid_until Expires=at(2026-12-17T05:00:00Z) Remaining=5 min]");
  p.PairingCode = " ";
  // For this value the fake texts give no remaining time, which selects the message without it.
  // The blank code on the line before becomes a dash.
  p.PairingExpiry = "no-remaining";
  v = pairingView(t, p);
  EXPECT_EQ(v.code, "—");
  EXPECT_EQ(v.expiry, "[pairing.valid_until_no_remaining Expires=at(no-remaining)]");
  // With no expiry at all a third message is used, and that is not yet a failure.
  p.PairingExpiry = "";
  EXPECT_EQ(pairingView(t, p).expiry, "[pairing.validity_checking]");
  EXPECT_FALSE(pairingView(t, p).failed);

  // A failed pairing shows why, in the user's words, in place of the code.
  p.PairingCode = "OLD-CODE";
  p.PairingStatus = "pairing_failed";
  p.LastError = " register start: connection refused ";
  v = pairingView(t, p);
  EXPECT_TRUE(v.failed);
  EXPECT_EQ(v.failure, "<user register start: connection refused>");
  // Without an error text the view falls back to the text of the status code, so a failed pairing
  // never shows an empty reason.
  p.LastError = "";
  EXPECT_EQ(pairingView(t, p).failure, "<status pairing_failed>");

  // 150 of 100 bytes would be 1.5; the bar is held at its full value of 1.0.
  EXPECT_DOUBLE_EQ(downloadView(downloading({" a ", 150, 100, 0, 0})).progress, 1.0);
  EXPECT_EQ(downloadView(downloading({" a ", 150, 100, 0, 0})).file, "a");
  // A total of 0 means unknown and must not be divided by: the bar stays at 0.0 and, further down,
  // the label stays empty.
  EXPECT_DOUBLE_EQ(downloadView(downloading({"a", 50, 0, 0, 0})).progress, 0.0);
  EXPECT_DOUBLE_EQ(downloadView(downloading({"a", 25, 100, 0, 0})).progress, 0.25);
  EXPECT_EQ(downloadView(downloading({"a", 2, 3, 0, 0})).label, "66%");
  EXPECT_EQ(downloadView(downloading({"a", 50, 0, 0, 0})).label, "") << "no percentage without a total";
  EXPECT_EQ(downloadView(paired()).file, "");
}

TEST(DesktopTray, MenuOrderAndUpdateItem) {
  testing::FakeTexts t;
  auto items = trayMenuModel(t, "1.4.0", "[update.available_short]", false);
  std::vector<std::string> labels;
  // Separators are written as "-" so that one comparison checks texts, order and grouping
  // together.
  for (const auto& i : items) labels.push_back(i.id == TrayItem::Separator ? "-" : i.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"[tray.open_window]", "-", "[action.start]", "[action.pause]",
                                              "[activity.title]", "[action.settings]", "[action.repair]", "-",
                                              "Version 1.4.0", "[action.quit]"}))
      << "no update item while no update is known";
  // The version line is there to be read, not chosen, so it alone is disabled.
  for (const auto& i : items) EXPECT_EQ(i.enabled, i.id != TrayItem::Version) << i.label;

  // The version is passed although no update is available; it must not leak into the key.
  UpdateOffer none = updateOffer(t, false, "1.5.0");
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.key, "");
  UpdateOffer offer = updateOffer(t, true, "1.5.0");
  EXPECT_EQ(offer.key, "1.5.0");
  EXPECT_EQ(offer.label, "[update.available_short] 1.5.0");
  // Index 9 is Quit in the list above. With an offer the update item stands there, after the
  // version line at index 8.
  EXPECT_TRUE(trayMenuModel(t, "1.4.0", offer.label, true)[9].enabled);
  EXPECT_EQ(trayMenuModel(t, "1.4.0", offer.label, true)[9].label, "[update.available_short] 1.5.0");
}

// Each character is one unit wide (a byte of an ASCII name; "…" and "·" count as one too).
float charWidth(std::string_view s) {
  float n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so "…", three bytes long, adds
  // one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Checks only that lead bytes and continuation bytes fit together, which is what a letter cut in
// half breaks.
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    // The lead byte gives the length. For "Ä", bytes C3 84, C3 >> 5 is 6, so two bytes; a lone 84
    // matches no pattern, gives 0 and is rejected.
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(DesktopStatusLine, LongNameIsCutInItsMiddle) {
  // The three parts are the text before the name, the name and the text after it; only the name
  // may be shortened.
  const StatusLine line{"Downloading · ", "Audit/big-episode-S01E01-1080p.mkv", " · 29% · 2.4 MB/s · ETA 3m"};
  struct Case {
    float width;
    std::string want;
  };
  // The fixed parts take 14 + 26 = 40 units. At width 60 the name gets 20: ten characters from its
  // start, the ellipsis and nine from its end, so the extension stays readable. At 41 just the
  // ellipsis fits, and below that the result stays the same although it is too wide.
  const Case cases[] = {
      {1000, line.text()},
      {60, "Downloading · Audit/big-…1080p.mkv · 29% · 2.4 MB/s · ETA 3m"},
      {41, "Downloading · … · 29% · 2.4 MB/s · ETA 3m"},
      {10, "Downloading · … · 29% · 2.4 MB/s · ETA 3m"},  // the caller's end clipping takes over
  };
  for (const Case& c : cases) {
    const std::string got = fitStatusLine(line, c.width, charWidth);
    EXPECT_EQ(got, c.want) << c.width;
    // 41 is the smallest width that can be met: 40 for the fixed parts and one for the ellipsis.
    if (c.width >= 41) {
      EXPECT_LE(charWidth(got), c.width);
    }
  }
  // Multi-byte letters are never split.
  const StatusLine umlauts{"", "ÄÖÜäöüÄÖÜäöü", " · 5%"};
  // The twelve letters take two bytes each and the ending five units, so the widths run from no
  // room for the name at 5 to the whole line at 17. Cutting by bytes would split a letter
  // somewhere on the way.
  for (float w = 5; w < 18; ++w) {
    const std::string got = fitStatusLine(umlauts, w, charWidth);
    EXPECT_TRUE(validUTF8(got)) << w;
    EXPECT_NE(got.find(" · 5%"), std::string::npos) << got;
  }
  // Outside a download there is no name to cut.
  const StatusLine notice{"A long notice that does not fit", "", ""};
  // With an empty name the line comes back whole even when it is too wide, and clipping is left to
  // the caller.
  EXPECT_EQ(fitStatusLine(notice, 5, charWidth), notice.text());
}

TEST(DesktopTray, MenuOpensInsideTheWorkArea) {
  const ScreenRect screen{0, 0, 1280, 800};
  struct Case {
    const char* name;
    int x, y, w, h;
    ScreenRect area;
    ScreenPoint want;
  };
  // Sideways the menu is pushed back to the edge: 1263 + 200 passes 1280, so x becomes 1280 - 200
  // = 1080. Downwards it flips above the click: 790 - 300 = 490, not 500. If it fits on neither
  // side it is pushed up, 800 - 700 = 100. The area's left and top edges win last, which gives {0,
  // 0} for the oversized menu and y = 28 under the panel. Areas need not start at 0: the second
  // monitor ends at 2560, so x is 2360.
  const Case cases[] = {
      {"room to the right and below", 100, 30, 200, 300, screen, {100, 30}},
      {"tray at the right edge", 1263, 14, 200, 300, screen, {1080, 14}},
      {"tray at the bottom right", 1263, 790, 200, 300, screen, {1080, 490}},
      {"taller than the room above and below", 600, 400, 200, 700, screen, {600, 100}},
      {"larger than the screen keeps its top-left corner inside", 5, 5, 2000, 900, screen, {0, 0}},
      {"work area less a panel at the top", 1263, 2, 200, 300, ScreenRect{0, 28, 1280, 772}, {1080, 28}},
      {"second monitor to the right", 2500, 10, 200, 300, ScreenRect{1280, 0, 1280, 1024}, {2360, 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(menuPosition(c.x, c.y, c.w, c.h, c.area), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qm::desktop
