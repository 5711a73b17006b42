// The toolkit layer and the main window's wiring on a private X server: hand-offs from other threads,
// timers, the idle loop that draws nothing, opening addresses, dialogs, and the main view's notices, tray
// icon, update offer, close request and quit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <thread>

#include "desktop/gui_app.h"
#include "desktop/images.h"
#include "desktop/main_view.h"
#include "desktop/texts.h"
#include "fake_service.h"
#include "support/temp_dir.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::runProcess;
using testing::FakeService;
using testing::XServer;

// Stands in for the desktop's tray and records what the main view hands over, so that a test can
// count icon changes and run menu actions directly. isDocked is writable, which lets a test take
// the tray away halfway through.
class FakeTray final : public Tray {
 public:
  bool docked() const override { return isDocked; }
  void setIcon(const gui::Image& image) override {
    ++iconSets;
    // Keeps the address, not a copy: tests compare it with the address of trayImage(), so the view
    // has to pass on that very object.
    lastIcon = &image;
  }
  void setMenu(TrayMenu m) override { menu = std::move(m); }
  void setTooltip(const std::string&) override {}

  // at() throws on a missing item, which fails the test instead of reading past the menu.
  const TrayMenuItem& item(std::size_t i) const { return menu.items.at(i); }

  bool isDocked = true;
  int iconSets = 0;
  const gui::Image* lastIcon = nullptr;
  TrayMenu menu;
};

// Gives each test its own X server, app and hidden-until-shown window. A skip or a fatal failure
// in SetUp() keeps the test body from running, but TearDown() still runs, so it has to cope with
// an empty window and app.
class DesktopGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveTools({"Xvfb"})) GTEST_SKIP() << "Xvfb missing";
    x_.emplace();
    if (!x_->ok()) GTEST_SKIP() << "no X server";
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    auto app = gui::App::create(gui::AppOptions{"app.quillmoss.test", appIcon()});
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);
    window_ = app_->createWindow(gui::WindowOptions{"quillmoss-client", 700, 520});
    ASSERT_TRUE(window_);
  }
  void TearDown() override {
    // The window goes before the app that made it. The X server is still up at this point, since
    // x_ lives until the fixture itself is destroyed.
    window_.reset();
    app_.reset();
  }
  // Runs the loop until quit or the time limit.
  void runFor(std::chrono::milliseconds limit) {
    // The limit is a cap, not a fixed duration: a test that calls quit() from a callback returns
    // at once, so a generous limit costs time only when something fails.
    app_->after(limit, [this] { app_->quit(); });
    app_->run();
  }

  std::optional<XServer> x_;
  std::unique_ptr<gui::App> app_;
  gui::Window::Ptr window_;
  LocalizerTexts texts_{localization::New("en")};
};

TEST_F(DesktopGui, HandOffFromOtherThreadsAndIdleLoopDrawsNothing) {
  window_->setContent([] {});
  window_->show();
  const auto gui = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<bool> onGuiThread{true};
  std::uint64_t framesAtRest = 0, framesLater = 0;
  // The poster is fetched here on the GUI thread and moved into the worker, which then needs
  // nothing else of the app. The thread is declared after the counters it refers to, so it is
  // joined before they go away.
  std::jthread worker([&, post = app_->poster()] {
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 5; ++i) {
      post([&] {
        if (std::this_thread::get_id() != gui) onGuiThread = false;
        ++ran;
      });
    }
  });
  // At rest means: the hand-offs ran and no frame came for half a second (how long mapping and the first
  // exposures take depends on the machine's load). From then on an idle window draws nothing at all.
  std::uint64_t lastSeen = ~0ull;
  // Declared before the timer is made, because the callback captures the variable by reference and
  // reads the id from it to cancel its own timer.
  gui::App::TimerId sampler = 0;
  sampler = app_->every(500ms, [&] {
    const std::uint64_t now = app_->framesDrawn();
    // Two equal samples half a second apart count as rest. With counts of 3, 7 and 7 the third
    // tick, at about 1.5 s, matches. The first tick cannot match, as lastSeen starts at the
    // largest value, and now > 0 rules out a window that has not been drawn yet.
    if (ran == 5 && now > 0 && now == lastSeen) {
      framesAtRest = now;
      app_->cancelTimer(sampler);
      app_->after(1000ms, [&] {
        framesLater = app_->framesDrawn();
        app_->quit();
      });
    }
    lastSeen = now;
  });
  runFor(20s);
  EXPECT_EQ(ran, 5);
  EXPECT_TRUE(onGuiThread);
  EXPECT_GT(framesAtRest, 0u) << "the window never came to rest";
  EXPECT_EQ(framesLater, framesAtRest) << "an idle window must not be redrawn";
}

// What a timer guarantees on a loaded machine: never before its time, and nothing after its cancellation.
TEST_F(DesktopGui, TimersFireOnTimeAndStopWhenCancelled) {
  window_->show();
  // Taken before the timers are armed, so the measured times can be longer than the timers' own
  // delays but not shorter; the lower bounds below hold on a slow machine too.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration firedAfter{}, cancelledAfter{};
  int ticks = 0, ticksAtCancel = -1;
  app_->after(300ms, [&] { firedAfter = std::chrono::steady_clock::now() - start; });
  gui::App::TimerId every = app_->every(100ms, [&] { ++ticks; });
  app_->after(550ms, [&] {
    cancelledAfter = std::chrono::steady_clock::now() - start;
    ticksAtCancel = ticks;
    app_->cancelTimer(every);
  });
  runFor(900ms);
  EXPECT_GE(firedAfter, 300ms);
  EXPECT_LT(firedAfter, 10s) << "fired at all";
  EXPECT_GE(ticksAtCancel, 1);
  // The bound follows the real time of the cancellation, not the planned 550 ms. If that callback
  // runs late, at 620 ms, 620 / 100 allows 6 ticks; on time it allows 5.
  EXPECT_LE(ticksAtCancel,
            std::chrono::duration_cast<std::chrono::milliseconds>(cancelledAfter).count() / 100)
      << "no tick before its time";
  EXPECT_EQ(ticks, ticksAtCancel) << "no tick after the cancellation";
}

TEST_F(DesktopGui, OpensOnlyWebAddressesWithTheOpener) {
  qm::testing::TempDir dir;
  // The script writes its first argument to a file without a trailing newline, so the comparison
  // at the end is exact and shows that %20 and the query reach the opener unchanged.
  std::string opener =
      dir.write("opener.sh", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + dir.file("arg") + "\"\n");
  ::chmod(opener.c_str(), 0755);
  app_->setURLOpener(opener);
  window_->show();
  std::optional<qm::Status> refused, opened;
  // The refusal is reported before openURL() returns: the loop is not running yet, and the result
  // is checked on the next line.
  app_->openURL("file:///etc/passwd", [&](qm::Status st) { refused = st; });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  app_->openURL("https://srv.example/clients/new?pairing_code=A%20B", [&](qm::Status st) {
    opened = st;
    app_->quit();
  });
  runFor(5s);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
  EXPECT_EQ(dir.read("arg"), "https://srv.example/clients/new?pairing_code=A%20B");
}

TEST_F(DesktopGui, DialogOutcomeArrivesAfterClosing) {
  window_->show();
  std::optional<bool> outcome;
  gui::Dialogs::Custom c;
  c.title = "Pair again?";
  c.confirmText = "Yes";
  c.dismissText = "No";
  c.onClosed = [&](bool yes) {
    outcome = yes;
    app_->quit();
  };
  auto id = window_->dialogs().custom(std::move(c));
  app_->after(200ms, [&] {
    // Nothing may be reported while the dialog is still open. close() then passes true as the
    // answer, as a press of the confirm button would.
    EXPECT_FALSE(outcome);
    EXPECT_EQ(window_->dialogs().count(), 1u);
    window_->dialogs().close(id, true);
  });
  // The outcome comes with a later frame; how soon depends on the machine's load.
  runFor(20s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_TRUE(window_->dialogs().empty());
}

// Adds a main view on top of a fake service. The view is made on the first call of view(), so a
// test can fill service_ beforehand and have the view start from that state.
class DesktopMainView : public DesktopGui {
 protected:
  MainView& view() {
    if (!view_) view_ = std::make_unique<MainView>(*app_, window_, service_, ShellHooks{});
    return *view_;
  }
  void TearDown() override {
    // The view holds references to the app and the window, so it has to go before the base class
    // destroys them.
    view_.reset();
    DesktopGui::TearDown();
  }
  FakeService service_;
  FakeTray tray_;
  std::unique_ptr<MainView> view_;
};

TEST_F(DesktopMainView, RefusedStartIsANoticeForFourSeconds) {
  service_.snapshot.Paired = true;
  service_.startError = "client still stopping; retry start shortly";
  window_->show();
  view().startOrResume();
  // The service's raw error is not shown as it is; the notice is its translation for the user.
  const std::string notice = texts_.UserError(service_.startError);
  EXPECT_EQ(view().statusText(), notice);
  view().refresh();
  EXPECT_EQ(view().statusText(), notice) << "a refresh keeps the notice";
  std::string at3s, at4s;
  app_->after(3s, [&] {
    view().refresh();
    at3s = view().statusText();
  });
  // The notice was set before this timer was armed, so at least 4.1 s have passed here and the 4 s
  // limit is behind it. The status line then falls back to the text for a paired, stopped client.
  app_->after(4100ms, [&] {
    view().refresh();
    at4s = view().statusText();
  });
  runFor(4200ms);
  EXPECT_EQ(at3s, notice);
  EXPECT_EQ(at4s, texts_.T("status.ready"));
}

TEST_F(DesktopMainView, TrayIconIsSetOnlyWhenItChanges) {
  view().attachTray(&tray_);
  EXPECT_EQ(tray_.iconSets, 1);
  EXPECT_EQ(tray_.lastIcon, &trayImage(TrayIcon::Pending));
  view().refresh();
  // The view does not count the icon set while attaching as known, so one repeat is expected.
  // After that the count rises only with a new icon: 3 for Fail and 4 for Okay.
  EXPECT_EQ(tray_.iconSets, 2) << "the first refresh after the tray exists sets the icon again";
  view().refresh();
  EXPECT_EQ(tray_.iconSets, 2);
  {
    std::lock_guard lock(service_.mu);
    service_.snapshot.Paired = true;
    service_.snapshot.Running = true;
    service_.snapshot.LastError = "boom";
  }
  view().refresh();
  EXPECT_EQ(tray_.lastIcon, &trayImage(TrayIcon::Fail));
  // LastError is still "boom" here: being connected outweighs an old error when the icon is
  // chosen.
  service_.snapshot.Connected = true;
  view().refresh();
  view().refresh();
  EXPECT_EQ(tray_.lastIcon, &trayImage(TrayIcon::Okay));
  EXPECT_EQ(tray_.iconSets, 4);
}

TEST_F(DesktopMainView, UpdateOfferFollowsTheReleaseCheck) {
  view().attachTray(&tray_);
  ASSERT_EQ(tray_.menu.items.size(), 10u) << "no update item while no update is known";
  EXPECT_EQ(tray_.item(8).label, "Version 1.4.2");
  EXPECT_FALSE(tray_.item(8).enabled);

  service_.update.Available = true;
  service_.update.Latest = "1.5.0";
  view().refreshUpdate();
  // The offer is inserted at index 9, between the version at 8 and Quit, which moves to 10. When
  // the offer goes away Quit is back at 9.
  ASSERT_EQ(tray_.menu.items.size(), 11u);
  EXPECT_EQ(tray_.item(9).label, texts_.T("update.available_short") + " 1.5.0");
  EXPECT_TRUE(tray_.item(9).enabled);

  service_.update = {};
  view().refreshUpdate();
  ASSERT_EQ(tray_.menu.items.size(), 10u);
  EXPECT_EQ(tray_.item(9).label, texts_.T("action.quit"));
}

TEST_F(DesktopMainView, CloseRequestHidesWithTrayAndQuitsWithout) {
  view().attachTray(&tray_);
  window_->show();
  view().onCloseRequest();
  EXPECT_FALSE(window_->visible());
  EXPECT_EQ(view().statusText(), texts_.T("notice.window_minimized"));
  EXPECT_FALSE(app_->quitting());

  tray_.item(0).action();  // "tray.open_window"
  EXPECT_TRUE(window_->visible());

  // The view asks the tray at each close request instead of remembering the answer from
  // attachTray(). Hiding the window without a tray would leave the user no way to bring it back.
  tray_.isDocked = false;  // the tray host went away
  view().onCloseRequest();
  EXPECT_TRUE(app_->quitting());
  EXPECT_TRUE(view().quitting());
  EXPECT_EQ(service_.stops, 1);
}

TEST_F(DesktopMainView, QuitFromTrayPausesWithoutMinimizedNotice) {
  view().attachTray(&tray_);
  window_->show();
  // Kept for the end of the test: neither quitting nor the close request after it may replace the
  // status text, least of all with the notice about the minimized window.
  const std::string before = view().statusText();
  tray_.menu.items.back().action();  // "action.quit"
  EXPECT_TRUE(app_->quitting());
  EXPECT_FALSE(window_->visible()) << "quitting hides the window at once";
  EXPECT_EQ(service_.stops, 1);
  view().onCloseRequest();  // a close request while quitting does nothing more
  EXPECT_EQ(service_.stops, 1);
  EXPECT_EQ(view().statusText(), before);
}

TEST_F(DesktopMainView, CopyCodeWithoutCodeLeavesClipboardAlone) {
  window_->show();
  app_->setClipboard("untouched");
  view().copyCode();
  EXPECT_EQ(view().statusText(), texts_.T("notice.no_pairing_code"));
  EXPECT_EQ(app_->clipboard(), "untouched");

  // The spaces around the code are there to show that it is trimmed before it reaches the
  // clipboard.
  service_.snapshot.PairingCode = "  QM7-4KD2 ";
  view().copyCode();
  EXPECT_EQ(view().statusText(), texts_.T("notice.pairing_code_copied"));
  EXPECT_EQ(app_->clipboard(), "QM7-4KD2");
}

TEST_F(DesktopMainView, ViewsFollowTheSnapshot) {
  EXPECT_EQ(view().lastState(), UIState::Pairing) << "the view refreshes once when it is made";
  EXPECT_EQ(view().statusText(), texts_.T("status.not_paired"));
  service_.snapshot.Paired = true;
  view().refresh();
  EXPECT_EQ(view().lastState(), UIState::Idle);
  // 10 of 100 bytes gives the 10%. Speed and time left are zero, so the status line leaves both
  // out.
  service_.snapshot.ActiveDownload = observe::DownloadSnapshot{"a.bin", 10, 100, 0, 0};
  view().refresh();
  EXPECT_EQ(view().lastState(), UIState::Downloading);
  EXPECT_EQ(view().statusText(), texts_.T("status.download") + " · a.bin · 10%");
}

// A failed pairing is no dead end: the card says why in the user's words, the code's actions are off, and
// Start asks for a new code; once one arrives the card shows it again.
TEST_F(DesktopMainView, PairingFailureSaysWhyAndStartAsksAgain) {
  // The old code stays in the snapshot, so the view has to hide it because of the status, not
  // because the code is empty. LastError is a technical text that the card must turn into the
  // message for an unreachable server.
  service_.snapshot.PairingStatus = "pairing_failed";
  service_.snapshot.PairingCode = "OLD-1";
  service_.snapshot.LastError =
      "register start: Post \"http://127.0.0.1:9/api/client/v1/register/start\": connection refused";
  window_->show();
  view().refresh();
  EXPECT_TRUE(view().pairFailureLabel().visible);
  EXPECT_EQ(view().pairFailureLabel().text, texts_.T("error.server_unreachable"));
  EXPECT_FALSE(view().pairCodeLabel().visible) << "a dead code is not offered";
  EXPECT_FALSE(view().copyCodeButton().enabled);
  EXPECT_FALSE(view().openPageButton().enabled);
  ASSERT_TRUE(view().primaryButton().enabled);
  EXPECT_EQ(view().statusText(), texts_.Status("pairing_failed"));

  view().primaryButton().onTap();
  EXPECT_EQ(service_.starts, 1);
  {
    std::lock_guard lock(service_.mu);
    service_.snapshot.PairingStatus = "pairing_waiting";
    service_.snapshot.PairingCode = "NEW-2";
  }
  // While the new code waits for approval Start is off again, so a second tap cannot ask for yet
  // another code.
  view().refresh();
  EXPECT_FALSE(view().pairFailureLabel().visible);
  EXPECT_TRUE(view().pairCodeLabel().visible);
  EXPECT_EQ(view().pairCodeLabel().text, "NEW-2");
  EXPECT_TRUE(view().copyCodeButton().enabled);
  EXPECT_TRUE(view().openPageButton().enabled);
  EXPECT_FALSE(view().primaryButton().enabled);
}

// Buttons squeezed to their icon still carry their name, read from the view after a frame was drawn.
TEST_F(DesktopMainView, IconOnlyButtonsHaveTheirLabelAsTooltip) {
  service_.snapshot.Paired = true;
  service_.update.Available = true;
  service_.update.Latest = "1.5.0";
  window_->show();
  view().refreshUpdate();
  // One loop: the first check once a frame was drawn at 700 wide, the second once frames were drawn after a
  // resize to 1200 (how soon they come depends on the machine's load).
  int iconOnly = 0;
  std::vector<std::string> wideTips;
  bool narrowChecked = false;
  std::uint64_t framesAtResize = 0;
  gui::App::TimerId poll = 0;
  poll = app_->every(100ms, [&] {
    if (!narrowChecked) {
      // Whether a button shrinks to its icon is decided while drawing, so before the first frame
      // iconOnly says nothing.
      if (app_->framesDrawn() == 0) return;
      narrowChecked = true;
      for (const gui::Button* b : view().headerButtons()) {
        SCOPED_TRACE(b->text);
        if (b->iconOnly && b->icon != gui::Icon::None) {
          ++iconOnly;
          EXPECT_EQ(b->tooltip(), b->text);
        } else {
          EXPECT_EQ(b->tooltip(), "") << "a button that shows its text needs no tooltip";
        }
      }
      window_->resize(1200, 520);
      framesAtResize = app_->framesDrawn();
      return;
    }
    // A frame after the resize may still have been laid out at the old width. The check is
    // therefore repeated on each tick until all six tooltips are empty, and wideTips keeps the
    // last sample for the message if that does not happen in time.
    if (app_->framesDrawn() <= framesAtResize) return;
    wideTips.clear();
    for (const gui::Button* b : view().headerButtons()) wideTips.push_back(b->tooltip());
    if (wideTips == std::vector<std::string>(6, "")) {
      app_->cancelTimer(poll);
      app_->quit();
    }
  });
  runFor(20s);
  EXPECT_EQ(iconOnly, 4) << "Start, Pause, Settings and Pair again shrink beside the update offer";
  EXPECT_EQ(wideTips, std::vector<std::string>(6, "")) << "with room, every button shows its text";
}

// A long file name gives way in its middle: percentage, speed and time left stay on the status line, and
// the progress bar carries the percentage, rounded down.
TEST_F(DesktopMainView, LongFileNameKeepsTheNumbersInSight) {
  const std::string name = "Audit/big-episode-with-a-rather-long-name-S01E01-1080p-WEB-DL.mkv";
  service_.snapshot.Paired = true;
  service_.snapshot.Running = true;
  // 2999 of 10000 is 29.99%, which must show as 29% and not 30%. 2.5e6 bytes a second divided by
  // 1048576 is 2.38, shown as 2.4 MB/s.
  service_.snapshot.ActiveDownload = observe::DownloadSnapshot{name, 2999, 10000, 2.5e6, 200};
  window_->resize(520, 520);
  window_->show();
  view().refresh();
  // The screenshot is taken while the loop still draws the window.
  std::jthread shooter;
  // The screenshot program runs on its own thread, because waiting for it here would block the
  // loop and stop the drawing. Its result is not checked; the loop is told to quit either way.
  app_->after(300ms, [&] {
    shooter = std::jthread([this, post = app_->poster()] {
      runProcess({"import", "-window", "root", std::filesystem::current_path() / "desktop_long_name.png"},
                 x_->env(), 20s);
      post([this] { app_->quit(); });
    });
  });
  runFor(25s);
  // Assigning an empty thread joins the old one, so the screenshot is finished before the view is
  // inspected and torn down.
  shooter = {};
  const std::string shown = view().statusShown();
  // statusText() keeps the whole name, while statusShown() is what fitted into the 520 wide
  // window; the checks below are about the second.
  EXPECT_NE(view().statusText().find(name), std::string::npos);
  EXPECT_EQ(shown.find(name), std::string::npos) << "the name cannot fit whole: " << shown;
  EXPECT_NE(shown.find("…"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" · 29% · 2.4 MB/s · ETA "), std::string::npos) << shown;
  EXPECT_EQ(shown.rfind(texts_.T("status.download") + " · Audit/", 0), 0u) << "the name keeps its start";
  EXPECT_NE(shown.find(".mkv · 29%"), std::string::npos) << "and its end";
  EXPECT_EQ(view().progressBar().label, "29%");
}

}  // namespace
}  // namespace qm::desktop
