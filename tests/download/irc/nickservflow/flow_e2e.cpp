// The NickServ registration flow against inspircd with anope services over TLS: registration by e-mail
// confirmation, verification of a nick that is not registered, and registration without confirmation, all
// through settings persisted to real configuration files. The server's certificate comes from a test CA that
// the client trusts through SSL_CERT_FILE, which the default verify paths of its IRC TLS layer honour.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "config/load.h"
#include "config/persist.h"
#include "download/irc/nickservflow/flow.h"
#include "support/fake_irc_peer.h"
#include "support/inspircd_anope.h"
#include "support/ports.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qm::nickservflow {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The service's part of the settings: every change persisted to client.json and irc-secrets.json, every read
// from those files, so what the flow saved is what a restarted client would find.
class PersistedSettings : public Settings {
 public:
  explicit PersistedSettings(std::string configPath) : path_(std::move(configPath)) {}

  std::string DownloadDir() const override { return load().DownloadDir; }
  config::IRCConfig IRCConfig() const override { return load().IRC; }
  Status EditIRC(const std::function<Status(config::IRCConfig&)>& edit) override {
    config::Config cfg = load();
    if (auto st = edit(cfg.IRC); !st) return st;
    return config::Persist(cfg);
  }
  config::Config load() const {
    config::Config cfg;
    cfg.ConfigPath = path_;
    EXPECT_TRUE(config::loadFromFile(cfg, path_));
    cfg.ConfigPath = path_;
    return cfg;
  }

 private:
  std::string path_;
};

// Every regular file below dir, recursively, with its content.
void readTree(const std::string& dir, std::vector<std::pair<std::string, std::string>>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      readTree(path, out);
    } else if (S_ISREG(st.st_mode)) {
      out.emplace_back(path, testing::readTextFile(path));
    }
  }
  ::closedir(d);
}

class FlowE2E : public ::testing::Test {
 protected:
  TempDir root;
  TempDir certs;
  testing::TestCA ca{certs};
  testing::CertFiles leaf = ca.issue("irc", {});
  ScopedEnv trust{"SSL_CERT_FILE", ca.certPath().c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (root.path() + "/data").c_str()};
  std::string configPath = root.file("config/client.json");
  PersistedSettings settings{configPath};

  std::mutex mu;
  std::vector<std::string> logLines, progressLines, errorTexts;

  void SetUp() override {
    ::mkdir(root.file("config").c_str(), 0700);
    log::setOutput([this](std::string_view line) {
      std::lock_guard lock(mu);
      logLines.emplace_back(line);
    });
  }
  void TearDown() override { log::setOutput({}); }

  void saveNetworks(std::vector<config::IRCNetwork> networks) {
    config::Config cfg;
    cfg.ConfigPath = configPath;
    cfg.DownloadDir = root.file("downloads");
    cfg.IRC.DefaultNick = "quilluser";
    cfg.IRC.Networks = std::move(networks);
    ASSERT_TRUE(config::Persist(cfg));
  }
  static config::IRCNetwork network(std::string host, int port, std::string nick) {
    config::IRCNetwork n;
    n.Name = host;
    n.Host = std::move(host);
    n.Port = port;
    n.TLS = true;
    n.Nick = std::move(nick);
    n.NickServ.RequiresRegistration = true;
    return n;
  }
  // Run as the dialog runs it: no deadline, no manual function, progress lines as the dialog shows them.
  qm::Result<Result> run(std::string host, std::string nick, std::string action, std::string email = "",
                         std::string code = "") {
    Request req{.Host = std::move(host),
                .Nick = std::move(nick),
                .Action = std::move(action),
                .Email = std::move(email),
                .Code = std::move(code),
                .RulesAcknowledged = true,
                .OnProgress = [this](const download::NickServProgress& p) {
                  std::string line = p.Kind;
                  if (!p.Message.empty()) line += ": " + p.Message;
                  if (p.WaitSeconds > 0) line += fmt::format(" ({}s)", p.WaitSeconds);
                  std::lock_guard lock(mu);
                  progressLines.push_back(line);
                }};
    auto res = nickservflow::Run(Context::background(), settings, nullptr, req);
    if (!res) errorTexts.push_back(res.error().text());
    return res;
  }
  config::IRCNetwork stored(std::size_t i) {
    auto irc = settings.IRCConfig();
    EXPECT_LT(i, irc.Networks.size());
    return i < irc.Networks.size() ? irc.Networks[i] : config::IRCNetwork{};
  }
  // No log line, progress line, error text or file of ours holds the password in clear.
  void expectPasswordNowhere(const std::string& password) {
    ASSERT_FALSE(password.empty());
    std::lock_guard lock(mu);
    for (auto* texts : {&logLines, &progressLines, &errorTexts})
      for (const std::string& t : *texts) EXPECT_EQ(t.find(password), std::string::npos) << t;
    std::vector<std::pair<std::string, std::string>> files;
    readTree(root.path(), files);
    EXPECT_GE(files.size(), 3u) << "client.json, irc-secrets.json and the protection key";
    for (auto& [path, content] : files) EXPECT_EQ(content.find(password), std::string::npos) << path;
  }
  std::string progressText() {
    std::lock_guard lock(mu);
    return join(progressLines, "\n");
  }
};

TEST_F(FlowE2E, RegisterByMailConfirmThenRefuseVerifyOfAnUnregisteredNick) {
  ASSERT_TRUE(ca.ok());
  testing::InspircdAnope net({.tlsCert = leaf.cert, .tlsKey = leaf.key, .registration = "mail"});
  ASSERT_TRUE(net.ok()) << net.error();
  // The same server under its address: a network of its own (the secrets file keys networks by host and
  // port).
  config::IRCNetwork other = network("127.0.0.1", net.tlsPort(), "quillother");
  other.NickServ.RegistrationPending = true;
  other.NickServ.Password = "Never-Registered-42";
  saveNetworks({network("localhost", net.tlsPort(), "quilluser"), other});

  auto refused = run("localhost", "quilluser", "register", "Quill <quill@example.org>");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "enter a valid registration email address");
  EXPECT_FALSE(stored(0).NickServ.RegistrationPending);

  auto registered = run("localhost", "quilluser", "register", " quill@example.org ");
  ASSERT_TRUE(registered) << registered.error().text() << "\n" << progressText();
  EXPECT_TRUE(registered->Pending) << progressText();
  config::IRCNetwork pending = stored(0);
  const std::string password = pending.NickServ.Password;
  EXPECT_EQ(password.size(), 18u);
  EXPECT_TRUE(pending.NickServ.RegistrationPending && pending.NickServ.RequiresRegistration);
  EXPECT_FALSE(pending.NickServ.Enabled);
  EXPECT_EQ(pending.RegistrationEmail, "quill@example.org");
  EXPECT_NE(progressText().find("notice: "), std::string::npos) << progressText();
  EXPECT_EQ(progressText().find("quill@example.org"), std::string::npos) << "redacted: " << progressText();

  // The code from the services' mail.
  const qm::testing::InspircdAnope::Owner owner{"quilluser", password};
  const std::string code = net.mailedCode(20s, &owner);
  ASSERT_FALSE(code.empty()) << "no confirmation mail: " << net.capturedMail() << "\nservices' log:\n"
                             << net.servicesLog();

  auto confirmed = run("localhost", "quilluser", "verify", "", " " + code + " ");
  ASSERT_TRUE(confirmed) << confirmed.error().text() << "\n" << progressText();
  EXPECT_TRUE(confirmed->Identified) << progressText();
  config::IRCNetwork done = stored(0);
  EXPECT_FALSE(done.NickServ.RegistrationPending || done.NickServ.RequiresRegistration);
  EXPECT_TRUE(done.NickServ.Enabled);
  EXPECT_EQ(done.NickServ.Command, "IDENTIFY");
  EXPECT_EQ(done.NickServ.Password, password);
  EXPECT_EQ(done.RegistrationEmail, "quill@example.org");
  EXPECT_EQ(progressText().find(code), std::string::npos) << "redacted: " << progressText();

  auto unregistered = run("127.0.0.1", "quillother", "verify");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(
      unregistered.error().text(),
      "NickServ confirms this nick is not registered. The saved credentials have not been changed; do not "
      "use Verify until registration succeeds.");
  EXPECT_TRUE(stored(1).NickServ.RegistrationPending);
  EXPECT_EQ(stored(1).NickServ.Password, "Never-Registered-42");
  EXPECT_EQ(stored(0), done) << "the other network is untouched";

  auto secrets = testing::readTextFile(root.file("config/irc-secrets.json"));
  EXPECT_NE(secrets.find("ircs://localhost:"), std::string::npos) << secrets;
  expectPasswordNowhere(password);
  expectPasswordNowhere("Never-Registered-42");
}

TEST_F(FlowE2E, RegisterWithoutConfirmationIsIdentifiedAtOnceThenVerifyIdentifies) {
  ASSERT_TRUE(ca.ok());
  testing::InspircdAnope net({.tlsCert = leaf.cert, .tlsKey = leaf.key, .registration = "none"});
  ASSERT_TRUE(net.ok()) << net.error();
  saveNetworks({network("localhost", net.tlsPort(), "quilluser")});

  auto res = run("localhost", "QuillUser", "register", "quill@example.org");
  ASSERT_TRUE(res) << res.error().text() << "\n" << progressText();
  EXPECT_TRUE(res->Identified) << progressText();
  config::IRCNetwork done = stored(0);
  EXPECT_TRUE(done.NickServ.Enabled);
  EXPECT_FALSE(done.NickServ.RegistrationPending || done.NickServ.RequiresRegistration);
  EXPECT_EQ(done.NickServ.Command, "IDENTIFY");
  auto lines = progressText();
  for (const char* kind : {"connecting", "connected", "ready", "sent", "identified"})
    EXPECT_NE(lines.find(kind), std::string::npos) << kind << " in\n" << lines;

  // Verify (IDENTIFY alone) of pending credentials that NickServ already knows: the same nick saved again
  // under the server's address, as after a registration whose answer was lost.
  config::IRCNetwork again = network("127.0.0.1", net.tlsPort(), "quilluser");
  again.NickServ.RegistrationPending = true;
  again.NickServ.Password = done.NickServ.Password;
  ASSERT_TRUE(settings.EditIRC([&](config::IRCConfig& irc) {
    irc.Networks.push_back(again);
    irc.AutoRegister = false;
    irc.RegistrationEmail.clear();
    return ok();
  }));
  res = run("127.0.0.1", "quilluser", "verify");
  ASSERT_TRUE(res) << res.error().text() << "\n" << progressText();
  EXPECT_TRUE(res->Identified) << progressText();
  config::IRCNetwork verified = stored(1);
  EXPECT_TRUE(verified.NickServ.Enabled);
  EXPECT_FALSE(verified.NickServ.RegistrationPending || verified.NickServ.RequiresRegistration);
  EXPECT_EQ(verified.NickServ.Command, "IDENTIFY");
  EXPECT_EQ(verified.NickServ.Password, done.NickServ.Password);
  expectPasswordNowhere(done.NickServ.Password);
}

// anope's own wording of the connection time it demands before REGISTER: the exchange waits it out on the
// same connection and registers once.
TEST_F(FlowE2E, RegisterWaitsOutTheServicesRegistrationDelay) {
  ASSERT_TRUE(ca.ok());
  testing::InspircdAnope net(
      {.tlsCert = leaf.cert, .tlsKey = leaf.key, .registration = "none", .nickRegDelay = "3s"});
  ASSERT_TRUE(net.ok()) << net.error();
  saveNetworks({network("localhost", net.tlsPort(), "quilluser")});

  auto began = std::chrono::steady_clock::now();
  auto res = run("localhost", "quilluser", "register", "quill@example.org");
  ASSERT_TRUE(res) << res.error().text() << "\n" << progressText();
  EXPECT_TRUE(res->Identified) << progressText();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  auto lines = progressText();
  EXPECT_NE(lines.find("\nwaiting ("), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nretry\n"), std::string::npos) << lines;
  EXPECT_TRUE(stored(0).NickServ.Enabled);
  expectPasswordNowhere(stored(0).NickServ.Password);
}

// A registration whose REGISTER never left ends failed with the network as it was: nothing listening on
// the port, or a server that hangs up before its welcome. One that hangs up after REGISTER leaves it pending,
// for a mail that may come. A server that speaks is a scripted TLS peer here: no real one hangs up on cue.
TEST_F(FlowE2E, RegistrationThatNeverReachedNickServEndsFailedWithTheNetworkAsItWas) {
  ASSERT_TRUE(ca.ok());
  const int closedPort = testing::freeLoopbackPort();
  ASSERT_GT(closedPort, 0);
  saveNetworks({network("127.0.0.1", closedPort, "quilluser")});
  const config::IRCNetwork before = stored(0);

  auto res = run("127.0.0.1", "quilluser", "register", "quill@example.org");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("secure IRC connection failed: ")) << res.error().text();
  EXPECT_EQ(stored(0), before);

  {
    testing::FakeIrcPeer peer({.chain = leaf.chain, .key = leaf.key});
    ASSERT_TRUE(peer.ok());
    saveNetworks({network("localhost", peer.port(), "quilluser")});
    const config::IRCNetwork atStart = stored(0);
    std::jthread server([&] {
      if (!peer.accept() || !peer.expectSent("NICK quilluser")) return;
      peer.closeConnection();
    });
    res = run("localhost", "quilluser", "register", "quill@example.org");
    server.join();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().text().starts_with("IRC registration handshake failed: ")) << res.error().text();
    EXPECT_EQ(stored(0), atStart);
  }
  EXPECT_EQ(progressText().find("sent"), std::string::npos) << progressText();

  testing::FakeIrcPeer peer({.chain = leaf.chain, .key = leaf.key});
  ASSERT_TRUE(peer.ok());
  saveNetworks({network("localhost", peer.port(), "quilluser")});
  std::jthread server([&] {
    if (!peer.accept()) return;
    peer.feed(":irc.test 001 quilluser :Welcome");
    for (int i = 0; i < 4; ++i) {
      auto line = peer.nextSent();
      if (!line || line->starts_with("PRIVMSG NickServ :REGISTER ")) break;
    }
    peer.closeConnection();
  });
  res = run("localhost", "quilluser", "register", "quill@example.org");
  server.join();
  ASSERT_FALSE(res);
  EXPECT_NE(progressText().find("\nsent"), std::string::npos) << progressText();
  EXPECT_TRUE(stored(0).NickServ.RegistrationPending) << res.error().text();
  EXPECT_FALSE(stored(0).NickServ.Password.empty());
  expectPasswordNowhere(stored(0).NickServ.Password);
}

}  // namespace
}  // namespace qm::nickservflow
