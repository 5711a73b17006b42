// The IRC layer against real servers: ngircd inside a network namespace of the test's own, iroffer joined to
// it, and inspircd with anope services over TLS for NickServ and SASL.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/base64.h"
#include "base/text.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_notices.h"
#include "download/irc/irc_reader.h"
#include "support/inspircd_anope.h"
#include "support/irc_namespace.h"
#include "support/iroffer.h"
#include "support/ngircd.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Session {
  std::unique_ptr<IRCConn> conn;
  std::unique_ptr<LineReader> reader;
  std::string last;

  // The next line whose command is one of the given ones, answering PINGs on the way.
  qm::Result<IRCLine> until(std::initializer_list<std::string_view> commands,
                            std::chrono::seconds limit = 15s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto line = readIRCLineForPhase(Context::background(), *reader, deadline, last, kPhaseHandshake);
      if (!line) return fail(line.error());
      IRCLine p = parseIRCLine(*line);
      if (p.command == "PING") (void)writeIRCLine(*conn, "PONG :" + p.trailing);
      for (auto c : commands) {
        if (p.command == c) return p;
      }
    }
  }
  void send(std::string_view line) { ASSERT_TRUE(writeIRCLine(*conn, line)); }
};

Session open(qm::Result<std::unique_ptr<IRCConn>> conn) {
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return {};
  Session s{std::move(*conn), nullptr, ""};
  s.reader = std::make_unique<LineReader>(*s.conn);
  return s;
}

TEST(IRCRig, NgircdInANamespaceWithIroffer) {
  testing::IrcNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  testing::Ngircd irc({.address = ns.address(), .port = 6667});
  ASSERT_TRUE(irc.ok()) << irc.error();

  Session s = open(dialTCP(Context::background(), ns.address(), irc.port(), 5s));
  ASSERT_TRUE(s.conn);
  // The namespace's public-looking address, which a DCC peer check accepts.
  EXPECT_EQ(s.conn->localAddress(), ns.address());
  s.send("NICK quillmoss_tester_long_nick");
  s.send("USER quill 0 * :rig test");
  auto welcome = s.until({"001"});
  ASSERT_TRUE(welcome) << welcome.error().text();
  EXPECT_EQ(welcome->senderNick(), "irc.test");
  EXPECT_EQ(welcome->arg(0), "quillmoss_tester_long_nick");  // nicks up to 30 bytes

  testing::Iroffer bot({.server = ns.address(), .port = irc.port()});
  ASSERT_TRUE(bot.ok()) << bot.error();
  s.send("JOIN #xdcc");
  auto names = s.until({"353"});
  ASSERT_TRUE(names) << names.error().text();
  // Channel names compare without case: iroffer created the channel as "#XDCC".
  EXPECT_TRUE(equalFold(names->arg(2), "#xdcc")) << names->arg(2);
  EXPECT_NE(names->trailing.find(bot.nick()), std::string::npos) << names->trailing;
}

// Parallel tests pick ports that were free a moment ago; a server that finds its port taken must not pass for
// started just because the other server answers there.
TEST(IRCRig, AServerWhosePortIsTakenDoesNotPassForStarted) {
  testing::Ngircd first({});
  ASSERT_TRUE(first.ok()) << first.error();
  testing::Ngircd second({.port = first.port()});
  EXPECT_FALSE(second.ok());
  EXPECT_NE(second.error().find("not listening"), std::string::npos) << second.error();
  EXPECT_EQ(testing::waitForOwnListener(static_cast<int>(::getpid()), "127.0.0.1", first.port(), 100ms),
            testing::Listener::Other);
}

// ngircd and iroffer change their user, and the kernel clears a parent-death signal then: a test process
// that dies must still take such a server along.
TEST(IRCRig, AServerThatChangesItsUserDiesWithTheTestProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  testing::ServerProcess::Options options;
  options.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sleep", "300"};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  if (test == 0) {
    ::close(fds[0]);
    testing::ServerProcess server(options);
    const int pid = server.pid();
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  int server = -1;
  ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(fds[0]);
  ASSERT_GT(server, 0);
  auto until = [](auto done) {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (done()) return true;
    }
    return false;
  };
  // Waits until the server runs as its own user.
  EXPECT_TRUE(
      until([&] { return testing::readTextFile("/proc/" + std::to_string(server) + "/comm") == "sleep\n"; }));
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  const bool died = until([&] { return !testing::alive(server); });
  if (!died) ::kill(server, SIGKILL);
  EXPECT_TRUE(died) << "the server outlived the test process";
}

TEST(IRCRig, InspircdAnopeOverTLSWithNickServAndSASL) {
  testing::TempDir dir;
  testing::TestCA ca(dir);
  ASSERT_TRUE(ca.ok());
  auto leaf = ca.issue("irc", {});
  testing::InspircdAnope net({.tlsCert = leaf.cert, .tlsKey = leaf.key});
  ASSERT_TRUE(net.ok()) << net.error();
  auto tls = ircTLSConfigWithRoots("localhost", ca.certPath());

  // Register a nick with NickServ; its answer is recognised by the classifiers.
  {
    Session s = open(dialTLS(Context::background(), "localhost", net.tlsPort(), 10s, tls));
    ASSERT_TRUE(s.conn);
    s.send("NICK quilluser");
    s.send("USER quill 0 * :rig test");
    auto welcome = s.until({"001"});
    ASSERT_TRUE(welcome) << welcome.error().text();
    EXPECT_EQ(welcome->arg(0), "quilluser");
    ASSERT_TRUE(writeIRCPrivmsg(*s.conn, "NickServ", "REGISTER s3cret-pass quill@example.org"));
    bool registered = false;
    for (int i = 0; i < 10 && !registered; ++i) {
      auto notice = s.until({"NOTICE"});
      ASSERT_TRUE(notice) << notice.error().text();
      registered = isNickServRegisterSuccess(s.last, "quilluser");
    }
    EXPECT_TRUE(registered) << s.last;
  }

  // SASL PLAIN with that account: the server's "AUTHENTICATE :+" is a trailing parameter.
  Session s = open(dialTLS(Context::background(), "localhost", net.tlsPort(), 10s, tls));
  ASSERT_TRUE(s.conn);
  s.send("CAP REQ :sasl");
  s.send("NICK quillsasl");
  s.send("USER quill 0 * :rig test");
  auto ack = s.until({"CAP"});
  ASSERT_TRUE(ack) << ack.error().text();
  EXPECT_EQ(ack->arg(1), "ACK");
  s.send("AUTHENTICATE PLAIN");
  auto go = s.until({"AUTHENTICATE"});
  ASSERT_TRUE(go) << go.error().text();
  EXPECT_EQ(go->arg(0), "+") << s.last;
  s.send("AUTHENTICATE " + base64Encode(std::string("\0quilluser\0s3cret-pass", 22)));
  auto done = s.until({"903", "904"});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->command, "903") << s.last;
  s.send("CAP END");
  auto welcome = s.until({"001"});
  ASSERT_TRUE(welcome) << welcome.error().text();
}

}  // namespace
}  // namespace qm::download
