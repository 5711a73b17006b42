// Local settings changes: what is stored, what is persisted, and when a run is shut down and started again.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/service.h"
#include "app_fixture.h"
#include "config/persist.h"
#include "download/irc/rules/network.h"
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
  // Every write of the files waits at the gate while it is closed (a disk that hangs); inside() counts the
  // writes waiting there.
  void slowDisk() {
    holder->persist = [this](const config::Config& c) {
      {
        std::unique_lock l(diskMu);
        ++diskInside;
        diskCv.notify_all();
        diskCv.wait(l, [&] { return diskOpen; });
        --diskInside;
      }
      return config::Persist(c);
    };
  }
  void closeDisk() {
    std::lock_guard l(diskMu);
    diskOpen = false;
  }
  void openDisk() {
    std::lock_guard l(diskMu);
    diskOpen = true;
    diskCv.notify_all();
  }
  bool waitInside(int n) {
    std::unique_lock l(diskMu);
    return diskCv.wait_for(l, 10s, [&] { return diskInside >= n; });
  }
  std::mutex diskMu;
  std::condition_variable diskCv;
  bool diskOpen = true;
  int diskInside = 0;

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

// How long a call takes, in milliseconds.
template <class F>
long long timed(F&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(LocalSettings, AHungWriteHoldsNoLockThatTheWindowOrAJobTakes) {
  make(baseConfig());
  slowDisk();
  ASSERT_TRUE(svc->Start());
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 1; }));
  closeDisk();
  auto saving = std::async(std::launch::async, [&] { return save(dir.path() + "/moved"); });
  ASSERT_TRUE(waitInside(1));

  // What a frame and the tray ask, what the dialogs read when they open, and what a job does with the
  // record in memory: none of it waits for the disk.
  auto probes = std::async(std::launch::async, [&] {
    return timed([&] {
      (void)svc->UpdateStatus();
      (void)svc->Snapshot();
      EXPECT_TRUE(svc->running()) << "not stopped before the change is on disk";
      EXPECT_EQ(svc->DownloadDir(), dir.path() + "/downloads") << "stored only once written";
      (void)svc->IRCConfig();
      std::lock_guard l(holder->mu);
      irc::EnsureNetwork(&holder->cfg, "irc.job.example", 6697, true, "#job");
    });
  });
  // A lock held across the write would keep them waiting until the disk opens.
  EXPECT_EQ(probes.wait_for(5s), std::future_status::ready) << "waited for the disk";
  EXPECT_EQ(saving.wait_for(0ms), std::future_status::timeout) << "the write is still hanging";

  openDisk();
  EXPECT_LT(probes.get(), 1000);
  ASSERT_TRUE(saving.get());
  EXPECT_EQ(folder(), dir.path() + "/moved");
  ASSERT_TRUE(ctl->waitFor([&] { return ctl->started == 2; })) << "restarted once written";
}

TEST_F(LocalSettings, PairAgainWritesTheClearedCredentialsHoldingNoLockThatTheWindowTakes) {
  make(baseConfig());
  slowDisk();
  closeDisk();
  auto rePair = std::async(std::launch::async, [&] { return svc->StartRePair(); });
  ASSERT_TRUE(waitInside(1));
  auto probes = std::async(std::launch::async, [&] {
    (void)svc->UpdateStatus();
    (void)svc->running();
    (void)svc->IRCConfig();
    return svc->DownloadDir();
  });
  EXPECT_EQ(probes.wait_for(5s), std::future_status::ready) << "waited for the disk";
  openDisk();
  ASSERT_TRUE(rePair.get());
  EXPECT_EQ(onDisk().ClientToken, "");
  (void)svc->Shutdown();
}

TEST_F(LocalSettings, AnEditMeetsWhatAJobAndTheOtherDialogStoredWhileItWasWriting) {
  config::Config cfg = baseConfig();
  config::IRCNetwork mine;
  mine.Host = "irc.mine.example";
  mine.Nick = "owl";
  cfg.IRC.Networks = {mine};
  make(cfg);
  slowDisk();
  closeDisk();

  // The IRC dialog's edit is being written when a job stores a network (in memory, then its own write) and
  // the settings dialog saves a folder.
  auto ircSave = std::async(std::launch::async, [&] {
    return svc->EditLocalSettings([](config::LocalSettings& s) {
      for (auto& n : s.IRC.Networks)
        if (n.Host == "irc.mine.example") n.Realname = "Edited";
      return ok();
    });
  });
  ASSERT_TRUE(waitInside(1));
  {
    std::lock_guard l(holder->mu);
    irc::EnsureNetwork(&holder->cfg, "irc.job.example", 6697, true, "#job");
  }
  auto jobWrite = std::async(std::launch::async, [&] { return holder->persistCurrent(); });
  auto folderSave = std::async(std::launch::async, [&] {
    return svc->EditLocalSettings([&](config::LocalSettings& s) {
      s.DownloadDir = dir.path() + "/other";
      return ok();
    });
  });
  openDisk();
  ASSERT_TRUE(ircSave.get());
  ASSERT_TRUE(jobWrite.get());
  ASSERT_TRUE(folderSave.get());

  for (const config::Config& c : {holder->cfg, onDisk()}) {
    EXPECT_EQ(c.DownloadDir, dir.path() + "/other");
    ASSERT_EQ(c.IRC.Networks.size(), 2u);
    EXPECT_EQ(c.IRC.Networks[0].Realname, "Edited");
    EXPECT_EQ(c.IRC.Networks[1].Host, "irc.job.example");
    EXPECT_EQ(c.IRC.Networks[1].Channels, std::vector<std::string>{"#job"});
  }
}

// A later round of a save fails (the change made again on the newer record, the folder check, or the write):
// the first round's copy, already on disk, holds the change that memory never took. The disk goes back to
// what memory holds, or a restart would find a change that was refused.
TEST_F(LocalSettings, AFailedLaterRoundLeavesOnDiskWhatMemoryHolds) {
  enum class Fails { Change, Check, Write };
  for (const Fails fails : {Fails::Change, Fails::Check, Fails::Write}) {
    SCOPED_TRACE(static_cast<int>(fails));
    make(baseConfig());
    int writes = 0, changes = 0;
    holder->persist = [&](const config::Config& c) -> Status {
      if (++writes == 2 && fails == Fails::Write) return fail("no space left on device");
      Status st = config::Persist(c);
      if (writes == 1) {  // a job stores a network while the first copy is written
        std::lock_guard l(holder->mu);
        irc::EnsureNetwork(&holder->cfg, "irc.job.example", 6697, true, "#job");
      }
      return st;
    };
    const Status st = holder->save(
        [&](config::Config& c) -> Status {
          if (++changes == 2 && fails == Fails::Change) return fail("refused on the newer record");
          c.DownloadDir = dir.path() + "/moved";
          return ok();
        },
        [&](const config::Config&, const config::Config&) -> Status {
          if (changes == 2 && fails == Fails::Check) return fail("download_folder_not_writable");
          return ok();
        });
    ASSERT_FALSE(st);
    EXPECT_EQ(changes, 2) << "the change was made again on the newer record";
    const config::Config disk = onDisk();
    std::lock_guard l(holder->mu);
    EXPECT_EQ(holder->cfg.DownloadDir, dir.path() + "/downloads") << "memory never took the change";
    EXPECT_EQ(disk.DownloadDir, holder->cfg.DownloadDir);
    ASSERT_EQ(holder->cfg.IRC.Networks.size(), 1u);
    EXPECT_EQ(disk.IRC.WithDefaults(), holder->cfg.IRC.WithDefaults());
  }
}

// Runs fn in a child process (its own mount namespace, or another user, without touching this process) and
// returns what it wrote; "skip: ..." when the child could not set itself up.
std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "skip: pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::string code(const Status& st) {
  return st ? "ok" : st.error().text().substr(0, st.error().text().find(':'));
}

TEST(CheckDownloadFolder, RefusesWhatDownloadsCouldNotUseAndLeavesNoTrace) {
  qm::testing::TempDir dir;
  const std::string base = dir.path();
  std::filesystem::create_directories(base + "/existing");
  dir.write("a-file", "x");
  const std::string longName(300, 'n');
  const std::pair<std::string, const char*> cases[] = {
      {base + "/existing", "ok"},
      {base + "/missing/deeper", "ok"},  // made by the first download
      {base + "/" + longName, "download_folder_name_too_long"},
      {base + "/missing/" + longName, "download_folder_name_too_long"},
      {base + "/a-file", "download_folder_not_a_folder"},
      {base + "/a-file/below", "download_folder_cannot_create"},
  };
  for (const auto& [folder, want] : cases) {
    EXPECT_EQ(code(app::checkDownloadFolder(folder)), want) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(base + "/missing")) << "the check makes nothing";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base + "/existing"), {}), 0) << "no probe left";

  // A read-only folder as the user meets it. Permission bits say nothing to root, so the folder is made
  // read-only for real: a read-only bind mount in a private mount namespace, and a 0555 folder for an
  // unprivileged user.
  std::filesystem::create_directories(base + "/ro");
  const std::string ro = inChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private";
    if (::mount((base + "/ro").c_str(), (base + "/ro").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, (base + "/ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return "skip: bind mount";
    return code(app::checkDownloadFolder(base + "/ro")) + " " +
           code(app::checkDownloadFolder(base + "/ro/new/place"));
  });
  if (ro.starts_with("skip")) {
    ADD_FAILURE() << "no read-only mount (" << ro << "): the tests run as root";
  } else {
    EXPECT_EQ(ro, "download_folder_not_writable download_folder_cannot_create");
  }
  std::filesystem::create_directories(base + "/locked");
  ::chmod(base.c_str(), 0755);
  ::chmod((base + "/locked").c_str(), 0555);
  const std::string user = inChild([&]() -> std::string {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return "skip: setuid";
    return code(app::checkDownloadFolder(base + "/locked")) + " " +
           code(app::checkDownloadFolder(base + "/locked/new"));
  });
  if (!user.starts_with("skip")) {
    EXPECT_EQ(user, "download_folder_not_writable download_folder_cannot_create");
  }
}

TEST_F(LocalSettings, AnUnusableFolderIsRefusedAndNothingIsStoredButOtherEditsPassIt) {
  make(baseConfig());
  const std::string longFolder = dir.path() + "/" + std::string(300, 'n');
  auto refused = svc->EditLocalSettings([&](config::LocalSettings& s) {
    s.DownloadDir = longFolder;
    return ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("download_folder_name_too_long: "))
      << refused.error().text();
  EXPECT_EQ(localization::New("en").UserError(refused.error().text()),
            localization::New("en").T("error.download_folder_name_too_long"));
  EXPECT_EQ(folder(), dir.path() + "/downloads");
  EXPECT_EQ(onDisk().DownloadDir, dir.path() + "/downloads");

  // The settings dialog checks even an unchanged folder; an IRC edit does not look at the folder.
  {
    std::lock_guard l(holder->mu);
    holder->cfg.DownloadDir = dir.write("plain-file", "x");
  }
  auto same = svc->EditLocalSettings([](config::LocalSettings&) { return ok(); }, true);
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().text().starts_with("download_folder_not_a_folder: "));
  EXPECT_TRUE(svc->EditLocalSettings([](config::LocalSettings& s) {
    s.IRC.DefaultNick = "quietOwl";
    return ok();
  }));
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
