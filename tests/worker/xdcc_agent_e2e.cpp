// An XDCC job end to end with the real agent program: the test server hands out the job, the agent connects
// to ngircd, joins the bot's channel, asks iroffer for the pack and receives it over DCC. Killed past its
// first checkpoint and started again, it resumes with the bot's ACCEPT and reports SUCCESS with the digest of
// the served file. Everything runs in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/sha256.h"
#include "support/bot_network.h"
#include "worker/runner_fixture.h"

namespace qm::worker {
namespace {

using namespace testing;

std::int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(XDCCAgentE2E, PackReceivedKilledAndResumed) {
  qm::testing::IrcNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.skipReason();
  // Slow enough for the kill to land past the first 4 MiB checkpoint.
  qm::testing::BotNetwork net(ns, "tester", 2000);
  ASSERT_TRUE(net.ok()) << net.error();
  const qm::testing::Ngircd& irc = net.irc;
  const qm::testing::Iroffer& bot = *net.bot;
  const std::string content = patternBytes(12 << 20, 19);
  ASSERT_TRUE(net.addPack("season-pack.bin", content));

  Json xdcc = {{"host", ns.address()}, {"port", irc.port()}, {"channel", "#xdcc"},
               {"bot", bot.nick()},    {"package", 1},       {"filename", "season-pack.bin"}};
  Json job = {{"job_id", "jx"}, {"type", "download"}, {"xdcc", xdcc}};
  // Listed twice: the killed process holds the first lease, the restarted one gets the second.
  FakeServerProcess server;
  std::string why = server.start(scenarioWith(Json::array({job, job})));
  ASSERT_TRUE(why.empty()) << why;

  const std::string agentBinary = buildRoot() + "/tools/quillmoss-agent/quillmoss-agent";
  ASSERT_TRUE(fileExists(agentBinary)) << agentBinary;
  qm::testing::TempDir tmp;
  std::string home = tmp.file("home");
  std::string downloads = tmp.file("downloads");
  std::vector<std::string> argv = {agentBinary};
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home + "/config",
                                  "XDG_DATA_HOME=" + home + "/data",
                                  "HOME=" + home,
                                  "SERVER_BASE_URL=" + server.baseURL(),
                                  "DOWNLOAD_DIR=" + downloads,
                                  "CLIENT_ID=c1",
                                  "CLIENT_TOKEN=t1"};
  std::string part = downloads + "/season-pack.bin.part";
  {
    qm::testing::Child first(argv, env);
    ASSERT_TRUE(waitUntil([&] { return sizeOf(part) >= (6 << 20); }, 60s)) << first.err() << bot.log();
    first.signal(SIGKILL);
    first.wait();
  }
  std::int64_t left = sizeOf(part);
  ASSERT_GE(left, 6 << 20);
  ASSERT_LT(left, static_cast<std::int64_t>(content.size()));

  qm::testing::Child second(argv, env);
  ASSERT_TRUE(server.waitCompletions("jx", 1, 60s)) << second.err() << bot.log();
  auto results = server.completions("jx");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("status", ""), "SUCCESS") << results[0].dump() << second.err();
  EXPECT_NE(second.err().find("DCC resume accepted"), std::string::npos) << second.err();
  // The reported file is the served pack, byte for byte.
  EXPECT_EQ(results[0]["data"].value("file_path", ""), downloads + "/season-pack.bin");
  auto digest = sha256File(Context::background(), downloads + "/season-pack.bin");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->hex, sha256Hex(content));
  EXPECT_EQ(results[0]["data"].value("bytes", 0), static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(sizeOf(part), -1);
  second.signal(SIGTERM);
  second.wait();
}

}  // namespace
}  // namespace qm::worker
