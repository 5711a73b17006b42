// The activity window and the settings dialog on a private X server over a scripted service: one window
// however often it is opened, lists that keep drawing while a read is stuck, the actions and their result
// line, fresh sections after closing, the settings form and its save off the GUI thread, and screenshots in
// German for people to look at.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/activity_window.h"
#include "desktop/folder_picker.h"
#include "desktop/gui_app.h"
#include "desktop/images.h"
#include "desktop/main_view.h"
#include "desktop/settings_dialog.h"
#include "desktop/texts.h"
#include "desktop_fixture.h"
#include "fake_service.h"
#include "frame_check.h"
#include "support/temp_dir.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::XServer;

class ActivityGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::openDisplay(x_, {"Xvfb", "xdotool", "import"}); !why.empty()) GTEST_SKIP() << why;
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    service_.history = {{"j2", "newest.mkv", "transferred", 1536, "", 1},
                        {"j1", "", "downloading", 0, "http_status_503", 3}};
    service_.archives = {{"j3", "/dl/Urlaub.part1.rar", "failed", "archive_extract_failed", 0, 0},
                         {"j4", "/dl/doc.zip", "extracting", "", 1, 4}};
  }
  void start() {
    const std::string failed = loop_.create();
    ASSERT_EQ(failed, "");
    loop_.showAlso([this] {
      if (activity_ && activity_->window()) activity_->window()->show();
    });
    activity_.emplace(loop_.app(), service_);
  }
  void TearDown() override {
    activity_.reset();
    loop_.reset();
  }
  bool runUntil(const std::function<bool()>& step, std::chrono::milliseconds limit = testing::kScreenLimit) {
    return loop_.runUntil(step, limit);
  }
  template <class F>
  auto whileRunning(F work) {
    return loop_.whileRunning(work);
  }
  void shot(const std::string& name) { loop_.shot(*x_, name); }
  using State = ActivityWindow::ListState;

  std::optional<XServer> x_;
  FakeService service_;
  testing::GuiLoop loop_;
  std::optional<ActivityWindow> activity_;
};

TEST_F(ActivityGui, OneWindowShowsBothListsNewestFirstAndRaisesOnOpeningAgain) {
  service_.archives.clear();
  start();
  activity_->open();
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state == State::Rows; }));
  ASSERT_TRUE(runUntil([&] { return activity_->archives().state == State::Empty; }));
  EXPECT_EQ(activity_->archives().note, "No entries yet.");
  const auto& rows = activity_->downloads().rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].title, "newest.mkv") << "the service's order";
  EXPECT_EQ(rows[1].title, "—");
  EXPECT_EQ(rows[1].detail, "downloading · 0 B · Attempts: 3 · http_status_503");
  EXPECT_EQ(service_.lastLimit, 50);
  ASSERT_TRUE(activity_->window());
  EXPECT_EQ(activity_->window()->title(), "Activity");

  const int reads = activity_->readsStarted();
  activity_->open();
  ASSERT_TRUE(runUntil([&] { return activity_->readsStarted() == reads + 2; }, 5s))
      << "read again on raising";
  const std::string found = whileRunning([&] {
    x_->waitWindow("Activity", testing::kScreenLimit);
    return x_->xdotool({"search", "--onlyvisible", "--name", "^Activity$"});
  });
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(found.find('\n'), std::string::npos) << "one window: " << found;
}

// A read stuck on the disk: the loop goes on drawing and running timers, no second read starts however often
// the window is refreshed, the list shows the failure line once 4 s have passed, and the other list is not
// held up. The late answer is dropped; the refresh asked for meanwhile then reads again.
TEST_F(ActivityGui, StuckReadShowsTheFailureAfterFourSecondsWithoutFreezingOrPilingUp) {
  service_.holdReads(true);
  start();
  const auto opened = std::chrono::steady_clock::now();
  activity_->open();
  std::chrono::steady_clock::duration failedAfter{}, longestGap{};
  std::optional<std::chrono::steady_clock::time_point> lastTick;
  const bool failed = runUntil([&] {
    const auto now = std::chrono::steady_clock::now();
    if (lastTick) longestGap = std::max(longestGap, now - *lastTick);
    lastTick = now;
    activity_->refresh();  // far more often than the shell's 10 s
    if (activity_->downloads().state != State::Failed) return false;
    failedAfter = std::chrono::steady_clock::now() - opened;
    return true;
  });
  ASSERT_TRUE(failed);
  EXPECT_GE(failedAfter, 4s);
  // A read on the GUI thread would hold the 50 ms timer for the whole 4 s; a loaded machine delays it far
  // less.
  EXPECT_LT(longestGap, 2s) << "the GUI thread kept running while the read was stuck";
  EXPECT_EQ(activity_->downloads().note,
            "Could not load the list: " + service_.Localizer().UserError("context deadline exceeded"));
  EXPECT_EQ(activity_->archives().state, State::Rows) << "the archive list does not wait for the history";
  EXPECT_EQ(service_.maxInside(), 1) << "one read out at a time";

  service_.holdReads(false);
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state == State::Rows; }));
  std::lock_guard l(service_.mu);
  EXPECT_EQ(service_.historyReads, 2) << "the stuck read, then one more for the refreshes asked meanwhile";
}

// The window is closed while its history read is stuck and opened again: the new window has a read of its
// own to wait for (the lane still holds the old one) and shows the failure line once its bound has passed,
// then the rows once the disk answers.
TEST_F(ActivityGui, ReopenedWhileAReadIsStuckShowsTheFailureAfterItsBound) {
  service_.holdReads(true);
  // The window's end joins the stuck read: it is let go first, whatever the test found.
  struct LetGo {
    FakeService& s;
    ~LetGo() { s.holdReads(false); }
  } letGo{service_};
  start();
  activity_->open();
  auto w = whileRunning([&] { return x_->waitWindow("Activity", testing::kScreenLimit); });
  ASSERT_TRUE(w);
  x_->requestClose(*w);
  ASSERT_TRUE(runUntil([&] { return !activity_->isOpen(); }));

  const auto reopened = std::chrono::steady_clock::now();
  activity_->open();
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state != State::Loading; }, 12s))
      << "still loading 12 s after opening again";
  const auto after = std::chrono::steady_clock::now() - reopened;
  EXPECT_EQ(activity_->downloads().state, State::Failed);
  EXPECT_GE(after, ActivityWindow::kReadLimit);
  EXPECT_EQ(activity_->downloads().note,
            "Could not load the list: " + service_.Localizer().UserError("context deadline exceeded"));
  EXPECT_EQ(service_.maxInside(), 1) << "no second read beside the stuck one";

  service_.holdReads(false);
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state == State::Rows; }));
}

TEST_F(ActivityGui, HideClearAndRetryReportInTheResultLine) {
  start();
  activity_->open();
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state == State::Rows; }));

  activity_->hide("j1", false);
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().rows.size() == 1; }));
  EXPECT_EQ(activity_->message(), "") << "removing one entry shows no success line";

  service_.hideError = "history_visibility_invalid";
  activity_->hide("j2", false);
  ASSERT_TRUE(runUntil([&] { return !activity_->message().empty(); }));
  EXPECT_EQ(activity_->message(),
            "Removing failed: " + service_.Localizer().UserError("history_visibility_invalid"));
  EXPECT_EQ(activity_->downloads().rows.size(), 1u) << "rows stay as they were";

  service_.hideError.clear();
  activity_->hide("", true);
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state == State::Empty; }));
  EXPECT_EQ(activity_->message(), "The list was cleared.");
  EXPECT_EQ(service_.hides, (std::vector<std::string>{"j1", "j2", "*"}));

  ASSERT_TRUE(runUntil([&] { return activity_->archives().state == State::Rows; }));
  EXPECT_TRUE(activity_->archives().rows[0].retry);
  EXPECT_FALSE(activity_->archives().rows[1].retry);
  activity_->retry("j3");
  ASSERT_TRUE(runUntil([&] { return activity_->archives().rows[0].detail == "queued"; }));
  EXPECT_EQ(activity_->message(), "The archive is queued for extraction again.");
  EXPECT_FALSE(activity_->archives().rows[0].retry);
  // The line stays while the record waits in the queue and goes once the worker has taken it up.
  const int reads = activity_->readsStarted();
  activity_->refresh();
  ASSERT_TRUE(
      runUntil([&] { return activity_->readsStarted() == reads + 2 && !activity_->message().empty(); }));
  runUntil([] { return false; }, 200ms);
  EXPECT_EQ(activity_->message(), "The archive is queued for extraction again.");
  {
    std::lock_guard l(service_.mu);
    service_.archives[0].Status = "extracting";
  }
  activity_->refresh();
  ASSERT_TRUE(runUntil([&] { return activity_->message().empty(); }));
  EXPECT_EQ(activity_->archives().rows[0].detail, "extracting");
  {
    std::lock_guard l(service_.mu);
    service_.archives[0].Status = "completed";
  }
  activity_->retry("j3");
  ASSERT_TRUE(
      runUntil([&] { return activity_->message() != "The archive is queued for extraction again."; }));
  EXPECT_EQ(activity_->message(),
            "Retry failed: " + service_.Localizer().UserError("archive_record_not_failed"));
}

TEST_F(ActivityGui, ClosingAndOpeningAgainShowsFreshClosedSections) {
  start();
  activity_->open();
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state == State::Rows; }));
  auto w = whileRunning([&] { return x_->waitWindow("Activity", testing::kScreenLimit); });
  ASSERT_TRUE(w);
  // A click on the first section's header opens it.
  std::jthread clicker([&] {
    const XServer::Geometry g = x_->geometry(*w);
    x_->clickAt(g.x + 200, g.y + 61);
  });
  ASSERT_TRUE(runUntil([&] { return activity_->sections().open[0]; }));
  clicker.join();
  activity_->hide("", true);
  ASSERT_TRUE(runUntil([&] { return !activity_->message().empty(); }));

  x_->requestClose(*w);
  ASSERT_TRUE(runUntil([&] { return !activity_->isOpen(); }));
  service_.history = {{"j9", "again.mkv", "transferred", 1, "", 1}};
  activity_->open();
  EXPECT_EQ(activity_->sections().open, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(activity_->message(), "");
  EXPECT_EQ(activity_->downloads().state, State::Loading) << "nothing carried over";
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state == State::Rows; }));
  EXPECT_EQ(activity_->downloads().rows[0].title, "again.mkv");
}

TEST_F(ActivityGui, SettingsShowWhoTheClientIsAndSaveTheFolderAsTypedOffTheGuiThread) {
  service_.snapshot.ClientName = "   ";
  service_.snapshot.PairingStatus = "pairing_waiting";
  service_.folder = "  /srv/downloads ";
  start();
  MainView view(loop_.app(), loop_.main(), service_, ShellHooks{});
  SettingsDialog settings(loop_.app(), service_);
  const LocalizerTexts t(service_.Localizer());

  settings.open(view, {});
  ASSERT_TRUE(settings.form());
  EXPECT_EQ(settings.form()->clientName, "—");
  EXPECT_EQ(settings.form()->status, t.Status("pairing_waiting"));
  EXPECT_EQ(settings.form()->folder.text, "/srv/downloads");
  EXPECT_FALSE(settings.form()->openIRC.enabled) << "no IRC settings dialog in this build";
  settings.form()->folder.text = "/picked";
  settings.cancel();
  ASSERT_TRUE(runUntil([&] { return settings.form() == nullptr; }));

  settings.open(view, {});
  settings.form()->folder.text = "  /new/place/ ";
  settings.save();
  // The dialog goes at the first frame after the answer; on a busy machine the poll may see the notice first.
  ASSERT_TRUE(runUntil([&] { return view.statusText() == t.T("notice.settings_saved") && !settings.form(); }))
      << view.statusText() << (settings.form() ? ", and the dialog was not closed once saved" : "");

  // A refused folder keeps the dialog open with the reason under the folder, and stores nothing.
  service_.refusedFolders = {{"/ro/place", "download_folder_not_writable: /ro/place: read-only file system"}};
  settings.open(view, {});
  const std::pair<const char*, const char*> refusals[] = {
      {" \t", "error.download_directory_missing"},
      {"/ro/place", "error.download_folder_not_writable"},
  };
  for (const auto& [folder, key] : refusals) {
    SCOPED_TRACE(folder);
    settings.form()->folder.text = folder;
    settings.save();
    ASSERT_TRUE(runUntil([&] { return !settings.form()->folderError.empty(); }));
    EXPECT_EQ(settings.form()->folderError, t.T(key));
    EXPECT_EQ(view.statusText(), t.T("notice.settings_not_saved", {{"Reason", t.T(key)}}));
    EXPECT_EQ(service_.DownloadDir(), "/new/place/") << "nothing stored (the fake only trims)";
  }
  settings.cancel();
  ASSERT_TRUE(runUntil([&] { return settings.form() == nullptr; }));

  std::lock_guard l(service_.mu);
  EXPECT_EQ(service_.saves, (std::vector<std::string>{"  /new/place/ ", " \t", "/ro/place"}))
      << "cancel saves nothing";
  for (auto id : service_.saveThreads) EXPECT_NE(id, std::this_thread::get_id());
}

// The picker lists off the GUI thread: Open gives the listed folder (or the selected child), a folder that
// cannot be listed falls back to the home folder, and dismissing gives nothing.
TEST_F(ActivityGui, FolderPickerGivesTheListedFolderOrNothing) {
  qm::testing::TempDir tree;
  std::filesystem::create_directories(tree.path() + "/home/films");
  std::filesystem::create_directories(tree.path() + "/media/tv");
  qm::testing::ScopedEnv home("HOME", (tree.path() + "/home").c_str());
  start();
  Background lane(loop_.app().poster(), 1);
  struct Case {
    std::string start;
    bool confirm;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {tree.path() + "/media//tv/", true, std::filesystem::canonical(tree.path() + "/media/tv").string()},
      {tree.path() + "/missing", true, std::filesystem::canonical(tree.path() + "/home").string()},
      {"", true, std::filesystem::canonical(tree.path() + "/home").string()},
      {tree.path() + "/media", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    bool answered = false;
    std::optional<std::string> got;
    const auto id =
        pickFolder(loop_.main()->dialogs(), lane, c.start, [&](std::optional<std::string> chosen) {
          answered = true;
          got = std::move(chosen);
        });
    ASSERT_TRUE(runUntil([&] { return lane.busy() == 0; }));
    runUntil([] { return false; }, 200ms);  // a frame with the listing
    loop_.main()->dialogs().close(id, c.confirm);
    ASSERT_TRUE(runUntil([&] { return answered; }));
    EXPECT_EQ(got, c.want);
  }
}

// A mount whose server never answers: every look below it waits until release() (or the end) cuts the
// connection, and then fails. A FUSE mount in the test's folder, with the kernel's device and no server.
class HungMount {
 public:
  explicit HungMount(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      why_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("quilltest", dir_.c_str(), "fuse.quilltest", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("mount: ") + std::strerror(errno);
      release();
      return;
    }
    mounted_ = true;
  }
  ~HungMount() {
    release();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;
  // Empty when mounted, else why not.
  const std::string& why() const { return why_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string dir_, why_;
  int fd_ = -1;
  bool mounted_ = false;
};

// The first picker's listing is stuck on a hung mount; it is closed and a second one opened on the same lane.
// The second waits while the lane's one listing is out and lists its folder once that listing comes back,
// although the answer belongs to the closed picker.
TEST_F(ActivityGui, FolderPickerReopenedWhileAListingIsStuckListsOnceItIsBack) {
  qm::testing::TempDir tree;
  std::filesystem::create_directories(tree.path() + "/home");
  std::filesystem::create_directories(tree.path() + "/media/tv");
  qm::testing::ScopedEnv home("HOME", (tree.path() + "/home").c_str());
  start();
  Background lane(loop_.app().poster(), 1);
  HungMount hung(tree.path() +
                 "/hung");  // after the lane: it lets the stuck listing go before the lane joins
  if (!hung.why().empty()) GTEST_SKIP() << hung.why();

  std::optional<std::string> first = "unanswered";
  const auto stuck = pickFolder(loop_.main()->dialogs(), lane, tree.path() + "/hung/films",
                                [&](std::optional<std::string> chosen) { first = std::move(chosen); });
  runUntil([] { return false; }, 300ms);
  ASSERT_EQ(lane.busy(), 1u);
  loop_.main()->dialogs().close(stuck, false);
  ASSERT_TRUE(runUntil([&] { return !first.has_value(); }));

  std::optional<std::string> got;
  bool answered = false;
  const auto second = pickFolder(loop_.main()->dialogs(), lane, tree.path() + "/media",
                                 [&](std::optional<std::string> chosen) {
                                   answered = true;
                                   got = std::move(chosen);
                                 });
  runUntil([] { return false; }, 300ms);
  EXPECT_EQ(lane.busy(), 1u) << "still the stuck listing, no second one beside it";

  hung.release();
  ASSERT_TRUE(runUntil([&] { return lane.busy() == 0; }));
  runUntil([] { return false; }, 200ms);  // a frame with the listing
  loop_.main()->dialogs().close(second, true);
  ASSERT_TRUE(runUntil([&] { return answered; }));
  EXPECT_EQ(got, std::filesystem::canonical(tree.path() + "/media").string());
}

// Both windows in German, as a frame draws them: each text in its German form (none of them is left in
// English) and no item reaching past its window's right edge. Screenshots are left for people to look at.
TEST_F(ActivityGui, GermanTextsFitBothWindows) {
  service_.language = "de";
  service_.snapshot.Paired = true;
  service_.snapshot.Connected = true;
  service_.snapshot.ClientName = "Arbeitszimmer";
  service_.folder = "/home/desk/Downloads";
  for (int i = 0; i < 30; ++i)
    service_.snapshot.Logs.push_back("2026/12/17 10:00:00 Protokollzeile " + std::to_string(i));
  service_.history.push_back({"j0", "Sommerfest 2026 (Mitschnitt, vollständige Fassung mit Zugaben).mp4",
                              "postprocessed", 734003200, "", 1});
  start();
  const localization::Localizer de = service_.Localizer();
  activity_->open();
  ASSERT_TRUE(runUntil([&] { return activity_->downloads().state == State::Rows; }));
  ASSERT_TRUE(runUntil([&] { return activity_->archives().state == State::Rows; }));
  const std::initializer_list<const char*> sectionKeys[] = {
      {"history.presentation_only", "history.clear", "history.remove", "log.show"},
      {"history.local_only", "history.retry", "log.show"},
      {"log.hide"},
  };
  for (int section = 0; section < 3; ++section) {
    SCOPED_TRACE(section);
    activity_->sections().open = {section == 0, section == 1, section == 2};
    const auto f = testing::nextFrame(loop_, *activity_->window());
    testing::expectTextsFit(f, de, {"activity.refresh", "history.downloads_title", "history.archives_title"});
    testing::expectTextsFit(f, de, sectionKeys[section]);
    shot("activity_de_section" + std::to_string(section) + ".png");
  }
  // The check sees what does not fit: a window too narrow for a heading that does not wrap.
  {
    auto narrow = loop_.app().createWindow(gui::WindowOptions{"narrow", 160, 120});
    ASSERT_TRUE(narrow);
    narrow->setContent(
        [&] { gui::Label(de.T("history.downloads_title") + " · " + de.T("log.show")).draw(); });
    narrow->show();
    const auto f = testing::nextFrame(loop_, *narrow);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->overflows.size(), 1u);
    EXPECT_NE(f->overflows[0].find("\"Downloads · Protokoll anzeigen\""), std::string::npos)
        << f->overflows[0];
    narrow->close();
  }

  activity_->window()->move(2000, 0);  // out of the way of the main window's dialog
  MainView view(loop_.app(), loop_.main(), service_, ShellHooks{});
  SettingsDialog settings(loop_.app(), service_);
  settings.open(view, {});
  testing::expectTextsFit(testing::nextFrame(loop_, *loop_.main()), de,
                          {"settings.title", "settings.client_name", "settings.server", "settings.status",
                           "settings.download_folder", "action.choose_folder", "settings.local_changes_hint",
                           "action.save", "action.cancel"});
  shot("settings_de.png");
  settings.cancel();
}

}  // namespace
}  // namespace qm::desktop
