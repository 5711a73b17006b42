// Pause and Start in the program (service and shell) against the test server, on a private X server, while
// the archive worker of the paused run sits in a flush that a slow disk holds: nothing the window calls may
// wait for that flush.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "app/service.h"
#include "config/persist.h"
#include "desktop/main_view.h"
#include "desktop/shell.h"
#include "desktop_fixture.h"
#include "fake_server.h"
#include "support/temp_dir.h"
#include "worker/runner.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using testing::XServer;
using Clock = std::chrono::steady_clock;

// The flush of extracted files on a disk that takes kHeld to answer (or until released).
struct HeldFlush {
  static constexpr auto kHeld = 20s;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool released = false;

  Status flush() {
    std::unique_lock l(mu);
    inside = true;
    cv.wait_for(l, kHeld, [&] { return released; });
    inside = false;
    return ok();
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  bool held() {
    std::lock_guard l(mu);
    return inside;
  }
};

TEST(RunE2E, StartWhileThePausedRunsArchiveFlushIsHeldKeepsTheWindowDrawing) {
  std::optional<XServer> x;
  if (auto why = testing::openDisplay(x, {"Xvfb", "tar"}); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::deque<ScopedEnv> env;
  testing::programEnvironment(env, dir.path(), *x);
  dir.write("t/a.txt", "alpha");
  const std::string archive = dir.file("a.tar.gz");
  ASSERT_EQ(qm::testing::runProcess({"tar", "-C", dir.file("t"), "-czf", archive, "."}).status, 0);

  fakeserver::FakeServer server;
  ASSERT_TRUE(server.start());
  const Json job{{"job_id", "job-archive"},
                 {"payload",
                  {{"schema_version", 3},
                   {"download",
                    {{"instruction",
                      {{"mode", "single"},
                       {"video_url", "${BASE_URL}/files/a.tar.gz"},
                       {"output", {{"filename_video", "a.tar.gz"}}}}}}}}},
                 {"archive", {{"layout", "separate"}}}};
  ASSERT_TRUE(server.loadScenario(Json{{"credentials", {{{"client_id", "c1"}, {"client_token", "t1"}}}},
                                       {"lease", {{"retry_after_seconds", 1}}},
                                       {"files", {{"/files/a.tar.gz", {{"path", archive}}}}},
                                       {"jobs", {job}}}));
  const config::Config cfg = testing::programConfig(dir.path(), server.baseURL(), "desk-run");
  ASSERT_TRUE(config::Persist(cfg));

  HeldFlush disk;
  auto boot = [&](app::BootstrapOptions& o) {
    o.makeFactory = [&](const std::shared_ptr<api::Client>& api, const std::shared_ptr<app::ConfigHolder>& h,
                        const std::shared_ptr<runtime::ConfigManager>& settings) {
      return app::makeRunnerFactory(api, h, settings, [&](worker::Runner& r) {
        r.timing.archiveTick = 200ms;
        r.timing.archiveStopWait = 1s;
        r.ArchiveExtract.flush = [&](const std::string&) { return disk.flush(); };
      });
    };
  };

  app::Service* service = nullptr;
  enum class Step { Extracting, Paused, Started } step = Step::Extracting;
  std::vector<Clock::time_point> ticks;  // the GUI thread's timer from the Pause to the end
  Clock::time_point startedAt;
  std::uint64_t framesAtPause = 0, framesAtEnd = 0;
  bool heldAtStart = false;
  int refusedStarts = 0;
  testing::Beside beside;
  const bool done = testing::runProgram(
      cfg, beside, [&](ShellDeps&, app::Service& s) { service = &s; },
      [&](MainView& view) {
        if (step != Step::Extracting) {
          ticks.push_back(Clock::now());
          gui::markChanged();  // a frame per tick, drawn only while the GUI thread is free
        }
        switch (step) {
          case Step::Extracting:
            if (!disk.held()) return false;
            framesAtPause = view.app().framesDrawn();
            (void)view.service().Stop();  // what Pause does, on the GUI thread
            step = Step::Paused;
            return false;
          case Step::Paused:
            // Start is refused while the paused run still ends (its archive worker is given 1 s); then it
            // begins the next run with the old worker still in its flush.
            heldAtStart = disk.held();
            view.primaryButton().onTap();
            if (!service->running()) {
              ++refusedStarts;
              return false;
            }
            startedAt = Clock::now();
            step = Step::Started;
            return false;
          case Step::Started:
            if (Clock::now() - startedAt < 3s) return false;
            framesAtEnd = view.app().framesDrawn();
            disk.release();
            return true;
        }
        return false;
      },
      120s, boot);
  disk.release();
  ASSERT_TRUE(done) << "stopped at step " << static_cast<int>(step);

  Clock::duration worstGap{0};
  for (std::size_t i = 1; i < ticks.size(); ++i) worstGap = std::max(worstGap, ticks[i] - ticks[i - 1]);
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "pause and start beside a held flush: %zu timer ticks, worst gap %lld ms, %llu frames, "
      "%d starts refused while stopping\n",
      ticks.size(), ms(worstGap), static_cast<unsigned long long>(framesAtEnd - framesAtPause),
      refusedStarts);
  EXPECT_TRUE(heldAtStart) << "Start came after the flush, so it proves nothing";
  // The flush is held for 20 s: a GUI thread that waited for it stops for most of that.
  EXPECT_LT(ms(worstGap), 1500) << "the GUI thread stopped on Pause or Start";
  EXPECT_GE(framesAtEnd - framesAtPause, 10u) << "frames were drawn throughout";
}

}  // namespace
}  // namespace qm::desktop
