// The program's service and shell (as the program entry puts them together) against the test server, on a
// private X server with a tray host: the activity window lists a failed job, a job that keeps failing and is
// retried, and a finished archive job, newest first; hiding one and clearing all survive a restart, and a
// cleared row comes back once its receipt changes. A settings save while a job runs restarts the run with
// the new download folder; a pause before the restart cancels it. Screenshots of each state are left beside
// the test for people to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/service.h"
#include "base/log.h"
#include "base/text.h"
#include "config/persist.h"
#include "desktop/activity_window.h"
#include "desktop/main_view.h"
#include "desktop/settings_dialog.h"
#include "desktop/shell.h"
#include "desktop_fixture.h"
#include "fake_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using testing::XServer;

Json downloadJob(const std::string& id, const std::string& path, const std::string& name) {
  return Json{{"job_id", id},
              {"payload",
               {{"schema_version", 3},
                {"download",
                 {{"instruction",
                   {{"mode", "single"},
                    {"video_url", "${BASE_URL}" + path},
                    {"output", {{"filename_video", name}}}}}}}}}};
}

// What a step of a program start can reach: the main window's view and the windows the shell made.
struct Session {
  MainView* view = nullptr;
  ActivityWindow* activity = nullptr;
  SettingsDialog* settings = nullptr;
  app::Service* service = nullptr;
};

class ActivityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::openDisplay(x_, {"Xvfb", "trayer", "xdotool", "import"}); !why.empty())
      GTEST_SKIP() << why;
    ASSERT_TRUE(trayHost_.start(*x_)) << "trayer did not start";
    testing::programEnvironment(env_, dir_.path(), *x_);
    ASSERT_TRUE(server_.start());
    folder_ = dir_.path() + "/downloads";
  }

  // One start of the program: bootstrap and shell, with step called on the GUI thread every 100 ms (once the
  // shell's windows are there) until it returns true; then the tray's Quit. False when the limit passed
  // first.
  bool runProgram(const std::function<bool(Session&)>& step, std::chrono::seconds limit = 60s) {
    config::Config cfg = testing::programConfig(dir_.path(), server_.baseURL(), "desk-activity");
    cfg.DownloadDir = folder_;
    if (!config::Persist(cfg)) return false;
    Session s;
    return testing::runProgram(
        cfg, beside_,
        [&](ShellDeps& deps, app::Service& service) {
          s.service = &service;
          deps.options.onWindows = [&](ActivityWindow& a, SettingsDialog& d) {
            s.activity = &a;
            s.settings = &d;
          };
        },
        [&](MainView& view) {
          s.view = &view;
          return s.activity && step(s);
        },
        limit);
  }
  void beside(std::function<void()> fn) { beside_.run(std::move(fn)); }
  bool besideDone() const { return beside_.done(); }
  void shot(const std::string& name) { testing::takeShot(*x_, name); }
  // A screenshot beside the GUI thread once the frame has settled.
  void shotBeside(const std::string& name) {
    beside([this, name] {
      std::this_thread::sleep_for(700ms);
      shot(name);
    });
  }
  // Clicks the middle of a button of the named window.
  void click(const std::string& window, const gui::Button::Rect& r) { testing::clickIn(*x_, window, r); }
  // Opens the activity window with the service paused, so nothing new comes while the lists are compared;
  // true once the downloads list has been read.
  static bool openedPaused(Session& s) {
    if (!s.activity->isOpen()) {
      (void)s.service->Pause();
      s.activity->open();
      return false;
    }
    return s.activity->downloads().state != ActivityWindow::ListState::Loading;
  }
  // Clicks the main window's header button that reads the text of key; false when there is none.
  bool clickHeaderButton(MainView& view, const std::string& key) {
    const gui::Button* b = headerButton(view, view.texts().T(key));
    if (!b) return false;
    beside([this, r = b->lastRect()] { click("quillmoss-client", r); });
    return true;
  }
  const gui::Button* headerButton(MainView& view, const std::string& text) {
    for (const gui::Button* b : view.headerButtons()) {
      if (b->text == text) return b;
    }
    return nullptr;
  }
  static std::vector<std::string> titles(const ActivityWindow::ListView& v) {
    std::vector<std::string> out;
    for (const auto& r : v.rows) out.push_back(r.title);
    return out;
  }

  std::optional<XServer> x_;
  testing::TrayHost trayHost_;
  TempDir dir_;
  std::deque<ScopedEnv> env_;
  fakeserver::FakeServer server_;
  std::string folder_;
  testing::Beside beside_;
};

TEST_F(ActivityE2E, HistoryListsJobsNewestFirstAndHidingSurvivesRestarts) {
  Json archive = downloadJob("job-archive", "/files/pack.zip", "pack.zip");
  archive["payload"]["archive_processing"] = {{"enabled", true}, {"layout", "separate"}};
  Json flaky = downloadJob("job-flaky", "/files/flaky.bin", "flaky.bin");
  flaky["requeue"] = true;
  ASSERT_TRUE(server_.loadScenario(
      Json{{"credentials", {{{"client_id", "c1"}, {"client_token", "t1"}}}},
           {"lease", {{"retry_after_seconds", 1}}},
           {"files",
            {{"/files/gone.bin", {{"status", 404}}},
             {"/files/pack.zip", {{"content", "not really a zip"}}},
             {"/files/flaky.bin", {{"status", 503}}}}},
           {"jobs", {downloadJob("job-gone", "/files/gone.bin", "gone.bin"), archive, flaky}}}));

  // First start: the three jobs run. Once the flaky one has failed twice, the server's next lease answer
  // says to come back in a minute, so the client rests with no attempt open; then the window is opened with
  // a click on the main window's Activity button.
  const Json noJob = Json{{"status", 200}, {"body", {{"job", nullptr}, {"retry_after_seconds", 60}}}};
  enum class Step {
    Waiting,
    Resting,
    Clicked,
    Open,
    Shots,
    ArchiveFailed,
    Retried,
    Done
  } step = Step::Waiting;
  ActivityRow failedArchive;
  bool retried = false, s_retryOffered = true;
  std::vector<std::string> firstTitles, firstDetails;
  bool clickedOpen = runProgram([&](Session& s) {
    switch (step) {
      case Step::Waiting: {
        auto flakyJob = server_.job("job-flaky");
        if (!flakyJob || flakyJob->completions.size() < 2) return false;
        if (!server_.loadScenario(Json{{"script", {{"lease", {noJob}}}}})) return true;
        step = Step::Resting;
        return false;
      }
      case Step::Resting: {
        // Rests once the scripted answer itself has gone out: a lease that was already on its way when
        // the script was loaded is answered normally.
        const auto leases = server_.requests("/api/client/v1/jobs/lease");
        if (server_.scriptLeft("lease") != 0 || leases.back().status == 0) return false;
        if (server_.job("job-flaky")->state != "queued" || s.view->service().Snapshot().ActiveDownload)
          return false;
        if (!clickHeaderButton(*s.view, "activity.title")) return true;
        step = Step::Clicked;
        return false;
      }
      case Step::Clicked:
        if (!s.activity->isOpen() || s.activity->downloads().state != ActivityWindow::ListState::Rows)
          return false;
        s.activity->sections().open = {true, false, false};
        gui::markChanged();
        step = Step::Open;
        shotBeside("activity_e2e_downloads.png");
        return false;
      case Step::Open:
        if (!besideDone()) return false;
        for (const auto& r : s.activity->downloads().rows) {
          firstTitles.push_back(r.title);
          firstDetails.push_back(r.detail);
        }
        s.activity->sections().open = {false, true, false};
        gui::markChanged();
        step = Step::Shots;
        shotBeside("activity_e2e_archives.png");
        return false;
      case Step::Shots:
        if (!besideDone()) return false;
        s.activity->sections().open = {false, false, true};
        gui::markChanged();
        if (s.activity->logText().empty()) return false;
        shotBeside("activity_e2e_log.png");
        step = Step::ArchiveFailed;
        return false;
      case Step::ArchiveFailed: {
        // The archive worker finds that pack.zip is no zip; its record fails and offers Retry.
        if (!besideDone()) return false;
        s.activity->refresh();
        const auto& rows = s.activity->archives().rows;
        if (rows.size() != 1 || !rows[0].detail.starts_with("failed")) return false;
        failedArchive = rows[0];
        s.activity->sections().open = {false, true, false};
        gui::markChanged();
        // Paused, the worker leaves the retried record queued for the test to see.
        (void)s.service->Pause();
        shotBeside("activity_e2e_archive_failed.png");
        step = Step::Retried;
        return false;
      }
      case Step::Retried:
        if (!besideDone()) return false;
        if (!retried) {
          s.activity->retry(failedArchive.jobID);
          retried = true;
          return false;
        }
        if (s.activity->message() != s.view->texts().T("history.retry_ok")) return false;
        if (s.activity->archives().rows.empty() || s.activity->archives().rows[0].detail != "queued")
          return false;
        s_retryOffered = s.activity->archives().rows[0].retry;
        shotBeside("activity_e2e_archive_retried.png");
        step = Step::Done;
        return false;
      case Step::Done:
        return besideDone();
    }
    return false;
  });
  ASSERT_TRUE(clickedOpen) << "the activity window never listed the jobs";
  EXPECT_EQ(failedArchive.title, "pack.zip");
  EXPECT_TRUE(failedArchive.detail.starts_with("failed · "))
      << "with its error code: " << failedArchive.detail;
  EXPECT_TRUE(failedArchive.retry);
  EXPECT_FALSE(s_retryOffered) << "a queued record offers no Retry";
  ASSERT_EQ(firstTitles, (std::vector<std::string>{"flaky.bin", "pack.zip", "gone.bin"})) << "newest first";
  const std::string prefix = "downloading · 0 B · Attempts: ";
  ASSERT_TRUE(firstDetails[0].starts_with(prefix)) << firstDetails[0];
  std::size_t digits = 0;
  EXPECT_EQ(std::stoi(firstDetails[0].substr(prefix.size()), &digits),
            static_cast<int>(server_.job("job-flaky")->completions.size()))
      << firstDetails[0];
  EXPECT_EQ(firstDetails[0].substr(prefix.size() + digits), " · http_503");
  EXPECT_EQ(firstDetails[1], "transferred · 16 B · Attempts: 1");
  EXPECT_EQ(firstDetails[2], "downloading · 0 B · Attempts: 1 · http_404");

  // From now on a start finds no job at first (the server says to come back in a minute), so the lists stay
  // as the test left them until it starts the client again itself. A start paused before its first lease
  // leaves its answer unused; the fourth start drops what is left before it starts the client.
  ASSERT_TRUE(server_.loadScenario(Json{{"script", {{"lease", {noJob, noJob, noJob}}}}}));

  // Second start: one row hidden.
  bool hidden = false;
  ASSERT_TRUE(runProgram([&](Session& s) {
    if (!openedPaused(s) || s.activity->downloads().state != ActivityWindow::ListState::Rows) return false;
    if (!hidden) {
      s.activity->hide("job-gone", false);
      hidden = true;
      return false;
    }
    return titles(s.activity->downloads()) == std::vector<std::string>{"flaky.bin", "pack.zip"};
  }));

  // Third start: the hidden row stays hidden; clear all.
  std::vector<std::string> afterRestart;
  bool cleared = false;
  ASSERT_TRUE(runProgram([&](Session& s) {
    if (!openedPaused(s)) return false;
    if (!cleared) {
      afterRestart = titles(s.activity->downloads());
      s.activity->hide("", true);
      cleared = true;
      return false;
    }
    return s.activity->downloads().state == ActivityWindow::ListState::Empty &&
           s.activity->message() == s.view->texts().T("history.hide_ok");
  }));
  EXPECT_EQ(afterRestart, (std::vector<std::string>{"flaky.bin", "pack.zip"}));

  // Fourth start: still empty; once the client leases again, the flaky job fails again and its row returns.
  bool emptyAtStart = false, resumed = false;
  ASSERT_TRUE(runProgram([&](Session& s) {
    if (!openedPaused(s)) return false;
    if (!resumed) {
      emptyAtStart = s.activity->downloads().state == ActivityWindow::ListState::Empty;
      server_.clearScript("lease");
      resumed = s.service->Start().has_value();  // refused while the paused run is still ending
      return false;
    }
    s.activity->refresh();
    return titles(s.activity->downloads()) == std::vector<std::string>{"flaky.bin"};
  }));
  EXPECT_TRUE(emptyAtStart) << "the cleared list stays empty across a restart";
}

TEST_F(ActivityE2E, SettingsSaveRestartsTheRunWithTheNewFolderAndAPauseCancelsIt) {
  Json slow = downloadJob("job-slow", "/files/slow.bin", "slow.bin");
  slow["requeue"] = true;
  ASSERT_TRUE(server_.loadScenario(
      Json{{"credentials", {{{"client_id", "c1"}, {"client_token", "t1"}}}},
           {"lease", {{"retry_after_seconds", 1}}},
           {"files",
            {{"/files/slow.bin", {{"size", 8388608}, {"seed", 3}, {"rate_bps", 524288}}},
             {"/files/slower.bin", {{"size", 4194304}, {"seed", 4}, {"rate_bps", 262144}}},
             {"/files/next.bin", {{"size", 1000}, {"seed", 5}}}}},
           {"jobs", {slow}}}));
  const std::string moved = dir_.path() + "/moved";

  // The Settings button, a new folder typed, Save: the job is released as a shutdown and downloaded again
  // into the new folder.
  enum class Step { Downloading, Clicked, Saved } step = Step::Downloading;
  std::string notice;
  const bool savedAndMoved = runProgram([&](Session& s) {
    switch (step) {
      case Step::Downloading: {
        if (!s.view->service().Snapshot().ActiveDownload) return false;
        if (!clickHeaderButton(*s.view, "action.settings")) return true;
        step = Step::Clicked;
        return false;
      }
      case Step::Clicked:
        if (!s.settings->form()) return false;
        s.settings->form()->folder.setText("  " + moved + "/ ");
        beside([this] {
          std::this_thread::sleep_for(500ms);
          shot("settings_e2e.png");
        });
        step = Step::Saved;
        return false;
      case Step::Saved:
        if (!besideDone()) return false;
        if (s.settings->form()) {
          s.settings->save();
          // The next job, leased once the interrupted one is done, is the first of the restarted run's own.
          if (!server_.loadScenario(Json{{"jobs", {downloadJob("job-next", "/files/next.bin", "next.bin")}}}))
            return true;
        }
        if (notice.empty() && s.view->statusText() == s.view->texts().T("notice.settings_saved"))
          notice = s.view->statusText();
        return std::filesystem::exists(moved + "/next.bin") && server_.job("job-next")->state == "done";
    }
    return false;
  });
  ASSERT_TRUE(savedAndMoved);
  EXPECT_EQ(notice, "Settings saved.");
  auto completions = server_.completions("job-slow");
  ASSERT_GE(completions.size(), 1u);
  EXPECT_EQ(completions[0].value("status", ""), "RETRYABLE_ERROR");
  EXPECT_EQ(completions[0].value("error", ""), "client_shutdown") << completions[0].dump();
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/next.bin"));

  // Save, then Pause while the old run is still releasing its job (the server answers that release
  // late): no restart.
  Json slower = downloadJob("job-slower", "/files/slower.bin", "slower.bin");
  slower["requeue"] = true;
  ASSERT_TRUE(server_.loadScenario(Json{{"jobs", {slower}}}));
  folder_ = moved;
  enum class Phase { Downloading, Saving, Paused } phase = Phase::Downloading;
  std::chrono::steady_clock::time_point pausedAt;
  std::size_t leasesAtPause = 0;
  ASSERT_TRUE(runProgram([&](Session& s) {
    switch (phase) {
      case Phase::Downloading: {
        const auto active = s.view->service().Snapshot().ActiveDownload;
        if (!active || !qm::contains(active->Target, "slower.bin")) return false;
        if (!s.settings->form()) {
          s.view->openSettings();
          return false;
        }
        if (!server_.loadScenario(Json{{"script", {{"complete", {Json{{"delay_ms", 2000}}}}}}})) return true;
        s.settings->form()->folder.setText(dir_.path() + "/third");
        s.settings->save();
        phase = Phase::Saving;
        return false;
      }
      case Phase::Saving:
        if (s.view->statusText() != s.view->texts().T("notice.settings_saved")) return false;
        s.view->stopOrPause();
        pausedAt = std::chrono::steady_clock::now();
        leasesAtPause = server_.requests("/api/client/v1/jobs/lease").size();
        phase = Phase::Paused;
        return false;
      case Phase::Paused:
        // The late release has been answered, and a restart would have leased by now.
        return std::chrono::steady_clock::now() - pausedAt > 5s;
    }
    return false;
  }));
  auto released = server_.requests("/api/client/v1/jobs/job-slower/complete");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_NE(released[0].status, 0) << "answered before the test ended";
  EXPECT_NE(released[0].body.find("\"client_shutdown\""), std::string::npos) << released[0].body;
  EXPECT_EQ(server_.requests("/api/client/v1/jobs/lease").size(), leasesAtPause) << "no run after the pause";
}

}  // namespace
}  // namespace qm::desktop
