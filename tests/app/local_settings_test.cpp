// Local settings changes: what is stored, what is persisted, and when a run is shut down and started again.
#include <fstream>

#include "app/service.h"
#include "app_fixture.h"
#include "config/persist.h"
#include "localization/localizer.h"
#include "worker/runner.h"

namespace qm::apptest {
namespace {

class LocalSettings : public AppTest {
 protected:
  void make(config::Config cfg) {
    holder = std::make_shared<app::ConfigHolder>();
    holder->cfg = std::move(cfg);
    ASSERT_TRUE(config::Persist(holder->cfg));
    api = api::Client::New(holder->cfg.ServerBaseURL, holder->cfg.ClientID, holder->cfg.ClientToken);
    state = observe::NewState(holder->cfg.ServerBaseURL, holder->cfg.ClientID, holder->cfg.ClientName, 200);
    app::ServiceOptions options;
    options.console = [](std::string_view) {};
    // Each run notes the folder its runner would be built with (the factory reads the record the same way).
    ctl->onRun = [this] {
      std::lock_guard l(holder->mu);
      std::lock_guard c(ctl->m);
      folders.push_back(holder->cfg.DownloadDir);
    };
    svc = std::make_unique<app::Service>(holder, buildinfo::Current(), api, state, localization::New("en"),
                                         fakeFactory(ctl), options);
  }
  Status save(const std::string& folder, config::IRCConfig irc = {}) {
    return svc->UpdateLocalSettings(folder, irc, irc.AutoRegister, irc.RegistrationEmail);
  }
  std::string folder() { return svc->DownloadDir(); }
  int started() {
    std::lock_guard l(ctl->m);
    return ctl->started;
  }

  std::shared_ptr<RunControl> ctl = std::make_shared<RunControl>();
  std::shared_ptr<app::ConfigHolder> holder;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<observe::State> state;
  std::vector<std::string> folders;  // guarded by ctl->m
  LogCapture logs;
  // Declared last, so it goes first: its runs write to the members above until it has ended them.
  std::unique_ptr<app::Service> svc;
};

TEST(CleanFolderPath, TrimsAndResolvesLexically) {
  const std::pair<const char*, const char*> cases[] = {
      {"  /srv/media/  ", "/srv/media"},
      {"/srv//media/./tv/../movies/", "/srv/media/movies"},
      {"/..", "/"},
      {"/", "/"},
      {"downloads/", "downloads"},
      {"a/..", "."},
      {"../shared/x/..", "../shared"},
      {"\t./dl\n", "dl"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(app::cleanFolderPath(in), want) << in;
}

TEST_F(LocalSettings, IdleSavePersistsCleanedValuesAndStartsNothing) {
  make(baseConfig());
  config::IRCConfig irc;
  irc.DefaultNick = "  ";  // blank: the service derives one
  config::IRCNetwork net;
  net.Name = " Rizon ";
  net.Host = "irc.example.net";
  net.Channels = {"#a"};
  irc.Networks.push_back(net);
  irc.AutoRegister = false;  // the arguments, not these fields, decide
  irc.RegistrationEmail = "ignored@x.org";
  ASSERT_TRUE(svc->UpdateLocalSettings(" " + dir.path() + "/new//place/../films/ ", irc, true, " me@x.org "));

  EXPECT_EQ(folder(), dir.path() + "/new/films");
  const config::Config disk = onDisk();
  EXPECT_EQ(disk.DownloadDir, dir.path() + "/new/films");
  EXPECT_EQ(disk.IRC.DefaultNick, "tester") << "derived from the client name";
  ASSERT_EQ(disk.IRC.Networks.size(), 1u);
  EXPECT_EQ(disk.IRC.Networks[0].Name, "Rizon");
  EXPECT_GT(disk.IRC.Networks[0].Port, 0) << "defaults applied";
  const config::IRCConfig stored = svc->IRCConfig();
  EXPECT_TRUE(stored.AutoRegister);
  EXPECT_EQ(stored.RegistrationEmail, "me@x.org");
  EXPECT_EQ(ctl->built, 0);
  EXPECT_FALSE(svc->running());
}

TEST_F(LocalSettings, RefusalsLeaveRecordAndRunAlone) {
  make(baseConfig());
  const std::string before = folder();
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));

  auto blank = save(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "download path missing");
  EXPECT_EQ(localization::New("en").UserError(blank.error().text()),
            localization::New("en").T("error.download_directory_missing"));

  // Persisting fails where the configuration folder is a file: nothing is stored and the run goes on.
  {
    std::lock_guard l(holder->mu);
    holder->cfg.ConfigPath = dir.write("blocker", "x") + "/client.json";
  }
  auto unwritable = save(dir.path() + "/elsewhere");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().text().starts_with("persist local settings: ")) << unwritable.error().text();

  EXPECT_EQ(folder(), before);
  EXPECT_TRUE(svc->running());
  EXPECT_TRUE(ctl->modes.empty()) << "the run was not stopped";
  EXPECT_EQ(svc->UpdateArchiveOptions({}).error().text(), "archive_settings_managed_by_server");
}

TEST_F(LocalSettings, SaveWhileRunningRestartsWithTheNewestValuesOnceTheOldRunEnded) {
  make(baseConfig());
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
  ctl->closeGate();  // the old run is still releasing its job

  ASSERT_TRUE(save(dir.path() + "/first"));
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->modes.size() == 1; }));
  EXPECT_EQ(ctl->modes[0], "shutdown") << "the job is released as a shutdown";
  EXPECT_FALSE(svc->running());
  EXPECT_FALSE(state->Snapshot().Running);
  ASSERT_TRUE(save(dir.path() + "/second")) << "a change while the restart is pending only stores";
  EXPECT_EQ(ctl->modes.size(), 1u);

  ctl->openGate();
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 2; }));
  EXPECT_TRUE(svc->running());
  std::this_thread::sleep_for(200ms);  // a second restart would have begun by now
  std::lock_guard l(ctl->m);
  EXPECT_EQ(ctl->started, 2) << "one restart";
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1], dir.path() + "/second");
}

TEST_F(LocalSettings, PauseOrShutdownBeforeTheOldRunEndedCancelsTheRestart) {
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "pause" : "shutdown");
    ctl = std::make_shared<RunControl>();
    folders.clear();
    make(baseConfig());
    ASSERT_TRUE(svc->Start());
    ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
    ctl->closeGate();
    ASSERT_TRUE(save(dir.path() + "/moved"));
    ASSERT_TRUE(pause ? svc->Pause() : svc->Shutdown());
    ctl->openGate();
    ASSERT_TRUE(svc->WaitStopped(Context::background()));
    std::this_thread::sleep_for(300ms);  // time for a restart that should not come
    EXPECT_EQ(started(), 1);
    EXPECT_FALSE(svc->running());
    EXPECT_EQ(folder(), dir.path() + "/moved") << "the change itself stays";
    svc.reset();
  }
}

TEST_F(LocalSettings, RestartRefusedAfterTheEndingRunPausedAuthenticationIsLogged) {
  make(baseConfig());
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
  {
    std::lock_guard l(ctl->m);
    ctl->endAfterCancel = true;
    ctl->endWith = Error(worker::ErrAuthenticationSuspended);
  }
  ASSERT_TRUE(save(dir.path() + "/moved"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (logs.count("restart after IRC settings change failed: ") == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(
      logs.text().find(std::string("restart after IRC settings change failed: ") + app::kAuthPausedText),
      std::string::npos)
      << logs.text();
  EXPECT_EQ(started(), 1);
}

TEST_F(LocalSettings, IRCConfigCopiesShareNoList) {
  config::Config cfg = baseConfig();
  config::IRCNetwork net;
  net.Name = "net";
  net.Host = "h";
  net.Channels = {"#one"};
  cfg.IRC.Networks.push_back(net);
  make(cfg);
  config::IRCConfig a = svc->IRCConfig();
  config::IRCConfig b = svc->IRCConfig();
  a.Networks[0].Channels[0] = "#changed";
  a.Networks.push_back({});
  EXPECT_EQ(b.Networks.size(), 1u);
  EXPECT_EQ(b.Networks[0].Channels[0], "#one");
  EXPECT_EQ(svc->IRCConfig().Networks[0].Channels[0], "#one");
}

}  // namespace
}  // namespace qm::apptest
