// The IRC stream and line reader against the in-process fake IRC peer, plain and TLS.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <cstdio>
#include <future>
#include <thread>

#include "download/irc/irc_conn.h"
#include "download/irc/irc_reader.h"
#include "support/fake_irc_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeIrcPeer;
using testing::TempDir;
using testing::TestCA;

struct Client {
  std::unique_ptr<IRCConn> conn;
  std::unique_ptr<LineReader> reader;
};

Client connectPlain(FakeIrcPeer& peer) {
  auto conn = dialTCP(Context::background(), "127.0.0.1", peer.port(), 5s);
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return {};
  EXPECT_TRUE(peer.accept());
  Client c{std::move(*conn), nullptr};
  c.reader = std::make_unique<LineReader>(*c.conn);
  return c;
}

TEST(IRCStream, LineContinuesAcrossTimedOutSlices) {
  FakeIrcPeer peer;
  Client c = connectPlain(peer);
  ASSERT_TRUE(c.conn);
  peer.feedRaw("PING :ab");
  c.conn->setReadDeadline(Clock::now() + 200ms);
  auto first = c.reader->readLine();
  ASSERT_FALSE(first);
  EXPECT_TRUE(is(first.error(), ErrIOTimeout));
  peer.feedRaw("c\r\n:srv 001 me :hi\r\n");
  c.conn->setReadDeadline({});
  EXPECT_EQ(c.reader->readLine().value(), "PING :abc");
  EXPECT_EQ(c.reader->readLine().value(), ":srv 001 me :hi");  // read ahead, kept for the next call
}

TEST(IRCStream, DeadlineSplitsIntoSlicesAndEndsWithItsText) {
  FakeIrcPeer peer;
  Client c = connectPlain(peer);
  ASSERT_TRUE(c.conn);
  // The second piece arrives after a 2 s slice has ended; the line comes out whole.
  std::jthread late([&] {
    peer.feedRaw(":srv NOTICE me :first ");
    std::this_thread::sleep_for(2500ms);
    peer.feedRaw("half\r\n");
  });
  auto line = readIRCLineWithDeadline(Context::background(), *c.reader, Clock::now() + 10s);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, ":srv NOTICE me :first half");

  auto start = Clock::now();
  auto none = readIRCLineWithDeadline(Context::background(), *c.reader, start + 300ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "nickserv_handshake_timeout");
  EXPECT_GE(Clock::now() - start, 300ms);
  std::string last = "x";
  auto phase =
      readIRCLineForPhase(Context::background(), *c.reader, Clock::now() + 100ms, last, kPhaseChannelJoin);
  EXPECT_EQ(phase.error().text(), "irc_channel_join_timeout");
}

TEST(IRCStream, CancellationWhileTheServerIsSilent) {
  FakeIrcPeer peer;
  Client c = connectPlain(peer);
  ASSERT_TRUE(c.conn);
  // Without the closer the 2 s slices notice it; with the closer the read returns at once.
  for (bool withCloser : {false, true}) {
    SCOPED_TRACE(withCloser ? "closer" : "slices");
    auto [ctx, cancel] = withCancel(Context::background());
    ConnCloser closer;
    if (withCloser) closer = closeConnOnContext(ctx, *c.conn);
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto start = Clock::now();
    auto line = readIRCLineWithDeadline(ctx, *c.reader, start + 60s);
    auto took = Clock::now() - start;
    ASSERT_FALSE(line);
    EXPECT_TRUE(is(line.error(), ErrCanceled)) << line.error().text();
    EXPECT_LT(took, withCloser ? 2s : 4s);
    closer.stop();
  }
  // The closer shut the connection: a later read is ours, never a clean end of stream.
  auto after = c.reader->readLine();
  EXPECT_TRUE(is(after.error(), ErrConnClosed));
}

TEST(IRCStream, StoppedCloserLeavesTheConnectionAlone) {
  FakeIrcPeer peer;
  Client c = connectPlain(peer);
  ASSERT_TRUE(c.conn);
  auto [ctx, cancel] = withCancel(Context::background());
  auto closer = closeConnOnContext(ctx, *c.conn);
  closer.stop();
  cancel();
  ASSERT_TRUE(writeIRCLine(*c.conn, "PONG :x"));
  EXPECT_TRUE(peer.expectSent("PONG :x"));
}

TEST(IRCStream, MovingTheDeadlineWakesAWaitingRead) {
  FakeIrcPeer peer;
  Client c = connectPlain(peer);
  ASSERT_TRUE(c.conn);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    c.conn->setReadDeadline(Clock::now());
  });
  auto start = Clock::now();
  auto line = c.reader->readLine();  // no deadline when it starts
  EXPECT_TRUE(is(line.error(), ErrIOTimeout));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(IRCStream, ClosedMidLineQuotesTheLastMessage) {
  FakeIrcPeer peer;
  Client c = connectPlain(peer);
  ASSERT_TRUE(c.conn);
  peer.feed("ERROR :Closing Link: me (Banned)");
  peer.feedRaw(":srv NOTICE me :cut he");
  peer.closeConnection();
  std::string last;
  auto deadline = Clock::now() + 5s;
  ASSERT_TRUE(readIRCLineForPhase(Context::background(), *c.reader, deadline, last, kPhaseHandshake));
  auto end = readIRCLineForPhase(Context::background(), *c.reader, deadline, last, kPhaseHandshake);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(),
            "irc_connection_closed_during_handshake: last_message=\"ERROR :Closing Link: me (Banned)\": EOF");
}

TEST(IRCStream, LinesAreCappedAt8KiB) {
  FakeIrcPeer peer;
  Client c = connectPlain(peer);
  ASSERT_TRUE(c.conn);
  peer.feed(std::string(kMaxIRCLineBytes, 'a'));  // the longest line allowed
  peer.feedRaw(std::string(3 * kMaxIRCLineBytes, 'b'));
  c.conn->setReadDeadline(Clock::now() + 5s);
  EXPECT_EQ(c.reader->readLine().value().size(), kMaxIRCLineBytes);
  auto big = c.reader->readLine();
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), ErrIRCLineTooLong));
  peer.feed("PING :later");
  EXPECT_TRUE(is(c.reader->readLine().error(), ErrIRCLineTooLong));  // no line boundary to trust any more
}

TEST(IRCStream, WritesRefuseLineBreaksAndSurviveAGonePeer) {
  FakeIrcPeer peer;
  Client c = connectPlain(peer);
  ASSERT_TRUE(c.conn);
  EXPECT_FALSE(writeIRCPrivmsg(*c.conn, "bot", "a\r\nQUIT :injected"));
  EXPECT_FALSE(writeIRCLine(*c.conn, std::string("NICK a\0b", 8)));
  ASSERT_TRUE(writeIRCPrivmsg(*c.conn, "bot", "XDCC SEND 1"));
  EXPECT_TRUE(peer.expectSent("PRIVMSG bot :XDCC SEND 1"));  // nothing of the refused lines went out

  peer.closeConnection();
  // Without MSG_NOSIGNAL a write after the reset would end the process with SIGPIPE.
  qm::Status st;
  for (int i = 0; i < 50 && st; ++i) {
    st = writeIRCLine(*c.conn, "PING :x");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(st);
}

// A server that has stopped reading, its receive buffer full: a write waits, but never past its limit, and a
// moved write deadline, a close by us or a cancellation through the closer wakes it at once. Half of the line
// went out, so every later write is refused rather than spliced onto it.
TEST(IRCStream, WriteIntoAServerThatStoppedReading) {
  const std::string flood = "PRIVMSG #c :" + std::string(8 << 20, 'x');  // more than the buffers hold
  enum class Wake { Limit, Deadline, Close, Cancel };
  struct Case {
    const char* name;
    Wake wake;
    const Sentinel* want;
    const Sentinel* later;
  } cases[] = {
      {"its own limit", Wake::Limit, &ErrIOTimeout, &ErrWriteCut},
      {"the write deadline moved to now", Wake::Deadline, &ErrIOTimeout, &ErrWriteCut},
      {"closed by us", Wake::Close, &ErrConnClosed, &ErrConnClosed},
      {"the context canceled", Wake::Cancel, &ErrConnClosed, &ErrConnClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIrcPeer peer;
    peer.shrinkReceiveBuffer(4096);
    Client cl = connectPlain(peer);
    ASSERT_TRUE(cl.conn);
    peer.stopReading();
    auto [ctx, cancel] = withCancel(Context::background());
    auto closer = closeConnOnContext(ctx, *cl.conn);
    const auto start = Clock::now();
    const auto limit = c.wake == Wake::Limit ? start + 300ms : IRCConn::TimePoint{};
    auto writer = std::async(std::launch::async, [&] { return writeIRCLine(*cl.conn, flood, limit); });
    if (c.wake != Wake::Limit) {
      std::this_thread::sleep_for(300ms);
      if (c.wake == Wake::Deadline) cl.conn->setWriteDeadline(Clock::now());
      if (c.wake == Wake::Close) cl.conn->closeByUs();
      if (c.wake == Wake::Cancel) cancel();
    }
    if (writer.wait_for(5s) != std::future_status::ready) {
      cl.conn->closeByUs();
      ADD_FAILURE() << "the write was not woken";
    }
    auto st = writer.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), *c.want)) << st.error().text();
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_LT(Clock::now() - start, 4s);
    cl.conn->setWriteDeadline({});
    auto later = writeIRCLine(*cl.conn, "PONG :x");
    ASSERT_FALSE(later);
    EXPECT_TRUE(is(later.error(), *c.later)) << later.error().text();
    closer.stop();
  }
}

TEST(IRCStream, DialErrors) {
  int port;
  {
    FakeIrcPeer gone;
    port = gone.port();
  }
  auto refused = dialTCP(Context::background(), "127.0.0.1", port, 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos) << refused.error().text();
  EXPECT_NE(refused.error().text().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_TRUE(is(dialTCP(ctx, "127.0.0.1", port, 5s).error(), ErrCanceled));
  EXPECT_EQ(joinHostPort("::1", 6697), "[::1]:6697");
}

// TLS: the three verification modes against a server with a test CA's certificate or a self-signed one. The
// connection goes to the address and checks the certificate for the name: a look-up by name runs on the
// resolver's own thread, which the thread sanitizer cannot follow.
class IRCStreamTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.ok());
    leaf = ca.issue("irc", {});
    self = testing::selfSigned(dir, "self");
    ASSERT_FALSE(leaf.cert.empty());
    ASSERT_FALSE(self.cert.empty());
  }
  static std::string pinOf(const std::string& certPath) {
    FILE* f = std::fopen(certPath.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    std::string pin = spkiPinOf(x);
    X509_free(x);
    return pin;
  }
  // Connects with cfg, then exchanges one line each way.
  void roundTrip(const testing::CertFiles& server, const TLSConfig& cfg) {
    FakeIrcPeer peer({server.chain, server.key});
    ASSERT_TRUE(peer.ok());
    auto conn = dialTLS(Context::background(), "127.0.0.1", peer.port(), 5s, cfg);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(peer.accept());
    LineReader reader(**conn);
    peer.feed(":srv 001 me :Welcome");
    auto line = readIRCLineWithDeadline(Context::background(), reader, Clock::now() + 5s);
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, ":srv 001 me :Welcome");
    ASSERT_TRUE(writeIRCLine(**conn, "NICK me"));
    EXPECT_TRUE(peer.expectSent("NICK me"));
  }
  qm::Result<std::unique_ptr<IRCConn>> dialRefused(const testing::CertFiles& server, const TLSConfig& cfg) {
    FakeIrcPeer peer({server.chain, server.key});
    return dialTLS(Context::background(), "127.0.0.1", peer.port(), 5s, cfg);
  }
  TempDir dir;
  TestCA ca{dir};
  testing::CertFiles leaf, self;
};

TEST_F(IRCStreamTLS, Strict) {
  roundTrip(leaf, ircTLSConfigWithRoots("localhost", ca.certPath()));
  auto refused = dialRefused(self, ircTLSConfigWithRoots("localhost", ca.certPath()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("verify"), std::string::npos) << refused.error().text();
}

TEST_F(IRCStreamTLS, Pinned) {
  roundTrip(self, ircTLSConfigForPolicy("localhost", "pinned", pinOf(self.cert)));
  auto refused = dialRefused(self, ircTLSConfigForPolicy("localhost", "pinned", pinOf(leaf.cert)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "irc_tls_pin_mismatch");
}

TEST_F(IRCStreamTLS, Unverified) {
  roundTrip(self, ircTLSConfigForPolicy("localhost", "unverified", ""));
}

// A TLS record that cannot be sent whole waits no longer than a plain write, and leaves the session unusable
// for other bytes.
TEST_F(IRCStreamTLS, WriteIntoAServerThatStoppedReading) {
  FakeIrcPeer peer({leaf.chain, leaf.key});
  peer.shrinkReceiveBuffer(4096);
  auto conn = dialTLS(Context::background(), "127.0.0.1", peer.port(), 5s,
                      ircTLSConfigWithRoots("localhost", ca.certPath()));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(peer.accept());
  peer.stopReading();
  const auto start = Clock::now();
  auto st = writeIRCLine(**conn, "PRIVMSG #c :" + std::string(8 << 20, 'x'), start + 300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrIOTimeout)) << st.error().text();
  EXPECT_LT(Clock::now() - start, 4s);
  auto later = writeIRCLine(**conn, "PONG :x");
  ASSERT_FALSE(later);
  EXPECT_TRUE(is(later.error(), ErrWriteCut)) << later.error().text();
}

// Lines decrypted in one go and buffered inside the TLS session are returned without waiting on the socket,
// which has nothing more to say.
TEST_F(IRCStreamTLS, BufferedRecordsAreNeverMissed) {
  FakeIrcPeer peer({leaf.chain, leaf.key});
  auto conn = dialTLS(Context::background(), "127.0.0.1", peer.port(), 5s,
                      ircTLSConfigWithRoots("localhost", ca.certPath()));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(peer.accept());
  std::string burst;
  for (int i = 0; i < 400; ++i)
    burst += ":srv NOTICE me :line " + std::to_string(i) + " " + std::string(30, 'x') + "\r\n";
  peer.feedRaw(burst);  // about 20 KB: more than one read of the line reader, in one or two records
  LineReader reader(**conn);
  for (int i = 0; i < 400; ++i) {
    auto line = readIRCLineWithDeadline(Context::background(), reader, Clock::now() + 3s);
    ASSERT_TRUE(line) << i << ": " << line.error().text();
    ASSERT_EQ(*line, ":srv NOTICE me :line " + std::to_string(i) + " " + std::string(30, 'x'));
  }
  // The closer wakes a TLS read too.
  auto [ctx, cancel] = withCancel(Context::background());
  auto closer = closeConnOnContext(ctx, **conn);
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = Clock::now();
  auto none = readIRCLineWithDeadline(ctx, reader, start + 60s);
  EXPECT_TRUE(is(none.error(), ErrCanceled));
  EXPECT_LT(Clock::now() - start, 2s);
  closer.stop();
}

}  // namespace
}  // namespace qm::download
