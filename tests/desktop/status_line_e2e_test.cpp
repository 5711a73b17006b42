// The program's service and shell on a private X server with a tray host, in English and in German: the
// server is down at the first start, so the pairing fails and the observed state records why; then the server
// comes up on that port, Start pairs, one job downloads, and the idle window's status line is the normal one
// while the state still holds the old error. Screenshots of the idle window are left beside the test.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "config/persist.h"
#include "desktop/main_view.h"
#include "desktop/shell.h"
#include "desktop_fixture.h"
#include "fake_server.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using testing::XServer;

class StatusLineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::openDisplay(x_, {"Xvfb", "trayer", "import"}); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(trayHost_.start(*x_)) << "trayer did not start";
  }

  std::optional<XServer> x_;
  testing::TrayHost trayHost_;
};

TEST_F(StatusLineE2E, AnErrorOfTheFirstStartIsGoneOncePairedAndDownloaded) {
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    TempDir dir;
    std::deque<ScopedEnv> env;
    testing::programEnvironment(env, dir.path(), *x_);
    const int port = qm::testing::freeLoopbackPort();  // nothing listens on it yet
    ASSERT_GT(port, 0);
    const config::Config cfg =
        testing::programConfig(dir.path(), "http://127.0.0.1:" + std::to_string(port), "desk-status", false);
    ASSERT_TRUE(config::Persist(cfg));

    std::optional<fakeserver::FakeServer> server;
    testing::Beside beside;
    enum class Step { Down, Pairing, Downloaded, Shot } step = Step::Down;
    std::string errorOfTheFirstStart, idleLine, wantIdle;
    const bool done = testing::runProgram(
        cfg, beside, [](ShellDeps&, app::Service&) {},
        [&](MainView& view) {
          const observe::Snapshot s = view.service().Snapshot();
          switch (step) {
            case Step::Down: {
              if (!view.pairFailureLabel().visible || s.LastError.empty()) return false;
              errorOfTheFirstStart = s.LastError;
              fakeserver::Options so;
              so.port = port;
              server.emplace(so);
              const Json job{{"job_id", "job-film"},
                             {"payload",
                              {{"schema_version", 3},
                               {"download",
                                {{"instruction",
                                  {{"mode", "single"},
                                   {"video_url", "${BASE_URL}/files/film.bin"},
                                   {"output", {{"filename_video", "film.bin"}}}}}}}}}};
              if (!server->start() ||
                  !server->loadScenario(Json{
                      {"pairing",
                       {{"sessions", Json::array({Json::array({"APPROVED"})})}, {"poll_after_seconds", 1}}},
                      {"lease", {{"retry_after_seconds", 1}}},
                      {"files", {{"/files/film.bin", {{"content", "frames"}}}}},
                      {"jobs", {job}}}))
                return true;
              view.primaryButton().onTap();  // Start: a new pairing
              step = Step::Pairing;
              return false;
            }
            case Step::Pairing: {
              auto job = server->job("job-film");
              if (!s.Paired || !job || job->completions.empty() || s.ActiveDownload) return false;
              step = Step::Downloaded;
              return false;
            }
            case Step::Downloaded:
              // The notice of the Start click lasts 4 s; then the computed line shows.
              wantIdle = view.texts().T("status.connected");
              if (view.statusText() != wantIdle) return false;
              idleLine = view.statusText();
              step = Step::Shot;
              beside.run([&] {
                std::this_thread::sleep_for(700ms);
                testing::takeShot(*x_, "idle_after_first_start_error_" + language + ".png");
              });
              return false;
            case Step::Shot:
              if (!beside.done()) return false;
              // Still the normal line with the screenshot taken: nothing brought the old error back.
              idleLine = view.statusText();
              EXPECT_EQ(s.LastError, errorOfTheFirstStart) << "the state keeps its last error";
              EXPECT_TRUE(s.LastErrorOutdated);
              EXPECT_EQ(s.LastDownloadStatus, "download_completed");
              return true;
          }
          return false;
        },
        90s, {}, language);
    ASSERT_TRUE(done) << "stopped at step " << static_cast<int>(step) << "; line: " << idleLine;
    EXPECT_FALSE(errorOfTheFirstStart.empty());
    EXPECT_EQ(idleLine, wantIdle);
  }
}

// A paired program whose jobs fail: a file that answers 404, and a job whose folder cannot be used (a name
// longer than the file system allows). Each failure stays on the status line while the client polls for the
// next job, 3 s and 8 s after the server had the report, and goes once a later download completes.
TEST_F(StatusLineE2E, AJobsFailureStaysUntilALaterDownloadCompletes) {
  TempDir dir;
  std::deque<ScopedEnv> env;
  testing::programEnvironment(env, dir.path(), *x_);
  fakeserver::FakeServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.loadScenario(Json{
      {"credentials", {{{"client_id", "c1"}, {"client_token", "t1"}}}},
      {"lease", {{"retry_after_seconds", 1}}},
      {"files", {{"/files/gone.bin", {{"status", 404}}}, {"/files/film.bin", {{"content", "frames"}}}}}}));
  const config::Config cfg = testing::programConfig(dir.path(), server.baseURL(), "desk-failures");
  ASSERT_TRUE(config::Persist(cfg));

  auto job = [](const std::string& id, const std::string& file, const Json& output) {
    return Json{
        {"job_id", id},
        {"payload",
         {{"schema_version", 3},
          {"download",
           {{"instruction",
             {{"mode", "single"}, {"video_url", "${BASE_URL}/files/" + file}, {"output", output}}}}}}}};
  };
  struct Row {
    std::string name;
    Json failing;
    // What the window showed: 3 s and 8 s after the failure was reported, and after the next download.
    std::string at3{}, at8{}, afterDownload{};
    std::string error{}, errorLine{},
        idleLine{};  // the state's last error while it showed, and the lines to see
    std::size_t pollsBetween = 0;
  };
  std::vector<Row> rows = {
      {"a file that answers 404", job("job-404", "gone.bin", {{"filename_video", "gone.bin"}})},
      {"a folder that cannot be used",
       job("job-folder", "film.bin", {{"dir", std::string(300, 'n')}, {"filename_video", "film.bin"}})},
  };

  using Clock = std::chrono::steady_clock;
  enum class Step { Queue, Failing, Shown, Downloading, Next } step = Step::Queue;
  std::size_t row = 0;
  Clock::time_point failedAt;
  std::size_t leasesAtFailure = 0;
  auto leases = [&] { return server.requests("/api/client/v1/jobs/lease").size(); };
  auto completed = [&](const std::string& id) {
    auto j = server.job(id);
    return j && !j->completions.empty();
  };
  testing::Beside beside;
  const bool done = testing::runProgram(
      cfg, beside, [](ShellDeps&, app::Service&) {},
      [&](MainView& view) {
        Row& r = rows[row];
        const std::string okID = "job-ok-" + std::to_string(row);
        switch (step) {
          case Step::Queue:
            if (!server.queueJob(r.failing)) return true;
            step = Step::Failing;
            return false;
          case Step::Failing:
            if (!completed(r.failing["job_id"])) return false;
            failedAt = Clock::now();
            leasesAtFailure = leases();
            step = Step::Shown;
            return false;
          case Step::Shown: {
            const auto since = Clock::now() - failedAt;
            if (r.at3.empty() && since >= 3s) r.at3 = view.statusText();
            if (since < 8s) return false;
            r.at8 = view.statusText();
            r.error = view.service().Snapshot().LastError;
            r.errorLine = view.texts().T("status.error", {{"Message", view.texts().UserError(r.error)}});
            r.idleLine = view.texts().T("status.connected");
            r.pollsBetween = leases() - leasesAtFailure;
            if (!server.queueJob(job(okID, "film.bin", {{"filename_video", okID + ".bin"}}))) return true;
            step = Step::Downloading;
            return false;
          }
          case Step::Downloading: {
            const observe::Snapshot s = view.service().Snapshot();
            if (!completed(okID) || s.ActiveDownload || s.LastDownloadStatus != "download_completed")
              return false;
            step = Step::Next;
            return false;
          }
          case Step::Next:
            // The window follows the state at its next refresh.
            r.afterDownload = view.statusText();
            if (r.afterDownload != r.idleLine) return false;
            if (++row == rows.size()) return true;
            step = Step::Queue;
            return false;
        }
        return false;
      },
      120s);
  ASSERT_TRUE(done) << "stopped at row " << row << ", step " << static_cast<int>(step);

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.error.empty()) << "the failure became the last error";
    EXPECT_EQ(r.at3, r.errorLine);
    EXPECT_EQ(r.at8, r.errorLine);
    EXPECT_GE(r.pollsBetween, 2u) << "the client polled meanwhile";
    EXPECT_EQ(r.afterDownload, r.idleLine);
  }
  EXPECT_NE(rows[0].error.find("404"), std::string::npos) << rows[0].error;
  EXPECT_NE(rows[1].error.find("file name too long"), std::string::npos) << rows[1].error;
}

}  // namespace
}  // namespace qm::desktop
