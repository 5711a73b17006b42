// A new user's first minutes on a real X server (Xvfb) with a tray host (trayer): the server is down at the
// start and the pairing card says why; once the server is up on that port, a click on the window's Start
// pairs. The tray menu opened again and again stays on the screen. Screenshots of each state are left beside
// the test for people to look at.
#include <gtest/gtest.h>

#include <atomic>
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
#include "fake_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::Child;
using qm::testing::runProcess;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using testing::XServer;

// A window that goes away between two X requests must not end the test process.
int ignoreXErrors(Display*, XErrorEvent*) {
  return 0;
}

std::string shotPath(const std::string& name) {
  return std::filesystem::current_path() / name;
}

// A job loop that only waits for its end: the pairing is what is under test.
class IdleRun final : public app::JobRunner {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return fail(ctx.errOrCanceled());
  }
};

// The shell's view of the real service, as the program entry gives it.
class ServiceShell final : public ShellService {
 public:
  explicit ServiceShell(app::Service& s) : s_(s) {}
  localization::Localizer Localizer() const override { return s_.Localizer(); }
  std::string Version() const override { return s_.BuildInfo().Version; }
  observe::Snapshot Snapshot() const override { return s_.Snapshot(); }
  Status Start() override { return s_.Start(); }
  Status Stop() override { return s_.Stop(); }
  Status StartRePair() override { return s_.StartRePair(); }
  update::Status UpdateStatus() const override { return s_.UpdateStatus(); }
  void RunUpdateChecker(const Context&) override {}
  bool WaitStopped(std::chrono::milliseconds limit) override {
    auto [ctx, cancel] = withTimeout(Context::background(), limit);
    return s_.WaitStopped(ctx).has_value();
  }
  Result<std::vector<HistoryEntry>> DownloadHistory(const Context&, int) const override { return {}; }
  Status HideDownloadHistory(const Context&, const std::string&, bool) override { return ok(); }
  Result<std::vector<ArchiveEntry>> ArchiveHistory(const Context&, int) const override { return {}; }
  Status RetryArchive(const Context&, const std::string&) override { return ok(); }
  std::string DownloadDir() const override { return s_.DownloadDir(); }
  config::IRCConfig IRCConfig() const override { return s_.IRCConfig(); }
  Status UpdateLocalSettings(const std::string& d, const config::IRCConfig& i, bool a,
                             const std::string& e) override {
    return s_.UpdateLocalSettings(d, i, a, e);
  }

 private:
  app::Service& s_;
};

class LogLines {
 public:
  LogLines() {
    log::setOutput([this](std::string_view line) {
      std::lock_guard l(m_);
      text_.append(line);
    });
  }
  ~LogLines() { log::setOutput({}); }
  std::string text() const {
    std::lock_guard l(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  std::string text_;
};

class DesktopFirstUse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveTools({"Xvfb", "trayer", "xdotool", "import"}))
      GTEST_SKIP() << "Xvfb, trayer, xdotool or import missing";
    x_.emplace();
    if (!x_->ok()) GTEST_SKIP() << "no X server";
    XSetErrorHandler(&ignoreXErrors);
    ASSERT_TRUE(x_->startTrayHost(trayHost_)) << "trayer did not start";
  }
  void TearDown() override {
    if (trayHost_) {
      trayHost_->signal(SIGTERM);
      trayHost_->wait(5s);
    }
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
  std::optional<Child> trayHost_;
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
    if (opening == 3)
      runProcess({"import", "-window", "root", shotPath("tray_menu_third_opening.png")}, x_->env(), 20s);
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
  LogLines logs;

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
  ServiceShell shell(service);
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
    std::jthread helper;
    std::atomic<bool> clickDone{false};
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
        helper = std::jthread([&, r] {
          runProcess({"import", "-window", "root", shotPath("first_use_server_down.png")}, x_->env(), 20s);
          auto w = x_->waitWindow("quillmoss-client", testing::kScreenLimit);
          if (w) {
            const XServer::Geometry g = x_->geometry(*w);
            x_->clickAt(g.x + static_cast<int>(r.x + r.w / 2), g.y + static_cast<int>(r.y + r.h / 2));
          }
          clickDone = true;
        });
      } else if (step == Step::Clicked && clickDone && view.pairCodeLabel().visible &&
                 view.pairCodeLabel().text == "FIRST-42") {
        pairedSeen = true;
        newCode = view.pairCodeLabel().text;
        step = Step::Done;
        if (helper.joinable()) helper.join();
        helper = std::jthread([&] {
          std::this_thread::sleep_for(300ms);  // one frame with the code
          runProcess({"import", "-window", "root", shotPath("first_use_server_up.png")}, x_->env(), 20s);
          a.post([&] { a.quit(); });
        });
      }
    });
    a.run();
    if (helper.joinable()) helper.join();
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
