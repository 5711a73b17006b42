// The XDCC session against a real network with services: inspircd and anope on loopback, over TLS with a
// test CA, for SASL PLAIN and NickServ IDENTIFY as real servers answer them. No bot is on this network, so
// each session ends at its offer time-out once it has registered, identified and joined.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_notices.h"
#include "download/irc/irc_reader.h"
#include "download/irc/xdcc_entry.h"
#include "support/inspircd_anope.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

using testing::LogCapture;

class XDCCServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    ca_ = new testing::TestCA(*dir_);
    ASSERT_TRUE(ca_->ok());
    auto leaf = ca_->issue("irc", {});
    // The strict policy verifies against the default roots, which OpenSSL takes from this variable.
    ::setenv("SSL_CERT_FILE", ca_->certPath().c_str(), 1);
    net_ = new testing::InspircdAnope({.tlsCert = leaf.cert, .tlsKey = leaf.key});
    ASSERT_TRUE(net_->ok()) << net_->error();
    registerNick("quilluser", "s3cret-pass");
  }
  static void TearDownTestSuite() {
    delete net_;
    delete ca_;
    delete dir_;
    ::unsetenv("SSL_CERT_FILE");
  }

  // NickServ REGISTER over a plain connection of its own.
  static void registerNick(const std::string& nick, const std::string& password) {
    auto conn = dialTCP(Context::background(), net_->address(), net_->port(), 10s);
    ASSERT_TRUE(conn) << conn.error().text();
    LineReader reader(**conn);
    ASSERT_TRUE(writeIRCLine(**conn, "NICK " + nick));
    ASSERT_TRUE(writeIRCLine(**conn, "USER quill 0 * :setup"));
    auto deadline = IRCConn::Clock::now() + 20s;
    bool registered = false, welcomed = false;
    while (!registered) {
      auto line = readIRCLineWithDeadline(Context::background(), reader, deadline);
      ASSERT_TRUE(line) << line.error().text();
      if (hasPrefix(*line, "PING ")) (void)writeIRCLine(**conn, "PONG " + line->substr(5));
      if (!welcomed && parseIRCLine(*line).command == "001") {
        welcomed = true;
        ASSERT_TRUE(writeIRCPrivmsg(**conn, "NickServ", "REGISTER " + password + " quill@example.org"));
      }
      registered = isNickServRegisterSuccess(*line, nick);
    }
    (void)writeIRCLine(**conn, "QUIT :done");
  }

  XDCCOptions options() const {
    XDCCOptions o;
    o.Host = "localhost";
    o.Port = net_->tlsPort();
    o.TLS = true;
    o.Nick = "quilluser";
    o.Channel = "#quill";
    o.Bot = "xbot";
    o.Package = 1;
    o.Filename = "file.bin";
    o.ConnectTimeout = 15s;
    o.OfferTimeout = 1s;
    return o;
  }

  DownloadOutcome run(XDCCOptions o) {
    return DownloadXDCCToFile(Context::background(), tmp_.path() + "/out/file.bin", 0, nullptr, std::move(o));
  }

  static testing::TempDir* dir_;
  static testing::TestCA* ca_;
  static testing::InspircdAnope* net_;
  testing::TempDir tmp_;
};

testing::TempDir* XDCCServices::dir_ = nullptr;
testing::TestCA* XDCCServices::ca_ = nullptr;
testing::InspircdAnope* XDCCServices::net_ = nullptr;

TEST_F(XDCCServices, SASLPlain) {
  XDCCOptions o = options();
  o.Nick = "quillother";  // SASL names the account; the nick may differ
  o.SASLEnabled = true;
  o.SASLUsername = "quilluser";
  o.SASLPassword = "s3cret-pass";
  o.NickServEnabled = true;  // with SASL no IDENTIFY is sent
  o.NickServPassword = "s3cret-pass";
  std::string selected;
  o.OnNickSelected = [&](const std::string& n) { selected = n; };
  LogCapture log;
  auto out = run(o);
  ASSERT_TRUE(out.error);
  // Registered and joined: the session ran until no offer came.
  EXPECT_TRUE(is(*out.error, ErrDCCOfferTimeout)) << out.error->text() << "\n" << net_->servicesLog();
  EXPECT_EQ(selected, "quillother");
  EXPECT_FALSE(contains(log.text(), "attempting nickserv identify"));

  o.SASLPassword = "wrong-pass";
  out = run(o);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "sasl_auth_failed");
}

TEST_F(XDCCServices, NickServIdentify) {
  XDCCOptions o = options();
  o.NickServEnabled = true;
  o.NickServPassword = "s3cret-pass";
  LogCapture log;
  auto out = run(o);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(is(*out.error, ErrDCCOfferTimeout)) << out.error->text();
  EXPECT_TRUE(contains(log.text(), "initial nickserv identify succeeded for localhost")) << log.text();

  o.NickServPassword = "wrong-pass";
  out = run(o);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(hasPrefix(out.error->text(), "nickserv identify failed: :NickServ!")) << out.error->text();
}

}  // namespace
}  // namespace qm::download
