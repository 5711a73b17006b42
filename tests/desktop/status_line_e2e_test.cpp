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
    config::Config cfg;
    cfg.ConfigPath = dir.path() + "/config/quillmoss/client.json";
    cfg.ServerBaseURL = "http://127.0.0.1:" + std::to_string(port);
    cfg.ClientName = "desk-status";
    cfg.DownloadDir = dir.path() + "/downloads";
    cfg.InstanceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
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

}  // namespace
}  // namespace qm::desktop
