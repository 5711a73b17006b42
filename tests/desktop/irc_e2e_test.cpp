// The program's service and shell (as the program entry puts them together) on a private X server, with an
// IRC network seeded through the configuration file: the IRC settings dialog, opened from the settings
// dialog's IRC button, edits the network, its nick, its credentials and the reverse-DCC settings; after a
// restart from the files the dialog shows them again, the credentials by presence only, and the files hold
// no secret in clear.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/bootstrap.h"
#include "config/load.h"
#include "config/persist.h"
#include "desktop/irc_settings_dialog.h"
#include "desktop/main_view.h"
#include "desktop/nickserv_dialog.h"
#include "desktop/settings_dialog.h"
#include "desktop/shell.h"
#include "desktop_fixture.h"
#include "fake_server.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;

constexpr const char* kNickServPassword = "Tr0ub4dor-nickserv";
constexpr const char* kSASLUser = "sasl-account-name";
constexpr const char* kSASLPassword = "c0rrect-horse-sasl";

struct Session {
  MainView* view = nullptr;
  SettingsDialog* settings = nullptr;
  IRCSettingsDialog* irc = nullptr;
};

class IRCE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::openDisplay(x_, {"Xvfb", "xdotool", "import"}); !why.empty()) GTEST_SKIP() << why;
    testing::programEnvironment(env_, dir_.path(), *x_);
    ASSERT_TRUE(server_.start());
    path_ = dir_.path() + "/config/quillmoss/client.json";
    std::filesystem::create_directories(dir_.path() + "/downloads");
  }

  // One start of the program from the configuration file, step called on the GUI thread every 100 ms (once
  // the IRC settings dialog is there) until it returns true; false when the limit passed first.
  bool runProgram(const std::function<bool(Session&)>& step, std::chrono::seconds limit = 60s,
                  bool tray = false, const std::function<void(app::BootstrapOptions&)>& boot = {}) {
    config::Config cfg;
    cfg.ConfigPath = path_;
    if (!config::loadFromFile(cfg, path_)) return false;
    cfg.ConfigPath = path_;
    Session s;
    return testing::runProgram(
        cfg, beside_,
        [&](ShellDeps& deps, app::Service&) {
          deps.options.tray = tray;
          deps.options.onWindows = [&](ActivityWindow&, SettingsDialog& d) { s.settings = &d; };
          deps.options.onIRCWindows = [&](IRCSettingsDialog& d, NickServDialog&) { s.irc = &d; };
        },
        [&](MainView& view) {
          s.view = &view;
          return s.irc && step(s);
        },
        limit, boot);
  }
  void beside(std::function<void()> fn) { beside_.run(std::move(fn)); }
  void shot(const std::string& name) {
    std::this_thread::sleep_for(700ms);
    testing::takeShot(*x_, name);
  }
  void click(const gui::Button::Rect& r) { testing::clickIn(*x_, "quillmoss-client", r); }
  // Opens the tray menu with a click on the docked icon and closes it with a second click: how long each
  // took to show on the screen (-1 when the menu did not open or close) and when it was seen closed.
  void trayClick(std::atomic<long long>& openMs, std::atomic<long long>& closeMs,
                 std::atomic<std::chrono::steady_clock::rep>& closedAt) {
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    auto icon = x_->dockedIcon();
    if (!icon) return;
    const testing::XServer::Geometry at = x_->geometry(*icon);
    const auto t0 = Clock::now();
    x_->clickAt(at.x + at.w / 2, at.y + at.h / 2);
    if (!x_->waitWindow("quillmoss menu", testing::kScreenLimit)) return;
    openMs = since(t0);
    const auto t1 = Clock::now();
    x_->clickAt(at.x + at.w / 2, at.y + at.h / 2);
    if (!testing::waitUntil([&] { return !x_->waitWindow("quillmoss menu", 0ms); })) return;
    closeMs = since(t1);
    closedAt = Clock::now().time_since_epoch().count();
  }
  // The stored settings of a paired client with one TLS network; change, when given, adds to them.
  void seed(const std::string& network, const std::string& nick,
            const std::function<void(config::IRCNetwork&)>& change = {}) {
    config::Config seed;
    seed.ConfigPath = path_;
    seed.ServerBaseURL = server_.baseURL();
    seed.ClientName = "desk-irc";
    seed.ClientID = "c1";
    seed.ClientToken = "t1";
    seed.DownloadDir = dir_.path() + "/downloads";
    seed.InstanceID = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
    config::IRCNetwork n;
    n.Host = network;
    n.TLS = true;
    n.Nick = nick;
    if (change) change(n);
    seed.IRC.Networks = {n};
    ASSERT_TRUE(config::Persist(seed));
  }

  std::optional<testing::XServer> x_;
  TempDir dir_;
  std::deque<ScopedEnv> env_;
  fakeserver::FakeServer server_;
  std::string path_;
  testing::Beside beside_;
};

TEST_F(IRCE2E, EditsMadeInTheDialogSurviveARestartAndNoSecretIsShownOrStoredInClear) {
  ASSERT_TRUE(server_.loadScenario(Json{{"credentials", {{{"client_id", "c1"}, {"client_token", "t1"}}}},
                                        {"lease", {{"retry_after_seconds", 60}}}}));
  seed("irc.example.org", "deskUser", [](config::IRCNetwork& n) {
    n.Name = "Example";
    n.Channels = {"#books"};
    n.Username = "deskUser";
  });

  // First start: settings dialog, a click on its IRC button, the edits, Save.
  enum class Step { Start, SettingsOpen, Editing, Saved } step = Step::Start;
  ASSERT_TRUE(runProgram([&](Session& s) {
    switch (step) {
      case Step::Start:
        s.view->openSettings();
        step = Step::SettingsOpen;
        return false;
      case Step::SettingsOpen: {
        auto* form = s.settings->form();
        if (!form || form->openIRC.lastRect().w == 0 || !beside_.done()) return false;
        if (s.irc->form()) {
          step = Step::Editing;
          return false;
        }
        EXPECT_TRUE(form->openIRC.enabled);
        beside([this, r = form->openIRC.lastRect()] { click(r); });
        return false;
      }
      case Step::Editing: {
        auto* f = s.irc->form();
        f->name.setText("Example Net");
        f->port.setText("7000");
        f->nick.setText("deskUser2");
        f->username.setText("desk2");
        f->nickServPassword.setText(kNickServPassword);
        f->nickServ.setChecked(true);
        f->sasl.setChecked(true);
        f->saslUsername.setText(kSASLUser);
        f->saslPassword.setText(kSASLPassword);
        f->reverseDCC.setChecked(true);
        f->dccMin.setText("41000");
        f->dccMax.setText("41010");
        f->defaultNick.setText("deskDefault");
        s.irc->save();
        step = Step::Saved;
        return false;
      }
      case Step::Saved:
        return s.view->statusText() == s.view->texts().T("notice.irc_settings_saved");
    }
    return false;
  }));

  // The configuration file holds no credential; the secrets file (the user's own, mode 0600) holds the
  // passwords only in protected form.
  const std::string configText = qm::testing::readTextFile(path_);
  for (const char* secret : {kNickServPassword, kSASLUser, kSASLPassword})
    EXPECT_EQ(configText.find(secret), std::string::npos) << "client.json holds " << secret;
  const std::string secretsText = qm::testing::readTextFile(config::secretsPath(path_));
  for (const char* secret : {kNickServPassword, kSASLPassword})
    EXPECT_EQ(secretsText.find(secret), std::string::npos) << "irc-secrets.json holds " << secret;

  // Second start from the files: the dialog shows what was saved, the secrets by presence only.
  bool opened = false, shotTaken = false;
  ASSERT_TRUE(runProgram([&](Session& s) {
    if (!opened) {
      s.irc->recordDrawnTexts(true);
      s.irc->open(*s.view);
      s.irc->form()->advanced.open = {true, true};
      gui::markChanged();
      opened = true;
      return false;
    }
    auto* f = s.irc->form();
    if (f->lastDrawn.empty()) return false;
    if (!shotTaken) {
      shotTaken = true;
      beside([this] { shot("irc_e2e_after_restart.png"); });
      return false;
    }
    if (!beside_.done()) return false;
    EXPECT_EQ(f->name.text, "Example Net");
    EXPECT_EQ(f->port.text, "7000");
    EXPECT_EQ(f->nick.text, "deskUser2");
    EXPECT_EQ(f->username.text, "desk2");
    EXPECT_FALSE(f->nickServ.checked) << "a new nick switches NickServ off, even with a new password";
    EXPECT_TRUE(f->sasl.checked);
    EXPECT_TRUE(f->reverseDCC.checked);
    EXPECT_EQ(f->dccMin.text, "41000");
    EXPECT_EQ(f->dccMax.text, "41010");
    EXPECT_EQ(f->defaultNick.text, "deskDefault");
    EXPECT_EQ(f->channels.text, "#books");
    EXPECT_EQ(f->credentials.text,
              "Saved credentials:\n- irc.example.org: NickServ password saved, SASL access saved");
    for (const char* secret : {kNickServPassword, kSASLUser, kSASLPassword}) {
      EXPECT_EQ(f->lastDrawn.find(secret), std::string::npos) << secret;
    }
    const config::IRCConfig irc = s.view->service().IRCConfig();
    EXPECT_EQ(irc.Networks.at(0).NickServ.Password, kNickServPassword) << "opened from its protected form";
    EXPECT_EQ(irc.Networks.at(0).SASL.Username, kSASLUser);
    s.irc->close();
    return true;
  }));
}

// A save whose writes take seconds (a slow disk: the configuration holder's write is slowed): the window
// goes on drawing, the tray menu opens and closes while the write is still under way, the dialog says it is
// saving, and the notice comes once the files are written. A GUI thread that waits for the write stops for
// the whole 6 s; the bounds below are set from that, not from how fast a quiet machine draws.
TEST_F(IRCE2E, ASlowSaveNeitherStopsTheWindowNorTheTray) {
  if (!testing::haveTools({"trayer"})) GTEST_SKIP() << "trayer missing";
  testing::TrayHost trayHost;
  ASSERT_TRUE(trayHost.start(*x_)) << "trayer did not start";
  ASSERT_TRUE(server_.loadScenario(Json{{"credentials", {{{"client_id", "c1"}, {"client_token", "t1"}}}},
                                        {"lease", {{"retry_after_seconds", 60}}}}));
  seed("irc.slow.example", "slowOwl");
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWrite = 6s;
  std::atomic<bool> slow{false}, trayDone{false};
  // When the first slowed write let go and when the tray menu was seen closed, as time since the epoch.
  std::atomic<Clock::rep> writeEnded{0}, trayClosedAt{0};
  auto boot = [&](app::BootstrapOptions& o) {
    o.makeFactory = [&](const std::shared_ptr<api::Client>& api, const std::shared_ptr<app::ConfigHolder>& h,
                        const std::shared_ptr<runtime::ConfigManager>& settings) {
      h->persist = [&](const config::Config& c) {
        if (slow) {
          std::this_thread::sleep_for(kWrite);
          // The write also lasts until the tray menu has opened and closed (or that step gave up): on a busy
          // machine the clicks themselves may take seconds.
          testing::waitUntil([&] { return trayDone.load(); }, 45s);
          Clock::rep unset = 0;
          writeEnded.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
        }
        return config::Persist(c);
      };
      return app::makeRunnerFactory(api, h, settings);
    };
  };

  enum class Step { Open, Saving, Done } step = Step::Open;
  Clock::time_point saveStarted;
  // The GUI thread's timer while the save runs, with the frames drawn by then.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> ticks;
  std::atomic<long long> trayOpenMs{-1}, trayCloseMs{-1};
  std::string savingText;
  ASSERT_TRUE(runProgram(
      [&](Session& s) {
        switch (step) {
          case Step::Open: {
            if (!s.irc->form()) {
              s.irc->open(*s.view);
              return false;
            }
            s.irc->form()->realname.setText("Slow Disk");
            slow = true;
            saveStarted = Clock::now();
            ticks.emplace_back(saveStarted, s.view->app().framesDrawn());
            s.irc->save();
            savingText = s.irc->form() ? s.irc->form()->status.text : "";
            step = Step::Saving;
            // The tray while the save is being written: its menu opens and closes as always.
            beside([&] {
              trayClick(trayOpenMs, trayCloseMs, trayClosedAt);
              trayDone = true;
            });
            return false;
          }
          case Step::Saving:
            ticks.emplace_back(Clock::now(), s.view->app().framesDrawn());
            gui::markChanged();  // a frame per tick, drawn only when the GUI thread is free
            if (s.view->statusText() != s.view->texts().T("notice.irc_settings_saved") || !beside_.done())
              return false;
            step = Step::Done;
            return true;
          case Step::Done:
            return true;
        }
        return false;
      },
      60s, true, boot));

  const auto saveTook = ticks.back().first - saveStarted;
  EXPECT_GE(saveTook, kWrite) << "the write was slowed";
  EXPECT_EQ(savingText, "Saving…");
  ASSERT_NE(writeEnded.load(), 0) << "the slowed write never ran";
  const Clock::time_point written{Clock::duration(writeEnded.load())};
  Clock::duration worstGap{0};
  std::uint64_t framesWhileWriting = 0;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    worstGap = std::max(worstGap, ticks[i].first - ticks[i - 1].first);
    if (ticks[i].first <= written) framesWhileWriting = ticks[i].second - ticks[0].second;
  }
  const auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf(
      "slow save: %lld ms (written after %lld ms), %zu timer ticks, worst gap %lld ms, %llu frames while "
      "writing, %llu in all, tray menu open %lld ms, close %lld ms\n",
      ms(saveTook), ms(written - saveStarted), ticks.size(), ms(worstGap),
      static_cast<unsigned long long>(framesWhileWriting),
      static_cast<unsigned long long>(ticks.back().second - ticks[0].second), trayOpenMs.load(),
      trayCloseMs.load());
  // A window that waits for the write stops for all of its 6 s; beside one busy loop per core, with the
  // suite's other windows drawing, a free one was seen to stop for up to 2.0 s between two ticks (the tray
  // menu made anew on a shared core). Half the write lies between the two with a margin on each side.
  EXPECT_LT(ms(worstGap), ms(kWrite) / 2) << "the GUI thread stopped while the save was written";
  // A window that waits for the write draws no frame while it lasts. Beside one busy loop per core, with the
  // suite's other windows drawing too, this one drew 7 to 9 frames in a 3.5 to 3.9 s write (each tick draws
  // it, and the tray menu made anew on the way): five in 6 s is far below what a third of a core gives.
  EXPECT_GE(framesWhileWriting, 5u) << "frames were drawn throughout the write";
  EXPECT_GE(trayOpenMs.load(), 0) << "the tray menu did not open";
  EXPECT_GE(trayCloseMs.load(), 0) << "the tray menu did not close";
  EXPECT_LE(trayClosedAt.load(), writeEnded.load()) << "the tray menu waited for the write";
  config::Config disk;
  ASSERT_TRUE(config::loadFromFile(disk, path_));
  ASSERT_EQ(disk.IRC.Networks.size(), 1u);
  EXPECT_EQ(disk.IRC.Networks[0].Realname, "Slow Disk");
}

}  // namespace
}  // namespace qm::desktop
