// The registration path against inspircd with anope as NickServ over TLS, on a private X server: the IRC
// settings dialog's Register button saves the network and opens the NickServ dialog, a registration ends
// pending with the progress lines of the real exchange, and the code from the services' mail confirms it;
// the outcome is saved as the flow saves it. Screenshots of each state, in English and in German.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "desktop/gui_app.h"
#include "desktop/images.h"
#include "desktop/irc_settings_dialog.h"
#include "desktop/main_view.h"
#include "desktop/nickserv_dialog.h"
#include "desktop_fixture.h"
#include "fake_service.h"
#include "support/inspircd_anope.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "xserver.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
using testing::FakeService;

class NickServAnope : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // openDisplay fills x_ and returns an empty text on success. Otherwise the text is the reason
    // for skipping, so a machine without these programs reports a skip, not a failure.
    if (auto why = testing::openDisplay(x_, {"Xvfb", "import", "inspircd", "anope"}); !why.empty())
      GTEST_SKIP() << why;
    ::setenv("DISPLAY", x_->display().c_str(), 1);
  }
  // The dialogs and the view were built on the loop's app, so they go first and the loop last,
  // while the X server in x_ is still there.
  void TearDown() override {
    irc_.reset();
    nickserv_.reset();
    view_.reset();
    loop_.reset();
  }
  bool runUntil(const std::function<bool()>& step) { return loop_.runUntil(step, 90s); }
  void shot(const std::string& name) { loop_.shot(*x_, name, 90s); }

  // The order of the members matters: the CA is built in the temporary directory, the leaf is
  // issued by the CA, and the trust setting takes the CA's path. Destruction runs backwards, so
  // the X server outlives everything drawn on it.
  std::optional<testing::XServer> x_;
  TempDir certs;
  qm::testing::TestCA ca{certs};
  qm::testing::CertFiles leaf = ca.issue("irc", {});
  // OpenSSL reads its default trusted certificates from this variable, so the client can verify
  // the test server without its checks being turned off. The old environment comes back with the
  // fixture.
  ScopedEnv trust{"SSL_CERT_FILE", ca.certPath().c_str()};
  FakeService service_;
  testing::GuiLoop loop_;
  std::unique_ptr<MainView> view_;
  std::optional<NickServDialog> nickserv_;
  std::optional<IRCSettingsDialog> irc_;
};

TEST_P(NickServAnope, RegisterButtonRegistrationPendingThenConfirmedWithTheMailedCode) {
  const std::string lang = GetParam();
  ASSERT_TRUE(ca.ok());
  qm::testing::InspircdAnope net({.tlsCert = leaf.cert, .tlsKey = leaf.key, .registration = "mail"});
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string nick = "quill" + lang;
  service_.language = lang;
  service_.folder = "/srv/downloads";
  config::IRCNetwork n;
  n.Name = "Loopback";
  n.Host = "localhost";
  n.Port = net.tlsPort();
  n.TLS = true;
  n.Channels = {"#files"};
  n.Nick = nick;
  n.Username = nick;
  // No e-mail and no password are set here. The address is typed into the dialog later, and the
  // password has to come from the registration itself.
  n.NickServ.RequiresRegistration = true;
  service_.irc.Networks = {n};

  const std::string failed = loop_.create();
  ASSERT_EQ(failed, "");
  view_ = std::make_unique<MainView>(loop_.app(), loop_.main(), service_, ShellHooks{});
  nickserv_.emplace(loop_.app(), service_);
  // Only host and nick are handed over, so the NickServ dialog has to find the network in the
  // stored settings. That works because the Register button saves before it calls this.
  irc_.emplace(loop_.app(), service_, [this](MainView& v, const std::string& host, const std::string& nick) {
    nickserv_->open(v, host, nick);
  });
  // Expected texts come from the service's own localizer, so the same checks hold for both
  // languages.
  const LocalizerTexts t(service_.Localizer());

  irc_->open(*view_);
  irc_->form()->email.setText("quill@example.org");
  irc_->form()->openRegistration.onTap();
  ASSERT_TRUE(runUntil([&] { return nickserv_->form() != nullptr; }));
  auto* f = nickserv_->form();
  EXPECT_EQ(f->email.text, "quill@example.org") << "the network's e-mail, saved by the Register button";
  EXPECT_EQ(f->status.text, t.T("irc.desktop.status_not_registered"));
  shot("nickserv_anope_" + lang + "_1_not_registered.png");

  f->rules.setChecked(true);
  f->registerButton.onTap();
  // This waits for the end of the exchange, not for success. A refused registration therefore ends
  // the wait early and the next check prints the progress, instead of running into the 90 s limit.
  ASSERT_TRUE(runUntil([&] { return !f->busy; }));
  ASSERT_EQ(f->lines.back(), t.T("irc.desktop.pending_next")) << f->progress.text;
  EXPECT_NE(f->progress.text.find("notice: "), std::string::npos) << f->progress.text;
  EXPECT_EQ(f->status.text, t.T("irc.desktop.status_pending"));
  EXPECT_TRUE(f->verify.visible && f->verify.enabled);
  config::IRCNetwork saved = service_.IRCConfig().Networks.at(0);
  EXPECT_TRUE(saved.NickServ.RegistrationPending);
  // This also proves that a password was saved: searching for an empty string finds it at position
  // 0, which would fail the check.
  EXPECT_EQ(f->progress.text.find(saved.NickServ.Password), std::string::npos);
  shot("nickserv_anope_" + lang + "_2_pending.png");

  const qm::testing::InspircdAnope::Owner owner{nick, saved.NickServ.Password};
  const std::string code = net.mailedCode(20s, &owner);
  ASSERT_FALSE(code.empty()) << "no confirmation mail: " << net.capturedMail() << "\nservices' log:\n"
                             << net.servicesLog();
  // The spaces imitate a code pasted from a mail; the dialog has to trim them before it sends the
  // code.
  f->code.setText(" " + code + " ");
  f->verify.onTap();
  ASSERT_TRUE(runUntil([&] { return !f->busy; }));
  EXPECT_EQ(f->lines.back(), t.T("irc.desktop.success")) << f->progress.text;
  EXPECT_EQ(f->status.text, t.T("irc.desktop.status_identified"));
  // The earlier copy dates from before the confirmation, so the settings are read again.
  saved = service_.IRCConfig().Networks.at(0);
  EXPECT_TRUE(saved.NickServ.Enabled);
  EXPECT_FALSE(saved.NickServ.RegistrationPending || saved.NickServ.RequiresRegistration);
  EXPECT_EQ(saved.Channels, std::vector<std::string>{"#files"});
  shot("nickserv_anope_" + lang + "_3_identified.png");
}

// Each language runs the whole path with its own server and its own nick, "quillen" or "quillde".
INSTANTIATE_TEST_SUITE_P(Languages, NickServAnope, ::testing::Values("en", "de"));

}  // namespace
}  // namespace qm::desktop
