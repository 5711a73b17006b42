// The IRC settings dialog and the NickServ dialog on a private X server over a scripted service: what the
// forms show (never a stored secret, read from every text a frame draws), edits that reach the service only
// with Save and merge with what downloads recorded meanwhile, the registration button's path into the
// NickServ dialog, the NickServ dialog's actions with their progress lines, and screenshots in English and
// German for people to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/gui_app.h"
#include "desktop/images.h"
#include "desktop/irc_settings_dialog.h"
#include "desktop/main_view.h"
#include "desktop/nickserv_dialog.h"
#include "desktop/texts.h"
#include "desktop_fixture.h"
#include "fake_service.h"
#include "frame_check.h"
#include "support/ports.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using config::IRCNetwork;
using testing::FakeService;
using testing::XServer;

const char* const kSecrets[] = {"Hunter2-nickserv-secret", "sasl-login-name", "sasl-pass-secret",
                                "QMP1-kept-opaque"};

IRCNetwork network(std::string host, std::string nick) {
  IRCNetwork n;
  n.Name = "Example " + host;
  n.Host = std::move(host);
  n.TLS = true;
  n.Nick = std::move(nick);
  n.Username = n.Nick;
  return n;
}

class IRCGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::openDisplay(x_, {"Xvfb", "xdotool", "import"}); !why.empty()) GTEST_SKIP() << why;
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    service_.folder = "/srv/downloads";
    IRCNetwork a = network("irc.example.org", "Alice");
    a.Port = 0;  // shown as the TLS default
    a.Channels = {"#books", "#films", "#music"};
    a.NickServ = {.Enabled = true, .Password = kSecrets[0], .Command = "IDENTIFY"};
    a.SASL = {.Enabled = true, .Username = kSecrets[1], .Password = kSecrets[2]};
    a.RegistrationEmail = "alice@example.org";
    IRCNetwork b = network("irc.plain.net", "bob");
    b.TLS = false;
    b.Port = 0;
    b.NickServ.KeptPassword = kSecrets[3];
    service_.irc.Networks = {a, b};
    service_.irc.RegistrationEmail = "global@example.org";
    service_.irc.AutoRegister = true;
    service_.irc.DefaultNick = "quietOwl7";
  }
  void start() {
    const std::string failed = loop_.create();
    ASSERT_EQ(failed, "");
    view_ = std::make_unique<MainView>(loop_.app(), loop_.main(), service_, ShellHooks{});
    nickserv_.emplace(loop_.app(), service_,
                      [this](const Context&, const download::NickServRequest& r) { return manual(r); });
    irc_.emplace(loop_.app(), service_,
                 [this](MainView& v, const std::string& host, const std::string& nick) {
                   nickserv_->open(v, host, nick);
                 });
  }
  void TearDown() override {
    irc_.reset();
    nickserv_.reset();
    view_.reset();
    loop_.reset();
  }
  bool runUntil(const std::function<bool()>& step, std::chrono::milliseconds limit = testing::kScreenLimit) {
    return loop_.runUntil(step, limit);
  }
  // A few frames drawn, then the texts of the last one.
  std::string drawn(std::string& where) {
    where.clear();
    gui::markChanged();
    runUntil([&] { return !where.empty(); });
    return where;
  }
  void shot(const std::string& name) { loop_.shot(*x_, name); }
  std::string T(std::string_view key) const { return service_.Localizer().T(key); }
  config::IRCConfig stored() {
    std::lock_guard l(service_.mu);
    return service_.irc;
  }
  std::size_t saveCount() {
    std::lock_guard l(service_.mu);
    return service_.saves.size();
  }

  // The scripted NickServ: a registration ends pending, a confirmation with a code identifies.
  download::NickServOutcome manual(const download::NickServRequest& r) {
    {
      std::lock_guard l(mu_);
      requests_.push_back(r);
    }
    r.report({"connecting", "", 0});
    r.report({"notice", "", 0});
    r.report({"waiting", "", 3});
    if (r.Action == "register") return {.identified = false, .pending = true, .err = std::nullopt};
    if (r.Action == "confirm" && r.Code == "ABC123")
      return {.identified = true, .pending = false, .err = std::nullopt};
    return {.identified = false, .pending = false, .err = Error("nickserv: the code was not accepted")};
  }

  std::optional<XServer> x_;
  FakeService service_;
  testing::GuiLoop loop_;
  std::unique_ptr<MainView> view_;
  std::optional<NickServDialog> nickserv_;
  std::optional<IRCSettingsDialog> irc_;
  std::mutex mu_;
  std::vector<download::NickServRequest> requests_;
};

TEST_F(IRCGui, FormsShowTheNetworkButNeverAStoredSecret) {
  start();
  irc_->recordDrawnTexts(true);
  irc_->open(*view_);
  auto* f = irc_->form();
  ASSERT_TRUE(f);
  f->advanced.open = {true, true};
  EXPECT_EQ(f->selected, 0);
  EXPECT_EQ(f->port.text, "6697") << "the TLS default for a stored 0";
  EXPECT_EQ(f->heading.text, "Network: irc.example.org · Channels: #books +2");
  EXPECT_EQ(f->channels.text, "#books, #films, #music");
  EXPECT_EQ(f->credentials.text,
            "Saved credentials:\n- irc.example.org: NickServ password saved, SASL access saved")
      << "presence only";
  EXPECT_EQ(f->dccMin.text, "36080");
  EXPECT_EQ(f->dccMax.text, "36090");

  std::string first = drawn(f->lastDrawn);
  irc_->selectNetwork(1);
  EXPECT_EQ(f->port.text, "6667");
  EXPECT_EQ(f->credentials.text, "Saved credentials:\n- irc.plain.net: NickServ password saved")
      << "a password kept under another key still counts as saved";
  std::string second = drawn(f->lastDrawn);
  EXPECT_NE(first.find("alice@example.org"), std::string::npos) << "the recorder sees the entries";
  EXPECT_NE(second.find("irc.plain.net"), std::string::npos);
  for (const std::string& text : {first, second}) {
    for (const char* secret : kSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find("sasl-"), std::string::npos);
  }
  EXPECT_EQ(f->nickServPassword.text, "");
  EXPECT_EQ(f->saslUsername.text, "");
  shot("irc_settings_en.png");
  irc_->close();
}

TEST_F(IRCGui, SaveMergesEditsAndCloseDropsThem) {
  start();
  irc_->open(*view_);
  // Deleting the password and closing leaves everything stored as it was.
  irc_->deleteNickServPassword();
  irc_->deleteSASLCredentials();
  EXPECT_EQ(irc_->form()->credentials.text, "No credentials saved for this network.");
  irc_->close();
  ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));
  EXPECT_EQ(saveCount(), 0u);

  irc_->open(*view_);
  auto* f = irc_->form();
  f->nick.setText("Carol");               // another nick: the NickServ identity goes
  f->nickServ.setChecked(true);           // even though the box is ticked
  f->saslPassword.setText(" new-sasl ");  // a new secret
  irc_->selectNetwork(1);                 // the form goes into network 0 first
  EXPECT_FALSE(f->nickServ.checked);
  f->realname.setText("Bob B.");
  f->dccMin.setText(" 40000 ");
  f->reverseDCC.setChecked(true);
  {
    // Meanwhile the job loop records a channel on network 1 and a new network, a NickServ flow saves a
    // password for network 0's old nick, and another save changes the default nick, which this dialog
    // leaves as it showed it.
    std::lock_guard l(service_.mu);
    service_.irc.Networks[1].Channels = {"#later"};
    service_.irc.Networks.push_back(network("irc.new.example", "dave"));
    service_.irc.Networks[0].NickServ.Password = "saved-for-alice";
    service_.irc.Networks[0].NickServ.RequiresRegistration = false;
    service_.irc.DefaultNick = "otherOwl";
    service_.folder = "/srv/saved-by-settings";  // the settings dialog saved a folder
  }
  irc_->save();
  // The dialog goes at the first frame after the answer; on a busy machine the poll may see the notice first.
  ASSERT_TRUE(runUntil([&] { return view_->statusText() == "IRC settings saved." && !irc_->form(); }))
      << view_->statusText() << (irc_->form() ? ", and the dialog was not closed once saved" : "");
  const config::IRCConfig s = stored();
  ASSERT_EQ(s.Networks.size(), 3u);
  const IRCNetwork& a = s.Networks[0];
  EXPECT_EQ(a.Nick, "Carol");
  EXPECT_EQ(a.Port, 0) << "an unedited port stays as stored";
  EXPECT_EQ(a.NickServ.Password, "") << "a password saved for the old nick does not stay on the new one";
  EXPECT_FALSE(a.NickServ.Enabled);
  EXPECT_TRUE(a.NickServ.RequiresRegistration);
  EXPECT_EQ(a.SASL.Username, kSecrets[1]);
  EXPECT_EQ(a.SASL.Password, "new-sasl");
  EXPECT_EQ(s.Networks[1].Realname, "Bob B.");
  EXPECT_EQ(s.Networks[1].Channels, std::vector<std::string>{"#later"});
  EXPECT_EQ(s.Networks[1].NickServ.KeptPassword, kSecrets[3]);
  EXPECT_EQ(s.Networks[2].Host, "irc.new.example");
  EXPECT_EQ(s.ReverseDCCPortMin, 40000);
  EXPECT_EQ(s.ReverseDCCPortMax, 0) << "an unedited port leaves the stored value";
  EXPECT_TRUE(s.ReverseDCCEnabled);
  EXPECT_EQ(s.DefaultNick, "otherOwl");
  EXPECT_EQ(service_.DownloadDir(), "/srv/saved-by-settings");
  EXPECT_FALSE(s.AutoRegister);
  EXPECT_EQ(s.RegistrationEmail, "");
  for (auto id : service_.saveThreads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(IRCGui, BadInputIsRefusedWithTheReasonUnderItsFieldAndNothingIsStored) {
  start();
  struct Case {
    const char* name;
    std::function<void(IRCSettingsDialog::Form&)> edit;
    std::function<const std::string&(IRCSettingsDialog::Form&)> reason;
    const char* key;
  };
  auto port = [](IRCSettingsDialog::Form& f) -> const std::string& { return f.portError; };
  auto nick = [](IRCSettingsDialog::Form& f) -> const std::string& { return f.nickError; };
  auto defNick = [](IRCSettingsDialog::Form& f) -> const std::string& { return f.defaultNickError; };
  auto dcc = [](IRCSettingsDialog::Form& f) -> const std::string& { return f.dccError; };
  const Case cases[] = {
      {"port 0", [](auto& f) { f.port.setText("0"); }, port, "irc.error.port_range"},
      {"port 70000", [](auto& f) { f.port.setText("70000"); }, port, "irc.error.port_range"},
      {"port abc", [](auto& f) { f.port.setText("abc"); }, port, "irc.error.port_range"},
      {"port 66x", [](auto& f) { f.port.setText("66x"); }, port, "irc.error.port_range"},
      {"nick emptied", [](auto& f) { f.nick.setText("  "); }, nick, "irc.error.nick_missing"},
      {"nick with a space", [](auto& f) { f.nick.setText("my nick"); }, nick, "irc.error.nick_characters"},
      {"nick with a digit first", [](auto& f) { f.nick.setText("9lives"); }, nick,
       "irc.error.nick_leading_digit"},
      {"nick of 31", [](auto& f) { f.nick.setText(std::string(31, 'n')); }, nick, "irc.error.nick_too_long"},
      {"default nick emptied", [](auto& f) { f.defaultNick.setText(""); }, defNick, "irc.error.nick_missing"},
      {"default nick umlaut", [](auto& f) { f.defaultNick.setText("Jörg"); }, defNick,
       "irc.error.nick_characters"},
      {"dcc 0", [](auto& f) { f.dccMin.setText("0"); }, dcc, "irc.error.port_range"},
      {"dcc 70000", [](auto& f) { f.dccMax.setText("70000"); }, dcc, "irc.error.port_range"},
      {"dcc abc", [](auto& f) { f.dccMin.setText("abc"); }, dcc, "irc.error.port_range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    irc_->open(*view_);
    auto* f = irc_->form();
    ASSERT_TRUE(f);
    c.edit(*f);
    irc_->save();
    // The refusal's notice is read at once: the same notice from an earlier row is cleared 4 s after that
    // row set it (repeating a notice does not extend it), and on a busy machine the rows take longer.
    EXPECT_EQ(view_->statusText(), T("notice.irc_settings_not_saved"));
    const auto frames = loop_.app().framesDrawn();
    ASSERT_TRUE(runUntil([&] { return loop_.app().framesDrawn() >= frames + 2; }));
    ASSERT_EQ(irc_->form(), f) << "the dialog stays open";
    EXPECT_EQ(c.reason(*f), T(c.key));
    EXPECT_EQ(f->status.text, T("irc.desktop.fix_fields"));
    EXPECT_EQ(saveCount(), 0u);
    irc_->close();
    ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));
  }

  // A bad port also keeps its network shown when another one is chosen; fixed, the change goes through.
  irc_->open(*view_);
  auto* f = irc_->form();
  f->port.setText("abc");
  irc_->selectNetwork(1);
  EXPECT_EQ(f->selected, 0);
  EXPECT_EQ(f->portError, T("irc.error.port_range"));
  f->port.setText("7000");
  irc_->selectNetwork(1);
  EXPECT_EQ(f->selected, 1);
  irc_->save();
  ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));
  EXPECT_EQ(stored().Networks[0].Port, 7000);
}

// A NickServ password that NickServ would read as two words is refused under its field; the same text is
// taken as a SASL password, which SASL PLAIN carries whole. A stored one that cannot be sent is pointed out
// without stopping the save.
TEST_F(IRCGui, NickServPasswordWithABlankIsRefusedWhereItIsTypedButNotForSASL) {
  service_.irc.Networks[0].NickServ.Password = "stored alpha";
  start();
  irc_->open(*view_);
  auto* f = irc_->form();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->nickServPasswordError, T("irc.error.nickserv_password_saved_unusable"));
  f->nickServPassword.setText("alpha beta");
  irc_->save();
  EXPECT_EQ(view_->statusText(), T("notice.irc_settings_not_saved"));
  ASSERT_EQ(irc_->form(), f) << "the dialog stays open";
  EXPECT_EQ(f->nickServPasswordError, T("irc.error.nickserv_password_space"));
  EXPECT_TRUE(f->advanced.open.empty() || f->advanced.open[0]) << "the refused field is shown";
  EXPECT_EQ(saveCount(), 0u);

  f->nickServPassword.setText("");
  f->saslPassword.setText("alpha beta");
  irc_->save();
  ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));
  const IRCNetwork saved = stored().Networks[0];
  EXPECT_EQ(saved.SASL.Password, "alpha beta");
  EXPECT_EQ(saved.NickServ.Password, "stored alpha") << "kept, to be replaced or deleted by the user";
}

TEST_F(IRCGui, WithoutANetworkOnlyTheWayToGetOneAndTheGeneralOptionsShow) {
  service_.irc.Networks.clear();
  start();
  irc_->recordDrawnTexts(true);
  irc_->open(*view_);
  auto* f = irc_->form();
  const std::string text = drawn(f->lastDrawn);
  EXPECT_NE(text.find(T("irc.no_networks")), std::string::npos) << text;
  EXPECT_NE(text.find(T("irc.default_nick")), std::string::npos);
  for (const char* key : {"irc.host", "irc.nick", "irc.nickserv_password", "irc.desktop.open_registration"})
    EXPECT_EQ(text.find(T(key)), std::string::npos) << key;
  f->defaultNick.setText("lonelyOwl");
  irc_->save();
  ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));
  EXPECT_EQ(stored().DefaultNick, "lonelyOwl");
  EXPECT_TRUE(stored().Networks.empty());
}

TEST_F(IRCGui, ASecondOpenLeavesTheFirstDialogInCharge) {
  start();
  irc_->open(*view_);
  auto* first = irc_->form();
  irc_->open(*view_);
  EXPECT_EQ(irc_->form(), first);
  EXPECT_EQ(loop_.main()->dialogs().count(), 1u);
  first->realname.setText("Only One");
  irc_->save();
  ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));
  EXPECT_EQ(stored().Networks[0].Realname, "Only One");
  EXPECT_TRUE(loop_.main()->dialogs().empty());
}

TEST_F(IRCGui, SlowSaveKeepsTheDialogOpenAndFramesComingUntilItAnswers) {
  start();
  irc_->open(*view_);
  auto* f = irc_->form();
  f->realname.setText("Patient");
  service_.holdSaves(true);
  irc_->save();
  const auto frames = loop_.app().framesDrawn();
  gui::markChanged();
  runUntil([] { return false; }, 500ms);
  EXPECT_GT(loop_.app().framesDrawn(), frames) << "frames go on while the save waits for the disk";
  EXPECT_EQ(irc_->form(), f);
  EXPECT_EQ(f->status.text, T("irc.desktop.saving"));
  irc_->save();  // pressed again meanwhile: still the one save
  service_.holdSaves(false);
  ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));
  EXPECT_EQ(view_->statusText(), "IRC settings saved.");
  EXPECT_EQ(saveCount(), 1u);
}

TEST_F(IRCGui, GeneratedNickTakesTheUserNameAlongOnlyWhenItFollowedTheNick) {
  start();
  irc_->open(*view_);
  auto* f = irc_->form();
  irc_->generateNetworkNick();
  EXPECT_NE(f->nick.text, "Alice");
  EXPECT_EQ(f->username.text, f->nick.text) << "it equalled the old nick";
  EXPECT_FALSE(f->nickServ.checked);
  EXPECT_TRUE(f->working[0].NickServ.RequiresRegistration);
  f->username.setText("own-user");
  irc_->generateNetworkNick();
  EXPECT_EQ(f->username.text, "own-user");
  irc_->close();
}

TEST_F(IRCGui, RegistrationNeedsHostNickAndTLSThenSavesAndOpensTheNickServDialog) {
  start();
  irc_->open(*view_);
  irc_->selectNetwork(1);  // no TLS
  irc_->openRegistration();
  ASSERT_TRUE(runUntil([&] { return view_->window().dialogs().count() == 2; }));
  EXPECT_EQ(saveCount(), 0u) << "nothing is saved";
  view_->window().dialogs().closeAll();
  ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));

  irc_->open(*view_);
  irc_->form()->email.setText("alice@example.org");
  irc_->form()->defaultNick.setText("ignoredOnThisPath");
  irc_->openRegistration();
  EXPECT_FALSE(irc_->form()->openRegistration.enabled);
  // The NickServ dialog opens at once; the IRC dialog, closed in the same step, goes at the next frame.
  ASSERT_TRUE(runUntil([&] { return nickserv_->form() != nullptr && irc_->form() == nullptr; }))
      << "the IRC dialog closed without its Save";
  const config::IRCConfig s = stored();
  EXPECT_EQ(s.DefaultNick, "quietOwl7");
  EXPECT_EQ(s.RegistrationEmail, "global@example.org") << "this path keeps the global e-mail";
  EXPECT_FALSE(s.AutoRegister);
  EXPECT_EQ(nickserv_->form()->heading, "irc.example.org · Alice");
  EXPECT_EQ(nickserv_->form()->email.text, "alice@example.org");
}

TEST_F(IRCGui, NickServDialogRegistersPendingThenConfirmsWithACode) {
  IRCNetwork& a = service_.irc.Networks[0];
  a.NickServ = {.RequiresRegistration = true, .Password = "", .Command = "IDENTIFY"};
  a.SASL = {};
  start();
  nickserv_->recordDrawnTexts(true);
  nickserv_->open(*view_, "IRC.example.org", "alice");
  auto* f = nickserv_->form();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status.text, "The nick is not registered with NickServ.");
  EXPECT_TRUE(f->registerButton.visible && f->registerButton.enabled && f->skip.enabled);
  EXPECT_FALSE(f->verify.visible);
  shot("nickserv_not_registered_en.png");

  // Without the rules acknowledged the flow refuses; the failure is one line.
  nickserv_->run("register");
  EXPECT_TRUE(f->busy);
  EXPECT_FALSE(f->registerButton.enabled);
  ASSERT_TRUE(runUntil([&] { return !f->busy; }));
  ASSERT_EQ(f->lines.size(), 1u);
  EXPECT_TRUE(f->lines[0].starts_with("Failed: ")) << f->lines[0];

  f->rules.setChecked(true);
  nickserv_->run("register");
  ASSERT_TRUE(runUntil([&] { return !f->busy; }));
  EXPECT_EQ(f->lines,
            (std::vector<std::string>{"connecting", "notice", "waiting (3s)", T("irc.desktop.pending_next")}))
      << f->progress.text;
  EXPECT_EQ(f->status.text,
            "Registration pending: enter the confirmation code from the e-mail and click “Verify”.");
  EXPECT_TRUE(f->verify.visible && f->verify.enabled && f->retry.enabled && f->resetTrouble.enabled);
  EXPECT_FALSE(f->registerButton.visible);
  const std::string password = stored().Networks[0].NickServ.Password;
  EXPECT_FALSE(password.empty());
  EXPECT_EQ(drawn(f->lastDrawn).find(password), std::string::npos) << "the new password is never shown";
  shot("nickserv_pending_en.png");

  f->code.setText("  ABC123 ");
  nickserv_->run("verify");
  ASSERT_TRUE(runUntil([&] { return !f->busy; }));
  EXPECT_EQ(f->lines.back(), T("irc.desktop.success")) << f->progress.text;
  EXPECT_EQ(f->status.text, "The nick is registered; the client identifies with NickServ automatically.");
  EXPECT_FALSE(f->verify.visible || f->registerButton.visible || f->resetBottom.visible);
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[1].Code, "ABC123");
  }
  const IRCNetwork saved = stored().Networks[0];
  EXPECT_TRUE(saved.NickServ.Enabled);
  EXPECT_FALSE(saved.NickServ.RegistrationPending);
  shot("nickserv_identified_en.png");
}

// The real exchange against a loopback port where nothing listens: REGISTER never went out, so the dialog
// says the registration failed and offers Register again, not a Verify for a mail that will never come.
TEST_F(IRCGui, NickServRegistrationThatNeverReachedTheServerOffersRegisterAgain) {
  const int closedPort = qm::testing::freeLoopbackPort();
  ASSERT_GT(closedPort, 0);
  IRCNetwork& a = service_.irc.Networks[0];
  a.Host = "127.0.0.1";
  a.Port = closedPort;
  a.NickServ = {.RequiresRegistration = true, .Password = "", .Command = "IDENTIFY"};
  start();
  nickserv_.emplace(loop_.app(), service_);
  nickserv_->open(*view_, "127.0.0.1", "Alice");
  auto* f = nickserv_->form();
  ASSERT_TRUE(f);
  f->rules.setChecked(true);
  nickserv_->run("register");
  ASSERT_TRUE(runUntil([&] { return !f->busy; }));
  ASSERT_FALSE(f->lines.empty());
  EXPECT_TRUE(f->lines.back().starts_with(T("irc.desktop.failed") + ": secure IRC connection failed: "))
      << f->progress.text;
  EXPECT_EQ(f->status.text, "The nick is not registered with NickServ.");
  EXPECT_TRUE(f->registerButton.visible && f->registerButton.enabled);
  EXPECT_FALSE(f->verify.visible);
  const IRCNetwork saved = stored().Networks[0];
  EXPECT_FALSE(saved.NickServ.RegistrationPending);
  EXPECT_TRUE(saved.NickServ.Password.empty());
  EXPECT_EQ(saved.RegistrationEmail, "alice@example.org");
}

TEST_F(IRCGui, NickServResetAsksFirstAndAChangedIdentityOffersNothing) {
  IRCNetwork& a = service_.irc.Networks[0];
  a.NickServ = {
      .RegistrationPending = true, .Password = "", .Command = "IDENTIFY"};  // pending without a password
  start();
  nickserv_->open(*view_, "irc.example.org", "Alice");
  auto* f = nickserv_->form();
  EXPECT_TRUE(f->resetBottom.visible && f->resetBottom.enabled);
  EXPECT_FALSE(f->retry.enabled || f->verify.enabled);

  f->resetBottom.onTap();
  ASSERT_TRUE(runUntil([&] { return view_->window().dialogs().count() == 2; }));
  view_->window().dialogs().close(view_->window().dialogs().top(), false);
  ASSERT_TRUE(runUntil([&] { return view_->window().dialogs().count() == 1; }));
  EXPECT_EQ(saveCount(), 0u) << "no answer, no reset";

  f->resetBottom.onTap();
  ASSERT_TRUE(runUntil([&] { return view_->window().dialogs().count() == 2; }));
  view_->window().dialogs().close(view_->window().dialogs().top(), true);
  ASSERT_TRUE(runUntil([&] { return !f->lines.empty() && !f->busy; }));
  EXPECT_EQ(f->lines.back(), "Saved.");
  EXPECT_EQ(f->status.text, "The nick is not registered with NickServ.");
  EXPECT_TRUE(f->registerButton.enabled && f->skip.enabled);

  nickserv_->run("unregistered");
  ASSERT_TRUE(runUntil([&] { return !f->busy; }));
  EXPECT_TRUE(f->registerButton.enabled);
  EXPECT_FALSE(f->skip.enabled);

  {
    std::lock_guard l(service_.mu);
    service_.irc.Networks[0].Nick = "Renamed";
  }
  nickserv_->run("unregistered");
  ASSERT_TRUE(runUntil([&] { return !f->busy; }));
  EXPECT_EQ(f->status.text, T("irc.desktop.identity_changed"));
  EXPECT_FALSE(f->registerButton.enabled || f->skip.enabled || f->resetTrouble.enabled);
}

// The IRC settings dialog with each advanced section open and the NickServ dialog of a pending registration,
// in German as a frame draws them: each text in its German form and nothing past the window's edge.
// Screenshots are left for people to look at.
TEST_F(IRCGui, GermanScreens) {
  service_.language = "de";
  start();
  const localization::Localizer de = service_.Localizer();
  irc_->open(*view_);
  const auto common = {"irc.existing_networks", "irc.host",   "irc.port", "irc.use_tls", "irc.nick",
                       "irc.channels",          "action.save"};
  irc_->form()->advanced.open = {true, false};
  auto f = testing::nextFrame(loop_, view_->window());
  testing::expectTextsFit(f, de, common);
  testing::expectTextsFit(f, de, {"irc.desktop.advanced_auth", "irc.use_nickserv", "irc.use_sasl"});
  shot("irc_settings_de.png");
  irc_->form()->advanced.open = {false, true};
  f = testing::nextFrame(loop_, view_->window());
  testing::expectTextsFit(f, de, common);
  testing::expectTextsFit(f, de, {"irc.desktop.advanced_global", "irc.default_nick", "irc.dcc_port_range"});
  shot("irc_settings_de_global.png");
  irc_->close();
  ASSERT_TRUE(runUntil([&] { return irc_->form() == nullptr; }));
  service_.irc.Networks[0].NickServ = {.RegistrationPending = true, .Password = "pw", .Command = "IDENTIFY"};
  nickserv_->open(*view_, "irc.example.org", "Alice");
  nickserv_->form()->trouble.open = {true};
  testing::expectTextsFit(testing::nextFrame(loop_, view_->window()), de,
                          {"irc.desktop.email_title", "irc.desktop.ack_short", "irc.desktop.confirm_title",
                           "irc.desktop.troubleshooting", "irc.desktop.retry", "irc.desktop.reset",
                           "irc.desktop.skip", "irc.desktop.verify", "irc.desktop.activity"});
  shot("nickserv_pending_de.png");
}

}  // namespace
}  // namespace qm::desktop
