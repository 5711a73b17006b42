// A new user's first minutes on a real X server (Xvfb) with a tray host (trayer): the server is down at the
// start and the pairing card says why; once the server is up on that port, a click on the window's Start
// pairs. The tray menu opened again and again stays on the screen. Screenshots of each state are left beside
// the test for people to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "base/log.h"
#include "base/text.h"
#include "config/persist.h"
#include "desktop/gui_app.h"
#include "desktop/images.h"
#include "desktop/main_view.h"
#include "desktop/texts.h"
#include "desktop/tray.h"
#include "desktop_fixture.h"
#include "fake_server.h"
#include "service_shell.h"
#include "support/log_capture.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::Child;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using testing::XServer;

// A job loop that only waits for its end: the pairing is what is under test.
class IdleRun final : public app::JobRunner {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return fail(ctx.errOrCanceled());
  }
};

class DesktopFirstUse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::openDisplay(x_, {"Xvfb", "trayer", "xdotool", "import"}); !why.empty())
      GTEST_SKIP() << why;
    ASSERT_TRUE(trayHost_.start(*x_)) << "trayer did not start";
  }
  // The menu window while it is shown.
  std::optional<unsigned long> shownMenu(std::chrono::milliseconds limit) {
    return x_->waitWindow("quillmoss menu", limit);
  }
  // The geometry once two readings 100 ms apart agree: the menu fits itself on its first frames.
  XServer::Geometry settled(unsigned long w) {
    XServer::Geometry g = x_->geometry(w);
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(100ms);
      XServer::Geometry next = x_->geometry(w);
      if (next.x == g.x && next.y == g.y && next.w == g.w && next.h == g.h) break;
      g = next;
    }
    return g;
  }

  std::optional<XServer> x_;
  testing::TrayHost trayHost_;
};

TEST_F(DesktopFirstUse, TrayMenuOpensInsideTheScreenEveryTime) {
  Child shell({QM_SHELL_DEMO, "--mode", "idle"}, x_->env());
  ASSERT_TRUE(x_->waitWindow("quillmoss-client", testing::kScreenLimit)) << shell.err();
  auto icon = x_->dockedIcon();
  ASSERT_TRUE(icon) << "tray icon not docked";
  const XServer::Geometry at = x_->geometry(*icon);
  ASSERT_GT(at.x, 1280 - 200) << "the tray host sits at the right edge";
  for (int opening = 1; opening <= 3; ++opening) {
    SCOPED_TRACE(opening);
    x_->clickAt(at.x + at.w / 2, at.y + at.h / 2);
    auto menu = shownMenu(testing::kScreenLimit);
    ASSERT_TRUE(menu) << "the menu did not open";
    const XServer::Geometry m = settled(*menu);
    EXPECT_GE(m.x, 0);
    EXPECT_GE(m.y, 0);
    EXPECT_LE(m.x + m.w, 1280) << "x=" << m.x << " w=" << m.w;
    EXPECT_LE(m.y + m.h, 800);
    EXPECT_GT(m.w, 100);
    if (opening == 3) testing::takeShot(*x_, "tray_menu_third_opening.png");
    // A second click on the icon closes the menu.
    x_->clickAt(at.x + at.w / 2, at.y + at.h / 2);
    ASSERT_TRUE(testing::waitUntil([&] { return !shownMenu(0ms); })) << "the menu did not close";
  }
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait(testing::kScreenLimit), 0) << shell.err();
}

// The server is down when the program starts: the card gives the reason in the user's words and Start is the
// way on. With the server up on that port, a click on Start pairs and the new code appears.
TEST_F(DesktopFirstUse, ServerDownSaysWhyAndStartPairsOnceItIsUp) {
  TempDir dir;
  ScopedEnv data("XDG_DATA_HOME", (dir.path() + "/data").c_str());
  ScopedEnv cfgHome("XDG_CONFIG_HOME", (dir.path() + "/config").c_str());
  ScopedEnv home("HOME", (dir.path() + "/home").c_str());
  ScopedEnv display("DISPLAY", x_->display().c_str());
  qm::testing::LogCapture logs;

  const int port = qm::testing::freeLoopbackPort();  // nothing listens on it yet
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto holder = std::make_shared<app::ConfigHolder>();
  holder->cfg.ConfigPath = dir.path() + "/config/quillmoss/client.json";
  holder->cfg.ServerBaseURL = base;
  holder->cfg.ClientName = "desk-first";
  holder->cfg.DownloadDir = dir.path() + "/downloads";
  holder->cfg.InstanceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  ASSERT_TRUE(config::Persist(holder->cfg));
  auto api = api::Client::New(base, "", "");
  auto state = observe::NewState(base, "", "desk-first", 200);
  app::ServiceOptions options;
  options.console = [](std::string_view) {};
  app::Service service(
      holder, buildinfo::Current(), api, state, localization::New("en"),
      [](std::shared_ptr<observe::Observer>) { return std::make_unique<IdleRun>(); }, options);
  entry::ServiceShell shell(service);
  const LocalizerTexts texts(localization::New("en"));

  auto app = gui::App::create(gui::AppOptions{"app.quillmoss.test", appIcon()});
  ASSERT_TRUE(app) << app.error().text();
  gui::App& a = **app;
  std::optional<fakeserver::FakeServer> server;
  {
    auto window = a.createWindow(gui::WindowOptions{"quillmoss-client", 700, 520});
    ASSERT_TRUE(window);
    MainView view(a, window, shell, ShellHooks{});
    std::unique_ptr<Tray> tray = newSystemTray(a);
    view.attachTray(tray.get());
    ASSERT_TRUE(shell.Start());
    a.every(250ms, [&] { view.refresh(); });
    window->show();

    // The test's steps run on the GUI thread between frames; clicks and screenshots from a helper thread,
    // since the loop must go on to handle them.
    enum class Step { Failing, Clicked, Done } step = Step::Failing;
    testing::Beside helper;
    bool failedSeen = false, pairedSeen = false;
    std::string failureText, newCode;
    bool copyEnabledOnFailure = true, startEnabledOnFailure = false;
    a.after(30s, [&] { a.quit(); });  // a bound, whatever happens
    a.every(100ms, [&] {
      if (step == Step::Failing && view.pairFailureLabel().visible && !service.pairing()) {
        failedSeen = true;
        failureText = view.pairFailureLabel().text;
        copyEnabledOnFailure = view.copyCodeButton().enabled;
        startEnabledOnFailure = view.primaryButton().enabled;
        fakeserver::Options so;
        so.port = port;
        server.emplace(so);
        if (!server->start() ||
            !server->loadScenario(Json{{"pairing",
                                        {{"codes", {"FIRST-42"}},
                                         {"sessions", Json::array({Json::array({"PENDING"})})},
                                         {"poll_after_seconds", 1}}}})) {
          a.quit();
          return;
        }
        const gui::Button::Rect r = view.primaryButton().lastRect();
        step = Step::Clicked;
        helper.run([&, r] {
          testing::takeShot(*x_, "first_use_server_down.png");
          testing::clickIn(*x_, "quillmoss-client", r);
        });
      } else if (step == Step::Clicked && helper.done() && view.pairCodeLabel().visible &&
                 view.pairCodeLabel().text == "FIRST-42") {
        pairedSeen = true;
        newCode = view.pairCodeLabel().text;
        step = Step::Done;
        helper.run([&] {
          std::this_thread::sleep_for(300ms);  // one frame with the code
          testing::takeShot(*x_, "first_use_server_up.png");
          a.post([&] { a.quit(); });
        });
      }
    });
    a.run();
    helper.join();
    (void)service.Shutdown();
    window->hide();
    tray.reset();

    ASSERT_TRUE(failedSeen) << "the card never showed a failure\n" << logs.text();
    EXPECT_EQ(failureText, texts.T("error.server_unreachable"));
    EXPECT_FALSE(copyEnabledOnFailure) << "no code to copy";
    EXPECT_TRUE(startEnabledOnFailure) << "Start is the way on";
    EXPECT_TRUE(pairedSeen) << "the click on Start did not pair\n" << logs.text();
    EXPECT_EQ(newCode, "FIRST-42");
  }
  app->reset();
  const std::string log = logs.text();
  std::size_t failures = 0;
  for (auto p = log.find("pairing failed: "); p != std::string::npos; p = log.find("pairing failed: ", p + 1))
    ++failures;
  EXPECT_EQ(failures, 1u) << log;
  EXPECT_NE(log.find("connection refused"), std::string::npos) << "the cause is in the log\n" << log;
  ASSERT_TRUE(service.WaitStopped(withTimeout(Context::background(), 10s).first));
}

}  // namespace
}  // namespace qm::desktop
