// Bootstrap against the test server: the order of its checks, the authentication pause, the one settings
// refresh, the IRC defaults, the log routing; and the release check on top of the service.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "app/bootstrap.h"
#include "app_fixture.h"
#include "base/files.h"
#include "config/persist.h"
#include "observe/log_writer.h"

namespace qm::apptest {
namespace {

// Runs Bootstrap inside the test process with fake runners. ctl counts what the service builds and
// starts, settings is the manager handed to the runner factory, and logs captures the log lines.
class Boot : public AppTest {
 protected:
  // A destructor body runs before the members are destroyed, so the log writer is taken out while
  // logs and the other members still exist.
  ~Boot() override { observe::removeLogWriter(); }

  // Filling settings is a side effect: it is set when Bootstrap calls makeFactory, so tests read
  // it only after a successful boot. The console is silenced.
  Result<app::BootstrapResult> boot(config::Config cfg) {
    app::BootstrapOptions options;
    options.service.console = [](std::string_view) {};
    options.makeFactory = [this](const auto&, const auto&, const std::shared_ptr<runtime::ConfigManager>& s) {
      settings = s;
      return fakeFactory(ctl);
    };
    return app::Bootstrap(std::move(cfg), buildinfo::Current(), options);
  }
  // Counts since the server started, so a test with two boots sees the sum of both.
  std::size_t configRequests() { return server.requests("/api/client/v1/config").size(); }

  // Shared because the factory and each fake run keep their own reference to it.
  std::shared_ptr<RunControl> ctl = std::make_shared<RunControl>();
  std::shared_ptr<runtime::ConfigManager> settings;
  LogCapture logs;
};

TEST_F(Boot, RefusesMissingSettingsAndAddressesThatWouldSendTheTokenInClear) {
  struct Case {
    const char* url;
    const char* dir;
    const char* error;  // empty: bootstrap succeeds
  };
  int n = 0;
  for (Case c : {
           Case{"", "", "SERVER_BASE_URL missing"},
           Case{"  ", "/d", "SERVER_BASE_URL missing"},
           Case{"https://q.example", "", "DOWNLOAD_DIR missing"},
           Case{"http://q.example", "/d",
                "SERVER_BASE_URL must use https (plain http only to a loopback host)"},
           Case{"http://10.0.0.7:8080", "/d",
                "SERVER_BASE_URL must use https (plain http only to a loopback host)"},
           Case{"http://localhost.q.example", "/d",
                "SERVER_BASE_URL must use https (plain http only to a loopback host)"},
           Case{"ftp://127.0.0.1", "/d",
                "SERVER_BASE_URL must use https (plain http only to a loopback host)"},
           Case{"q.example:443", "/d", "SERVER_BASE_URL is not a valid address"},
           Case{"https://q.example/", "/d", ""},
           Case{"http://127.0.0.1:9", "/d", ""},
           Case{"http://127.8.9.10", "/d", ""},
           Case{"HTTP://LocalHost:9", "/d", ""},
           Case{"http://[::1]:9", "/d", ""},
       }) {
    SCOPED_TRACE(c.url);
    // Without credentials there is no settings refresh, so the accepted addresses need no server
    // behind them.
    config::Config cfg = baseConfig("", "");
    // A separate path for each case: a file saved by an accepted case would otherwise spoil the
    // check that a refused one saves nothing.
    cfg.ConfigPath = dir.path() + "/case" + std::to_string(++n) + "/client.json";
    cfg.ServerBaseURL = c.url;
    cfg.DownloadDir = c.dir;
    auto res = boot(cfg);
    // Tests the first character, which is the terminating zero for an empty text.
    if (*c.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), c.error);
      EXPECT_FALSE(std::filesystem::exists(cfg.ConfigPath)) << "refused before anything is saved";
    } else {
      EXPECT_TRUE(res) << res.error().text();
    }
  }
}

// Saves killed before their rename left copies of the protected credentials; the start removes those that
// are ours and old, and nothing else.
TEST_F(Boot, StaleTemporaryFilesOfKilledSavesGoAtTheStart) {
  config::Config cfg = baseConfig();
  ASSERT_TRUE(config::Persist(cfg));
  const std::string conf = dir.path() + "/config/quillmoss/", data = dir.path() + "/data/quillmoss/";
  const std::string hex = "0123456789abcdef";
  // Access and modification time, both two minutes back, which is old enough for the removal.
  struct timespec past[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  auto leave = [&](const std::string& path, bool old) {
    ASSERT_TRUE(writeFileSynced(path, "{\"client_token\":\"QMDP...\"}"));
    if (old) ::utimensat(AT_FDCWD, path.c_str(), past, 0);
  };
  ASSERT_TRUE(makeDirs(data, 0700));
  // One leftover for each kind of file: the configuration and the IRC secrets in the config
  // folder, and the key in the data folder, whose name starts with a dot.
  const std::vector<std::string> gone = {conf + "client.json.tmp-" + hex,
                                         conf + "irc-secrets.json.tmp-" + hex,
                                         data + ".protect.key.tmp-" + hex};
  // Each is spared for one reason of its own: the first is fresh, the second has "mine" instead of
  // the hex suffix, the third does not belong to a file of ours.
  const std::vector<std::string> kept = {conf + "client.json.tmp-fedcba9876543210",  // fresh
                                         conf + "client.json.tmp-mine", conf + "notes.tmp-" + hex};
  for (const auto& p : gone) leave(p, true);
  // Only the first is left fresh. The other two are aged as well, so that their names alone must
  // save them.
  leave(kept[0], false);
  for (std::size_t i = 1; i < kept.size(); ++i) leave(kept[i], true);

  ASSERT_TRUE(boot(cfg));
  for (const auto& p : gone) EXPECT_FALSE(fileExists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fileExists(p)) << p;
}

TEST_F(Boot, StoredRevocationBecomesAPauseBeforeAnythingElse) {
  config::Config cfg = baseConfig();
  // Three hours back, so that the comparison below can tell a pause that takes over the time of
  // the revocation from one stamped with the time of the start.
  Time revoked = now() - std::chrono::hours(3);
  cfg.RevokedAt = revoked;
  auto res = boot(cfg);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->state->Snapshot().LastError, app::kAuthPausedText);
  config::Config disk = onDisk();
  ASSERT_TRUE(disk.AuthPausedAt.has_value());
  EXPECT_EQ(formatRFC3339(*disk.AuthPausedAt), formatRFC3339(revoked));
  EXPECT_EQ(configRequests(), 0u) << "no refresh while paused";
  // A pause does not make Bootstrap fail; it is Start that refuses. The caller therefore still
  // gets a state that can show the reason.
  auto st = res->service->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), app::kAuthPausedText);
}

TEST_F(Boot, RePairingClearsTheCredentialsAndDerivesNoPause) {
  config::Config cfg = baseConfig();
  // A revocation would normally become a pause, as in the test before. RePair has to win, or the
  // client could not pair again.
  cfg.RevokedAt = now();
  cfg.PairedAt = now();
  cfg.RePair = true;
  auto res = boot(cfg);
  ASSERT_TRUE(res);
  config::Config disk = onDisk();
  EXPECT_EQ(disk.ClientID, "");
  EXPECT_EQ(disk.ClientToken, "");
  EXPECT_FALSE(disk.RevokedAt || disk.AuthPausedAt || disk.PairedAt);
  // The instance id is no credential and outlives the new pairing.
  EXPECT_EQ(disk.InstanceID, cfg.InstanceID);
  EXPECT_EQ(configRequests(), 0u) << "nothing to refresh without credentials";
}

TEST_F(Boot, PlainSecretsFromAnOlderFileAreWrittenBackProtected) {
  std::filesystem::create_directories(dir.path() + "/config/quillmoss");
  dir.write("config/quillmoss/client.json",
            R"({"server_base_url":"http://127.0.0.1:9","client_id":"c1","client_token":"plain-token-1"})");
  // Stands for the record loaded from the file just written, so the token has to be the same in
  // both.
  config::Config cfg = baseConfig("c1", "plain-token-1");
  cfg.IRC.DefaultNick = "tester";  // nothing else of bootstrap would save the record
  app::BootstrapOptions options;
  options.service.console = [](std::string_view) {};
  options.makeFactory = [this](const auto&, const auto&, const auto&) { return fakeFactory(ctl); };
  // boot() leaves this option alone, which is why Bootstrap is called directly here.
  options.protectPlainSecrets = true;
  ASSERT_TRUE(app::Bootstrap(cfg, buildinfo::Current(), options));
  EXPECT_EQ(dir.read("config/quillmoss/client.json").find("plain-token-1"), std::string::npos);
  EXPECT_EQ(onDisk().ClientToken, "plain-token-1") << "still readable through the protection";
}

// The server revokes the client at the refresh: the pause is persisted, bootstrap still succeeds, and no
// start is allowed, in this process or the next.
TEST_F(Boot, RevocationAtTheRefreshPersistsAPauseThatRefusesTheNextStart) {
  ASSERT_TRUE(server.loadScenario(Json{{"revoked", {"c9"}}}));
  auto res = boot(baseConfig("c9", "t9"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(configRequests(), 1u);
  EXPECT_EQ(res->state->Snapshot().LastError, "authentication paused: client revoked; re-pair required");
  EXPECT_EQ(logs.count("runtime config refresh failed, using local defaults: "), 1);
  config::Config disk = onDisk();
  EXPECT_TRUE(disk.RevokedAt.has_value());
  EXPECT_TRUE(disk.AuthPausedAt.has_value());
  EXPECT_FALSE(res->service->Start());
  // Ends the first service before the second boot, which plays the next process.
  res->service.reset();

  // Starts from the file alone, so whatever the first boot kept only in memory is lost, as it
  // would be after a real restart.
  auto next = boot(onDisk());
  ASSERT_TRUE(next);
  auto st = next->service->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), app::kAuthPausedText);
  EXPECT_EQ(configRequests(), 1u) << "the paused process asks nothing";
  // Neither service got as far as making a runner.
  EXPECT_EQ(ctl->built, 0);
}

TEST_F(Boot, OtherRefreshFailuresKeepTheLocalSettings) {
  // Scripts one server error for the refresh. Unlike a revocation it must leave no pause and no
  // error in the state, only the log line.
  ASSERT_TRUE(server.script("config", {Json("server_error")}));
  config::Config cfg = baseConfig();
  cfg.HeartbeatInterval = std::chrono::milliseconds(20900);
  cfg.MaxConcurrentDownloads = 3;
  auto res = boot(cfg);
  ASSERT_TRUE(res);
  EXPECT_EQ(logs.count("runtime config refresh failed, using local defaults: "), 1);
  EXPECT_EQ(res->state->Snapshot().LastError, "");
  EXPECT_FALSE(onDisk().AuthPausedAt.has_value());
  runtime::Config cur = settings->Current();
  // 20900 ms becomes 20 and is not rounded up to 21. The poll interval of 60 below is set nowhere
  // in this test and comes from the defaults.
  EXPECT_EQ(cur.HeartbeatIntervalSec, 20) << "whole seconds, the fraction dropped";
  EXPECT_EQ(cur.MaxParallelDownloads, 3);
  EXPECT_EQ(cur.PollIntervalSec, 60);
  ASSERT_TRUE(res->service->Start());
  // The run begins on its own time after Start returns, so the test waits for it. waitFor holds
  // the mutex while it calls the condition, which makes reading the counter here sound.
  EXPECT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
}

TEST_F(Boot, ServerClientNameIsShownAndPersisted) {
  // The name sent by the server replaces "tester" from baseConfig, in the state as well as in the
  // file.
  ASSERT_TRUE(
      server.loadScenario(Json{{"credentials", {{{"client_id", "c1"}, {"client_token", "t1"}}}},
                               {"config", {{"client_name", "Living Room"}, {"poll_interval_sec", 5}}}}));
  auto res = boot(baseConfig());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->state->Snapshot().ClientName, "Living Room");
  EXPECT_EQ(onDisk().ClientName, "Living Room");
  EXPECT_EQ(settings->Current().PollIntervalSec, 5);
}

TEST_F(Boot, LegacyNickAndDefaults) {
  // Overrides the fixture, which clears IRC_NICK for every test. A default nick of blanks counts
  // as unset, so the variable is used: trimmed to "9 Legacy Nick", freed of its spaces, and given
  // a leading u because it starts with a digit.
  testing::ScopedEnv legacy("IRC_NICK", "  9 Legacy Nick  ");
  config::Config cfg = baseConfig();
  cfg.IRC.DefaultNick = "   ";
  auto res = boot(cfg);
  ASSERT_TRUE(res);
  EXPECT_EQ(onDisk().IRC.DefaultNick, "u9LegacyNick") << "the trimmed legacy nick, then cleaned";
  EXPECT_EQ(app::localRuntimeConfig(config::Config{}).HeartbeatIntervalSec, 20) << "0 gives the default";
}

TEST_F(Boot, ProcessLogReachesTheStateRingAndDebugSwitch) {
  auto res = boot(baseConfig("", ""));
  ASSERT_TRUE(res);
  // One line has to arrive in two places, the ring behind Snapshot and standard error, so routing
  // to the ring must not replace the ordinary output.
  log::line("hello from the test");
  auto logsInRing = res->state->Snapshot().Logs;
  ASSERT_FALSE(logsInRing.empty());
  EXPECT_NE(logsInRing.back().find("hello from the test"), std::string::npos);
  EXPECT_EQ(logs.count("hello from the test"), 1) << "and standard error";

  struct Case {
    const char* env;
    const char* level;
    bool debug;
  };
  // The variable and the level are alternatives, and either one is enough. Both are trimmed and
  // compared without case; "yes" does not switch debugging on. A null env means the variable is
  // unset.
  for (Case c : {Case{" TRUE ", "info", true}, Case{"1", "", true}, Case{"yes", "info", false},
                 Case{nullptr, " Debug ", true}, Case{nullptr, "info", false}}) {
    testing::ScopedEnv env("QUILLMOSS_DEBUG", c.env);
    EXPECT_EQ(app::debugLogging(c.level), c.debug) << (c.env ? c.env : "-") << " / " << c.level;
  }
}

TEST_F(Boot, NewerReleaseIsReportedOnce) {
  auto res = boot(baseConfig("", ""));
  ASSERT_TRUE(res);
  auto& svc = *res->service;
  const char* line = "client update available: installed=";
  server.setRelease(Json{{"version", "99.0.0"}, {"download_url", "/downloads/quillmoss-99.0.0.zip"}});
  svc.checkForUpdate(Context::background());
  // The second check finds the same version and must stay silent.
  svc.checkForUpdate(Context::background());
  EXPECT_EQ(logs.count(line), 1);
  EXPECT_TRUE(svc.UpdateStatus().Available);
  EXPECT_EQ(svc.UpdateStatus().Latest, "99.0.0");

  server.setRelease(Json{{"version", "99.0.0"}, {"status", 500}});
  svc.checkForUpdate(Context::background());
  EXPECT_EQ(svc.UpdateStatus().Latest, "99.0.0") << "a failed check keeps the last status";
  server.setRelease(Json{{"version", "99.0.0"}, {"download_url", "/downloads/quillmoss-99.0.0.zip"}});
  // The failure in between must not make the checker forget which version it has reported, so the
  // line count stays at 1.
  svc.checkForUpdate(Context::background());
  EXPECT_EQ(logs.count(line), 1);

  // A higher version is news again and brings the second line, this time from the running checker
  // instead of a direct call.
  server.setRelease(Json{{"version", "99.1.0"}, {"download_url", "/downloads/quillmoss-99.1.0.zip"}});
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread checker([&] { svc.RunUpdateChecker(ctx); });
  ASSERT_TRUE(server.waitForRequest(
      [](const auto& r) { return r.path == "/api/client-release/latest" && r.status; }));
  // The line is logged only after the answer has been handled, so the test gives it up to about 2
  // s.
  for (int i = 0; i < 200 && logs.count(line) < 2; ++i) std::this_thread::sleep_for(10ms);
  // Cancelling comes before the join, because the context is what tells the checker to stop.
  cancel.cancel();
  checker.join();
  EXPECT_EQ(logs.count(line), 2) << "the checker checks at once";
  // The release gives only a path for the download; the log line shows it joined to the server's
  // address.
  EXPECT_NE(
      logs.text().find("published=99.1.0 download=" + server.baseURL() + "/downloads/quillmoss-99.1.0.zip"),
      std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace qm::apptest
