/*
 * Checks which TLS policy settings are accepted, which hosts may fall back to a certificate's
 * common name, and how real handshakes end under each kind of configuration. The table and list
 * tests call those checks directly. The connection tests share certificates made once for the
 * suite; the fixture's connect starts a fresh listener for each connection, lets it present one
 * certificate set and hands the handshake's outcome back. The cancellation test goes round that
 * helper, since it needs a peer that never answers. Many failures are matched by their error text,
 * so rewording one breaks a test here.
 */
#include "download/irc/irc_tls.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "tls_listener.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using testing::CertFiles;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCA;
using testing::TLSListener;

TEST(ValidateIRCTLSPolicy, Table) {
  // 32 bytes encode to 44 characters: 43 that carry data and one '='. Taking good.substr(0, 43)
  // therefore drops just the padding. 31 bytes also give 44 characters, ending in "==", so a check
  // of the length alone would let that row through.
  const std::string good = base64Encode(std::string(32, '\x07'));
  std::string trailingBits = good;
  trailingBits[42] = 'D';  // the last data character of 32 bytes keeps two unused bits; set one
  struct Row {
    bool tls;
    std::string mode, pin;
    const char* err;  // nullptr: passes
  };
  // The rows also fix the order of the checks: without TLS even the mode "bogus" reports the
  // missing TLS, not the unknown mode. Modes are compared exactly, with neither case nor a leading
  // blank forgiven.
  const Row rows[] = {
      {false, "", "", nullptr},
      {false, "strict", "", nullptr},
      {false, "pinned", good, "irc_tls_policy_requires_tls"},
      {false, "unverified", "", "irc_tls_policy_requires_tls"},
      {false, "bogus", "", "irc_tls_policy_requires_tls"},
      {true, "", "", nullptr},
      {true, "unverified", "", nullptr},
      {true, "pinned", good, nullptr},
      {true, "Strict", "", "irc_tls_unknown_verification_mode"},
      {true, " strict", "", "irc_tls_unknown_verification_mode"},
      {true, "pinned", good.substr(0, 43), "irc_tls_invalid_spki_pin"},
      {true, "pinned", trailingBits, "irc_tls_invalid_spki_pin"},
      {true, "pinned", base64Encode(std::string(31, 'a')), "irc_tls_invalid_spki_pin"},
      {true, "pinned", "", "irc_tls_invalid_spki_pin"},
      {true, "strict", good, "irc_tls_unexpected_pin"},
      {true, "", good, "irc_tls_unexpected_pin"},
      {true, "unverified", "x", "irc_tls_unexpected_pin"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode + " / " + r.pin);
    auto st = validateIRCTLSPolicy(r.tls, r.mode, r.pin);
    if (r.err == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), r.err);
      // The error is the bare code, wrapping no other error.
      EXPECT_EQ(st.error().cause(), nullptr);
    }
  }
  // Guards the table's own data: if the encoder already put a 'D' there, the changed pin would
  // equal the valid one.
  EXPECT_NE(trailingBits, good);
}

TEST(LegacyCNEnabled, ListedNamesOnlyNeverAddresses) {
  // The list mixes case, padding and an empty entry. The empty entry must not make the empty host
  // match, and the two addresses stay refused although they are listed.
  ScopedEnv env("QUILLMOSS_IRC_TLS_LEGACY_CN_HOSTS", " Irc.Old.Test , ,127.0.0.1,::1");
  EXPECT_TRUE(legacyCNEnabled("irc.old.test"));
  EXPECT_FALSE(legacyCNEnabled("irc.other.test"));
  EXPECT_FALSE(legacyCNEnabled("127.0.0.1"));
  EXPECT_FALSE(legacyCNEnabled("::1"));
  EXPECT_FALSE(legacyCNEnabled(""));
}

// Gives the pin of the first certificate in a PEM file, or an empty string when the file can't be
// opened or parsed. X509_free accepts null, so the failure path needs no branch of its own.
std::string pinOfFile(const std::string& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  std::string pin = cert ? spkiPinOf(cert) : "";
  X509_free(cert);
  return pin;
}

// Certificates and servers made once for all connection tests.
class TLSConnect : public ::testing::Test {
 protected:
  // The directory comes first because the CA is built on it. A failed ASSERT leaves this function
  // early; the pointers not yet set are then still null, which delete accepts.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ca_ = new TestCA(*dir_, "irc");
    ASSERT_TRUE(ca_->ok());
    localhost_ = new CertFiles(ca_->issue("localhost", {}));
    legacy_ = new CertFiles(ca_->issue("legacy", {.commonName = "irc.old.test", .altNames = {}, .days = 2}));
    // Carries the same common name as legacy_ but also a SAN for another host, so it shows that a
    // present SAN rules the common name out.
    otherSan_ = new CertFiles(ca_->issue(
        "othersan", {.commonName = "irc.old.test", .altNames = {"DNS:elsewhere.test"}, .days = 2}));
    self_ = new CertFiles(testing::selfSigned(*dir_, "self", "localhost"));
    // The lifetime of -1 days makes the certificate expired from the start.
    expired_ = new CertFiles(testing::selfSigned(*dir_, "expired", "localhost", -1));
    ASSERT_FALSE(localhost_->cert.empty() || legacy_->cert.empty() || self_->cert.empty() ||
                 expired_->cert.empty());
  }
  static void TearDownTestSuite() {
    delete localhost_, delete legacy_, delete otherSan_, delete self_, delete expired_;
    delete ca_;
    delete dir_;
  }

  // Connects to a server presenting files and returns the handshake's outcome; on success reads the greeting.
  static qm::Status connect(const CertFiles& files, const TLSConfig& cfg, int* serverHandshakes = nullptr) {
    // Declared before the connection, so the server outlives it on the way out.
    TLSListener server(files.chain, files.key);
    EXPECT_TRUE(server.ok());
    int fd = testing::connectLoopback(server.port());
    EXPECT_GE(fd, 0);
    auto conn = TLSConn::Handshake(Context::background(), fd, cfg, std::chrono::steady_clock::now() + 10s);
    qm::Status res = ok();
    if (!conn) {
      res = fail(conn.error());
    } else {
      char buf[16];
      // The greeting is 6 bytes and fits the 16-byte buffer. Reading it and then writing a line
      // shows that the session carries data both ways, not just that the handshake returned.
      ReadResult r = (*conn)->Read(buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
      EXPECT_EQ(std::string(buf, r.n), "hello\n");
      EXPECT_TRUE((*conn)->WriteAll("PING x\r\n", std::chrono::steady_clock::now() + 5s));
    }
    // Assigning an error to the result destroys the TLSConn it held.
    conn = fail("closed");  // close before the server stops
    if (serverHandshakes) *serverHandshakes = server.handshakes();
    return res;
  }

  static inline TempDir* dir_;
  static inline TestCA* ca_;
  static inline CertFiles *localhost_, *legacy_, *otherSan_, *self_, *expired_;
};

TEST_F(TLSConnect, PinnedAcceptsTheRightKeyOnly) {
  const std::string pin = pinOfFile(self_->cert);
  // Besides the length of a 32-byte hash in base64, this catches the empty pin that pinOfFile
  // returns on failure.
  ASSERT_EQ(pin.size(), 44u);
  EXPECT_TRUE(connect(*self_, ircTLSConfigForPolicy("127.0.0.1", "pinned", pin)));

  // Starts at -1, so that the 0 expected below can come only from the server's own count.
  int handshakes = -1;
  auto wrong =
      connect(*self_, ircTLSConfigForPolicy("127.0.0.1", "pinned", pinOfFile(localhost_->cert)), &handshakes);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "irc_tls_pin_mismatch");
  EXPECT_EQ(handshakes, 0);  // refused inside the handshake: the server never saw a finished one

  // The pin is the right one here, yet the validity period still decides.
  auto expired = connect(*expired_, ircTLSConfigForPolicy("localhost", "pinned", pinOfFile(expired_->cert)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "irc_tls_pin_certificate_expired_or_not_yet_valid");
}

TEST_F(TLSConnect, StrictNeedsTrustedRootsAndTheName) {
  // No extra roots are given, so the test CA is unknown and the chain fails before the matching
  // name can help.
  auto untrusted = connect(*localhost_, ircTLSConfig("localhost"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("tls: failed to verify certificate"), std::string::npos)
      << untrusted.error().text();

  EXPECT_TRUE(connect(*localhost_, ircTLSConfigWithRoots("localhost", ca_->certPath())));
  EXPECT_TRUE(connect(*localhost_, ircTLSConfigWithRoots("127.0.0.1", ca_->certPath())));  // IP in the SAN

  // The chain verifies here; the name alone is wrong.
  auto wrongName = connect(*localhost_, ircTLSConfigWithRoots("irc.example.test", ca_->certPath()));
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().text().find("hostname mismatch"), std::string::npos)
      << wrongName.error().text();

  // A certificate that names its host only in the common name is not enough for an unlisted host.
  auto cnOnly = connect(*legacy_, ircTLSConfigWithRoots("irc.old.test", ca_->certPath()));
  ASSERT_FALSE(cnOnly);
}

TEST_F(TLSConnect, UnverifiedConnectsToAnything) {
  // Neither a missing CA nor an expired certificate stops this mode. The pin must stay empty,
  // since the policy check refuses one here.
  EXPECT_TRUE(connect(*self_, ircTLSConfigForPolicy("irc.example.test", "unverified", "")));
  EXPECT_TRUE(connect(*expired_, ircTLSConfigForPolicy("127.0.0.1", "unverified", "")));
}

TEST_F(TLSConnect, LegacyCommonNameForListedHostsOnly) {
  std::vector<std::string> lines;
  // The sink writes into the local vector, so it is taken out again before the test ends.
  log::setOutput([&](std::string_view l) { lines.emplace_back(l); });
  ScopedEnv env("QUILLMOSS_IRC_TLS_LEGACY_CN_HOSTS", "other.test , IRC.OLD.TEST");

  // The verification mode is settled when the configuration is built, so the variable has to be
  // set before this call.
  TLSConfig cfg = ircTLSConfigWithRoots("irc.old.test", ca_->certPath());
  EXPECT_EQ(cfg.Verify, TLSVerify::Legacy);
  EXPECT_TRUE(connect(*legacy_, cfg));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("IRC TLS: accepted CA-verified legacy CN certificate for explicitly allowed host "
                          "irc.old.test (no SAN)"),
            std::string::npos);

  // Without the CA the chain still has to verify.
  auto noCA = connect(*legacy_, ircTLSConfig("irc.old.test"));
  ASSERT_FALSE(noCA);
  EXPECT_TRUE(hasPrefix(noCA.error().text(), "irc_tls_legacy_cn_chain_invalid: ")) << noCA.error().text();

  // The common name matches the listed host, but the SAN names another one and takes precedence.
  auto san = connect(*otherSan_, cfg);
  ASSERT_FALSE(san);
  EXPECT_TRUE(hasPrefix(san.error().text(), "irc_tls_san_required: tls: failed to verify certificate"))
      << san.error().text();

  // A listed name whose certificate carries another common name.
  ScopedEnv env2("QUILLMOSS_IRC_TLS_LEGACY_CN_HOSTS", "irc.new.test");
  auto cn = connect(*legacy_, ircTLSConfigWithRoots("irc.new.test", ca_->certPath()));
  ASSERT_FALSE(cn);
  EXPECT_TRUE(hasPrefix(cn.error().text(), "irc_tls_common_name_mismatch: ")) << cn.error().text();

  // A listed address never gets the allowance: standard verification applies.
  ScopedEnv env3("QUILLMOSS_IRC_TLS_LEGACY_CN_HOSTS", "127.0.0.1");
  EXPECT_EQ(ircTLSConfigWithRoots("127.0.0.1", ca_->certPath()).Verify, TLSVerify::Standard);
  log::setOutput(nullptr);
  // Still one line: the refused connections logged no acceptance.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(TLSConnect, CanceledContextEndsAHandshakeThatNeverCompletes) {
  // A listener that accepts but never answers the hello.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 from the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. The test never calls accept: the kernel completes the TCP connection from the listen
  // queue, and the client's hello stays unanswered.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int fd = testing::connectLoopback(ntohs(a.sin_port));
  auto [ctx, cancel] = withCancel(Context::background());
  std::jthread canceler([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  // The cancellation, not the deadline, ends it: far sooner than the deadline even under a sanitizer on a
  // loaded machine, where the 200 ms can stretch to seconds of scheduling.
  auto t0 = std::chrono::steady_clock::now();
  auto conn = TLSConn::Handshake(ctx, fd, ircTLSConfig("localhost"), std::chrono::steady_clock::now() + 60s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(is(conn.error(), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // The counterpart without a cancellation: a deadline of 200 ms ends the same wait, and with a
  // different error.
  auto timedOut = TLSConn::Handshake(Context::background(), testing::connectLoopback(ntohs(a.sin_port)),
                                     ircTLSConfig("localhost"), std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), "i/o timeout");
  ::close(lfd);
}

}  // namespace
}  // namespace qm::download
