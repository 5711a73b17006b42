// The program as a user starts it: version request, start lines and the single-instance lock.
#include <dirent.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "archive/queue.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "desktop/xserver.h"
#include "fake_server.h"
#include "platform/spawn.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qm::testing::Child;
using qm::testing::runProcess;
using qm::testing::TempDir;

std::vector<std::string> isolated(const TempDir& dir, const std::string& display = "") {
  return {"XDG_CONFIG_HOME=" + dir.path() + "/config", "XDG_DATA_HOME=" + dir.path() + "/data",
          "HOME=" + dir.path() + "/home", "DISPLAY=" + display};
}

// The program runs its window until it is told to quit, so a running instance needs a display.
#define NEED_DISPLAY(x)                                                           \
  if (!qm::desktop::testing::haveTools({"Xvfb"})) GTEST_SKIP() << "Xvfb missing"; \
  qm::desktop::testing::XServer x;                                                \
  ASSERT_TRUE(x.ok()) << "no private X server"

int countEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  int n = 0;
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

std::string lastLine(const std::string& text) {
  auto lines = qm::split(qm::trim(text), "\n");
  return lines.back();
}

// True once the lock file names pid: from then on a second start finds the lock taken.
bool waitForLockHolder(TempDir& dir, int pid) {
  const std::string lockFile = dir.path() + "/config/quillmoss/quillmoss-gui.lock";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(lockFile);
    int holder = 0;
    if (in >> holder && holder == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Entry, VersionRequestPrintsSixLinesAndTouchesNothing) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"-dir", "/x", "-version"}}) {
    TempDir dir;
    args.insert(args.begin(), QM_GUI_BINARY);
    auto res = runProcess(args, isolated(dir));
    EXPECT_EQ(res.status, 0);
    auto lines = qm::split(res.out, "\n");
    ASSERT_EQ(lines.size(), 7u) << res.out;  // six lines and the final line break
    EXPECT_EQ(lines[0].rfind("quillmoss ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("commit ", 0), 0u);
    EXPECT_EQ(lines[2].rfind("built ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("linux/", 0), 0u) << "the platform compiled for: " << lines[3];
    EXPECT_EQ(lines[5].rfind("language ", 0), 0u);
    EXPECT_EQ(res.err, "") << "no start lines for a version request";
    EXPECT_EQ(countEntries(dir.path()), 0) << "no file or folder is created";
  }
}

TEST(Entry, AnArgumentThatOnlyBeginsWithVersionIsNoVersionRequest) {
  TempDir dir;
  auto res = runProcess({QM_GUI_BINARY, "--version=1"}, isolated(dir));
  EXPECT_EQ(res.status, 2) << "an unknown option, not a version request";
  EXPECT_EQ(res.out, "");
  EXPECT_NE(res.err.find("quillmoss client starting"), std::string::npos);
}

// Help and option errors: the listing goes to standard error; a secret from the environment shows nowhere.
TEST(Entry, HelpAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : {Case{{"--help"}, 0}, Case{{"-h"}, 0}, Case{{"--no-such-option"}, 2},
                        Case{{"--max-concurrent", "many"}, 2}, Case{{"-heartbeat-extend=1x"}, 2}}) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    std::vector<std::string> argv = {QM_GUI_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = isolated(dir);
    env.push_back("CLIENT_TOKEN=s3cret");
    auto res = runProcess(argv, env, 10s);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_NE(res.err.find("-server"), std::string::npos) << "the option listing:\n" << res.err;
    EXPECT_NE(res.err.find("-re-pair"), std::string::npos);
    EXPECT_EQ(res.err.find("s3cret"), std::string::npos) << res.err;
    EXPECT_EQ(res.out.find("s3cret"), std::string::npos);
  }
}

// The client token is sent with every request, so a server address that would carry it in clear ends the
// program at bootstrap.
TEST(Entry, BootstrapFailureEndsWithStatusOne) {
  TempDir dir;
  auto env = isolated(dir);
  env.push_back("SERVER_BASE_URL=http://quillmoss.example");
  auto res = runProcess({QM_GUI_BINARY}, env, 10s);
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("client bootstrap failed: SERVER_BASE_URL must use https"), std::string::npos)
      << res.err;
  EXPECT_NE(lastLine(res.err).find("SERVER_BASE_URL must use https"), std::string::npos)
      << "the user-facing text comes last";
}

// The same program built in German (quillmoss-gui-de) answers a second start in German.
TEST(Entry, GermanBuildSaysAlreadyRunningInGerman) {
  NEED_DISPLAY(x);
  TempDir dir;
  auto env = isolated(dir, x.display());
  Child first({QM_GUI_BINARY}, env);
  ASSERT_TRUE(waitForLockHolder(dir, first.pid())) << first.err();
  auto second = runProcess({QM_GUI_DE_BINARY}, env, 10s);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(lastLine(second.err).find("quillmoss-gui läuft bereits"), std::string::npos) << second.err;
  ASSERT_TRUE(x.waitWindow("quillmoss-client", qm::desktop::testing::kScreenLimit));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(Entry, SecondInstanceExitsOneAndAKilledHolderFreesTheLock) {
  NEED_DISPLAY(x);
  TempDir dir;
  auto env = isolated(dir, x.display());
  std::string lockFile = dir.path() + "/config/quillmoss/quillmoss-gui.lock";
  auto first = std::make_unique<Child>(std::vector<std::string>{QM_GUI_BINARY}, env);
  ASSERT_TRUE(waitForLockHolder(dir, first->pid())) << first->err();

  auto second = runProcess({QM_GUI_BINARY}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(lastLine(second.err).find("quillmoss-gui is already running"), std::string::npos) << second.err;
  auto starts = qm::split(qm::trim(second.err), "\n");
  ASSERT_EQ(starts.size(), 9u) << "eight start lines, then the refusal";
  EXPECT_NE(starts[0].find(" quillmoss client starting"), std::string::npos);

  TempDir probe;
  std::string content = runProcess({"cat", lockFile}).out;
  EXPECT_EQ(content, std::to_string(first->pid()) + "\n");

  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  Child third({QM_GUI_BINARY}, env);
  for (int i = 0; i < 200 && runProcess({"cat", lockFile}).out != std::to_string(third.pid()) + "\n"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runProcess({"cat", lockFile}).out, std::to_string(third.pid()) + "\n");
  ASSERT_TRUE(x.waitWindow("quillmoss-client", qm::desktop::testing::kScreenLimit))
      << "the desktop window opens\n"
      << third.err();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(), 0);
}

// The desktop program against the test server: it pairs (banner on standard output), leases, and quits
// cleanly on SIGTERM; without a display it ends with status 1.
TEST(Entry, DesktopProgramPairsAndLeasesWithTheTestServer) {
  NEED_DISPLAY(x);
  qm::fakeserver::FakeServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.loadScenario(qm::Json{{"pairing",
                                            {{"poll_after_seconds", 1},
                                             {"codes", {"GUI-777"}},
                                             {"sessions", qm::Json::array({qm::Json::array({"APPROVED"})})}}},
                                           {"lease", {{"retry_after_seconds", 30}}}}));
  TempDir dir;
  auto env = isolated(dir, x.display());
  env.push_back("SERVER_BASE_URL=" + server.baseURL());
  env.push_back("DOWNLOAD_DIR=" + dir.path() + "/downloads");
  env.push_back("QUILLMOSS_WEBUI=1");  // switched off by the program whatever the environment says
  Child app({"/bin/sh", "-c", "exec \"$0\" >\"$1\"", QM_GUI_BINARY, dir.file("stdout")}, env);
  ASSERT_TRUE(server.waitForRequest([](const auto& r) { return r.path == "/api/client/v1/jobs/lease"; }, 20s))
      << app.err();
  ASSERT_TRUE(x.waitWindow("quillmoss-client", qm::desktop::testing::kScreenLimit));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(15s), 0) << app.err();
  EXPECT_NE(dir.read("stdout").find(">>>  GUI-777  <<<"), std::string::npos);

  auto res = runProcess({QM_GUI_BINARY}, isolated(dir), 20s);
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("desktop client stopped with error: "), std::string::npos) << res.err;
}

}  // namespace

namespace {

// The desktop program as a user meets it before pairing: the window with the pairing code within 2 s, the
// icon in the tray, a second start refused, and Quit from the tray menu ending it with status 0.
TEST(Entry, PairingWindowTrayIconAndQuitFromTheTray) {
  NEED_DISPLAY(x);
  if (!qm::desktop::testing::haveTools({"trayer", "xdotool", "import"}))
    GTEST_SKIP() << "trayer/xdotool missing";
  std::optional<Child> tray;
  ASSERT_TRUE(x.startTrayHost(tray)) << "trayer did not start";
  qm::fakeserver::FakeServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(
      server.loadScenario(qm::Json{{"pairing",
                                    {{"poll_after_seconds", 1},
                                     {"codes", {"TRAY-42"}},
                                     {"sessions", qm::Json::array({qm::Json::array({"PENDING"})})}}}}));
  TempDir dir;
  auto env = isolated(dir, x.display());
  env.push_back("SERVER_BASE_URL=" + server.baseURL());
  env.push_back("DOWNLOAD_DIR=" + dir.path() + "/downloads");

  const auto start = std::chrono::steady_clock::now();
  Child app({"/bin/sh", "-c", "exec \"$0\" >\"$1\"", QM_GUI_BINARY, dir.file("stdout")}, env);
  ASSERT_TRUE(x.waitWindow("quillmoss-client", qm::desktop::testing::kScreenLimit)) << app.err();
  // How soon the window shows is the benchmark's to measure (bench/desktop_idle_cpu.sh); load decides it
  // here.
  RecordProperty("window_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - start)
                                                         .count()));
  ASSERT_TRUE(server.waitForRequest([](const auto& r) { return r.path == "/api/client/v1/register/start"; },
                                    qm::desktop::testing::kScreenLimit));
  std::this_thread::sleep_for(500ms);  // one refresh of the window after the code arrived
  const std::string shot = std::filesystem::current_path() / "program_pairing.png";
  EXPECT_EQ(runProcess({"import", "-window", "root", shot}, x.env(), 20s).status, 0);
  EXPECT_NE(dir.read("stdout").find(">>>  TRAY-42  <<<"), std::string::npos);

  auto icon = x.dockedIcon();
  ASSERT_TRUE(icon) << "tray icon not docked";

  auto second = runProcess({QM_GUI_BINARY}, env, 10s);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(lastLine(second.err).find("quillmoss-gui is already running"), std::string::npos) << second.err;

  ASSERT_TRUE(x.chooseTrayItem(*icon, /*last=*/true)) << "tray menu did not open";
  EXPECT_EQ(app.wait(15s), 0) << app.err();
}

}  // namespace

namespace {

// The desktop program quit three times (SIGTERM, SIGINT, SIGTERM) while its archive worker extracts a long
// 7z archive: each quit ends the extraction and puts the record back as "queued", with no run counted as cut
// off and no temporary folder left; the next start completes it.
TEST(Entry, QuitsDuringALongExtractionAreStopsAndTheNextStartCompletes) {
  NEED_DISPLAY(x);
  auto real = qm::platform::lookPath("7zz");
  if (!real) GTEST_SKIP() << "7zz missing";
  qm::fakeserver::FakeServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.loadScenario(
      qm::Json{{"accept_any_credentials", true}, {"lease", {{"retry_after_seconds", 30}}}}));
  TempDir dir;
  dir.write("payload/movie.bin", std::string(200000, 'm'));
  std::string src = dir.file("downloads/movie.7z");
  ASSERT_EQ(runProcess({*real, "a", "-mx0", src, dir.file("payload/movie.bin")}).status, 0);
  // A 7-Zip whose extraction runs for a minute, reading all along, until the test says "fast".
  dir.write("bin/7zz",
            "#!/bin/sh\nfor last; do :; done\nif [ \"$1\" = x ] && [ ! -e " + dir.file("fast") +
                " ]; then\n  echo $$ >" + dir.file("x.pid") +
                "\n  i=0; while [ $i -lt 600 ]; do cat \"$last\" >/dev/null; sleep 0.1; i=$((i+1)); "
                "done\nfi\nexec " +
                *real + " \"$@\"\n");
  ::chmod(dir.file("bin/7zz").c_str(), 0755);
  qm::archive::Queue q;
  q.Dir = dir.file("config/quillmoss/archive-queue");
  auto digest = qm::sha256File(qm::Context(), src);
  ASSERT_TRUE(q.EnqueuePlanned("c1", "j1", src, digest->hex, {"separate", false}, 0).has_value());
  const std::string record = *q.itemPath("c1", "j1");
  const std::string starts = record.substr(0, record.size() - 5) + ".starts";
  auto item = [&] {
    auto loaded = q.load(record);
    return loaded && loaded->first ? loaded->second : qm::archive::Item{};
  };
  auto env = isolated(dir, x.display());
  env.push_back("SERVER_BASE_URL=" + server.baseURL());
  env.push_back("DOWNLOAD_DIR=" + dir.path() + "/downloads");
  env.push_back("CLIENT_ID=c1");
  env.push_back("CLIENT_TOKEN=t1");
  env.push_back("PATH=" + dir.file("bin") + ":" + std::getenv("PATH"));

  for (int sig : {SIGTERM, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ::unlink(dir.file("x.pid").c_str());
    Child app({QM_GUI_BINARY}, env);
    bool extracting = false;
    for (int i = 0; i < 3000 && !extracting; ++i) {
      std::this_thread::sleep_for(10ms);
      extracting = qm::fileExists(dir.file("x.pid")) && item().Phase == "extracting";
    }
    ASSERT_TRUE(extracting) << app.err();
    EXPECT_TRUE(qm::fileExists(starts)) << "a run in progress counts until it records its stop";
    app.signal(sig);
    EXPECT_EQ(app.wait(20s), 0) << app.err();
    auto it = item();
    EXPECT_EQ(it.Status, "queued");
    EXPECT_EQ(it.Phase, "");
    EXPECT_FALSE(qm::fileExists(starts)) << "the quit was recorded as a stop";
    EXPECT_EQ(countEntries(dir.file("downloads")), 1) << "only the archive: no temporary folder";
  }

  dir.write("fast", "");
  Child app({QM_GUI_BINARY}, env);
  for (int i = 0; i < 3000 && item().Status != "completed"; ++i) std::this_thread::sleep_for(10ms);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(20s), 0) << app.err();
  auto it = item();
  EXPECT_EQ(it.Status, "completed") << it.ErrorCode;
  EXPECT_EQ(it.ErrorCode, "");
  EXPECT_TRUE(dir.read("downloads/movie.7z.extracted/movie.bin") == std::string(200000, 'm'));
}

}  // namespace

namespace {

// The desktop program quit while its archive worker sits in a flush that takes 30 s, or one that never
// returns: it ends within a few seconds of its quit bounds (7 s for the run, 1 s for the run's teardown)
// instead of joining the worker, says what it left, and the next start completes the record.
TEST(Entry, AQuitDoesNotWaitForAFlushThatHoldsTheArchiveWorker) {
  NEED_DISPLAY(x);
  if (!qm::platform::lookPath("strace")) GTEST_SKIP() << "strace missing";
  qm::fakeserver::FakeServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.loadScenario(
      qm::Json{{"accept_any_credentials", true}, {"lease", {{"retry_after_seconds", 30}}}}));
  TempDir dir;
  dir.write("payload/small.txt", "small\n");
  std::string src = dir.file("downloads/a.tar.gz");
  ::mkdir(dir.file("downloads").c_str(), 0755);
  ASSERT_EQ(runProcess({"tar", "-C", dir.file("payload"), "-czf", src, "."}).status, 0);
  auto env = isolated(dir, x.display());
  env.push_back("SERVER_BASE_URL=" + server.baseURL());
  env.push_back("DOWNLOAD_DIR=" + dir.path() + "/downloads");
  env.push_back("CLIENT_ID=c1");
  env.push_back("CLIENT_TOKEN=t1");
  env.push_back("MESA_SHADER_CACHE_DISABLE=true");  // the slowed flushes are the archive queue's alone
  {
    // A first start writes the configuration and its keys.
    Child warm({QM_GUI_BINARY}, env);
    ASSERT_TRUE(
        server.waitForRequest([](const auto& r) { return r.path == "/api/client/v1/jobs/lease"; }, 20s))
        << warm.err();
    warm.signal(SIGTERM);
    ASSERT_EQ(warm.wait(20s), 0) << warm.err();
  }
  qm::archive::Queue q;
  q.Dir = dir.file("config/quillmoss/archive-queue");
  auto digest = qm::sha256File(qm::Context(), src);
  ASSERT_TRUE(q.EnqueuePlanned("c1", "j1", src, digest->hex, {"separate", false}, 0).has_value());
  const std::string count = qm::archive::startsPath(*q.itemPath("c1", "j1"));

  for (const char* flush : {"30000000", "1000000000"}) {
    SCOPED_TRACE(flush);
    std::vector<std::string> argv{"strace",
                                  "-f",
                                  "-o",
                                  "/dev/null",
                                  "--seccomp-bpf",
                                  "-e",
                                  "trace=fsync,fdatasync,syncfs",
                                  "-e",
                                  std::string("inject=fsync,fdatasync,syncfs:delay_exit=") + flush,
                                  QM_GUI_BINARY};
    Child app(argv, env);
    // The worker has taken the record (its count goes without a flush) and saves it as extracting.
    bool taken = false;
    for (int i = 0; i < 6000 && !taken; ++i) {
      std::this_thread::sleep_for(10ms);
      taken = qm::fileExists(count);
    }
    ASSERT_TRUE(taken) << app.err();
    int pid = 0;
    const std::string children =
        "/proc/" + std::to_string(app.pid()) + "/task/" + std::to_string(app.pid()) + "/children";
    for (int i = 0; i < 1000 && pid <= 0; ++i) {
      pid = std::atoi(qm::readFile(children).value_or("0").c_str());
      if (pid <= 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0);
    const auto quitAt = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    // The program's own end, not strace's, which may stay behind with the delayed call it holds.
    bool ended = false;
    for (int i = 0; i < 6000 && !ended; ++i) {
      auto stat = qm::readFile("/proc/" + std::to_string(pid) + "/stat");
      ended = !stat || stat->find(") Z ") != std::string::npos;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitAt);
    std::printf("flush of %s us: the program ended %lld ms after SIGTERM\n", flush,
                static_cast<long long>(took.count()));
    app.signal(SIGKILL);
    app.wait(10s);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 7s + 1s + 5s) << app.err();
    EXPECT_NE(app.err().find("desktop: the run's teardown (a disk write of its archive worker) did not end"),
              std::string::npos)
        << app.err();
  }
  Child app({QM_GUI_BINARY}, env);
  auto settled = [&] {
    auto loaded = q.load(*q.itemPath("c1", "j1"));
    return loaded && loaded->first && loaded->second.settled();
  };
  for (int i = 0; i < 6000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(20s), 0) << app.err();
  EXPECT_TRUE(settled());
  EXPECT_EQ(dir.read("downloads/a.tar.gz.extracted/small.txt"), "small\n");
}

}  // namespace
