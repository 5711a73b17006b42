/*
 * Checks how the client's settings are repaired, converted and refreshed. The plain Config tests
 * need no server: they look at the values that replace unusable ones and at conversions near the
 * top of the range. The fixture tests start a fake server, script its answer, call Refresh and
 * compare Current, and often the hook's argument or call count, with what that answer should lead
 * to.
 */
#include "runtime/config_manager.h"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.h"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Local values that differ from every default, so that a value taken from them instead of the defaults shows.
Config local() {
  return Config{.ClientName = "Local name",
                .PollIntervalSec = 7,
                .MaxParallelDownloads = 3,
                .BandwidthLimitKiBPerSec = 99,
                .HeartbeatIntervalSec = 11,
                .HeartbeatExtendSec = 77,
                .DedupeClaimTTLSec = 55};
}

// Gives each test its own server and a client that holds the credentials the server was told to
// accept. A failed ASSERT in SetUp keeps gtest from running the test body, so no test goes on with
// a null api.
class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    server.addCredentials("c1", "t1");
    api = api::Client::New(server.baseURL(), "c1", "t1");
  }
  std::unique_ptr<ConfigManager> manager(UpdateFunc hook = {}) {
    return NewConfigManager(api, local(), hook);
  }

  // Declared before api, so the fixture's client pointer is released before the server is
  // destroyed.
  fakeserver::FakeServer server;
  std::shared_ptr<api::Client> api;
  Context ctx;
};

TEST(Config, WithDefaultsAndHeartbeatInterval) {
  // Mixes negative, left-out and huge fields: -1 seconds must become 60, -5 KiB/s must become 0,
  // and the left-out heartbeat interval must become 20.
  Config c{.ClientName = " keep ",
           .PollIntervalSec = -1,
           .BandwidthLimitKiBPerSec = -5,
           .HeartbeatExtendSec = kMax};
  Config d = c.WithDefaults();
  EXPECT_EQ(d.ClientName, " keep ");
  EXPECT_EQ(d.PollIntervalSec, 60);
  EXPECT_EQ(d.MaxParallelDownloads, 1);
  EXPECT_EQ(d.BandwidthLimitKiBPerSec, 0);
  EXPECT_EQ(d.HeartbeatIntervalSec, 20);
  EXPECT_EQ(d.HeartbeatExtendSec, kMax) << "no upper bound";
  EXPECT_EQ(d.DedupeClaimTTLSec, 1800);
  EXPECT_EQ(DefaultConfig(), Config{}.WithDefaults());

  // HeartbeatInterval applies the 20 second fallback by itself, so it also holds for a Config that
  // never went through WithDefaults.
  EXPECT_EQ(Config{}.HeartbeatInterval(), 20s);
  EXPECT_EQ(Config{.HeartbeatIntervalSec = -3}.HeartbeatInterval(), 20s);
  EXPECT_EQ(Config{.HeartbeatIntervalSec = 45}.HeartbeatInterval(), 45s);
}

// Values at the top of the range saturate instead of wrapping into negative durations or rates.
TEST(Config, HugeServerValuesSaturate) {
  // Each value overflows only when converted: kMax / 1000 KiB times 1024 is about 1.024 times
  // kMax, and kMax / 10 seconds is far more than 64-bit nanoseconds can count.
  Config c{
      .PollIntervalSec = kMax, .BandwidthLimitKiBPerSec = kMax / 1000, .HeartbeatIntervalSec = kMax / 10};
  EXPECT_EQ(c.HeartbeatInterval(), std::chrono::nanoseconds::max());
  EXPECT_EQ(c.PollInterval(), std::chrono::nanoseconds::max());
  EXPECT_EQ(c.BandwidthLimitBytesPerSec(), kMax);
  EXPECT_EQ(Config{.BandwidthLimitKiBPerSec = 512}.BandwidthLimitBytesPerSec(), 512 * 1024);
  EXPECT_EQ(Config{.BandwidthLimitKiBPerSec = -1}.BandwidthLimitBytesPerSec(), 0);
  // A 64-bit nanosecond count ends at 9,223,372,036,854,775,807, so 9,223,372,036 whole seconds
  // still fit and one second more must saturate.
  EXPECT_EQ(Config{.HeartbeatIntervalSec = 9'223'372'036}.HeartbeatInterval(), 9'223'372'036s)
      << "largest exact";
  EXPECT_EQ(Config{.HeartbeatIntervalSec = 9'223'372'037}.HeartbeatInterval(),
            std::chrono::nanoseconds::max());
}

TEST_F(ConfigManagerTest, StartsFromLocalValuesWithDefaults) {
  auto m = NewConfigManager(api, Config{.PollIntervalSec = 0, .MaxParallelDownloads = 4}, {});
  Config c = m->Current();
  EXPECT_EQ(c.PollIntervalSec, 60);
  EXPECT_EQ(c.MaxParallelDownloads, 4);
  EXPECT_TRUE(server.requests().empty()) << "making the manager sends nothing";
}

TEST_F(ConfigManagerTest, UnusableServerValuesTakeDefaultsNotLocalValues) {
  // The local settings hold 7, 3, 99, 11, 77 and 55 for these fields, so falling back to them
  // would fail the comparison with DefaultConfig.
  server.setConfig(Json{{"poll_interval_sec", 0},
                        {"max_parallel_downloads", 0},
                        {"bandwidth_limit_kib_per_sec", 0},
                        {"heartbeat_interval_sec", 0},
                        {"heartbeat_extend_sec", -1},
                        {"dedupe_claim_ttl_sec", 0}});
  std::vector<Config> seen;
  auto m = manager([&](const Config& c) { seen.push_back(c); });
  ASSERT_TRUE(m->Refresh(ctx));
  Config want = DefaultConfig();
  want.ClientName = "Local name";  // no name from the server: the current one stays
  EXPECT_EQ(m->Current(), want);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], want) << "the hook gets the stored settings, name included";
}

TEST_F(ConfigManagerTest, BandwidthAndNameFromServer) {
  struct Case {
    Json bandwidth;
    std::int64_t want;
  } cases[] = {{0, 0}, {-5, 0}, {512, 512}, {nullptr, 0}};
  auto m = manager();
  // One manager goes through the cases in order, so the null case starts from a stored limit of
  // 512 and shows that null resets it to 0.
  for (const auto& tc : cases) {
    server.setConfig(Json{{"client_name", "Server name"},
                          {"bandwidth_limit_kib_per_sec", tc.bandwidth},
                          {"poll_interval_sec", 15}});
    ASSERT_TRUE(m->Refresh(ctx));
    EXPECT_EQ(m->Current().BandwidthLimitKiBPerSec, tc.want) << tc.bandwidth.dump();
    EXPECT_EQ(m->Current().PollIntervalSec, 15);
    EXPECT_EQ(m->Current().ClientName, "Server name");
  }
}

TEST_F(ConfigManagerTest, NotFoundChangesNothingAndSkipsTheHook) {
  int calls = 0;
  auto m = manager([&](const Config&) { ++calls; });
  ASSERT_TRUE(m->Refresh(ctx));  // the server has no settings: 404
  EXPECT_EQ(m->Current(), local());
  EXPECT_EQ(calls, 0);
}

TEST_F(ConfigManagerTest, FailedRefreshReturnsItsErrorAndKeepsSettings) {
  int calls = 0;
  auto m = manager([&](const Config&) { ++calls; });
  // A good refresh comes first, so the settings to be kept differ from the local ones and the hook
  // count stands at 1 before the failures.
  server.setConfig(Json{{"poll_interval_sec", 5}});
  ASSERT_TRUE(m->Refresh(ctx));
  const Config good = m->Current();

  // The three scripted answers are used up in order, one for each Refresh below: a 500, a revoked
  // client, and a 200 whose JSON breaks off after the colon.
  ASSERT_TRUE(server.script(
      "config", {"server_error", "revoked", Json{{"status", 200}, {"raw", "{\"poll_interval_sec\":"}}}));
  auto failed = m->Refresh(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "GET /api/client/v1/config failed: status=500 body={internal error internal <nil>}");
  auto revoked = m->Refresh(ctx);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(api::IsRevoked(revoked.error()));
  EXPECT_FALSE(m->Refresh(ctx)) << "a broken answer is an error too";
  EXPECT_EQ(m->Current(), good);
  EXPECT_EQ(calls, 1);
}

TEST_F(ConfigManagerTest, HookRunsWithoutTheLock) {
  server.setConfig(Json{{"client_name", "N"}});
  // Declared before the hook is made, because the lambda captures m by reference and reads it only
  // when Refresh runs the hook.
  std::unique_ptr<ConfigManager> m;
  Config inHook;
  m = manager([&](const Config&) { inHook = m->Current(); });  // would deadlock if the lock were held
  ASSERT_TRUE(m->Refresh(ctx));
  EXPECT_EQ(inHook.ClientName, "N");
}

TEST_F(ConfigManagerTest, ReadsWhileRefreshing) {
  server.setConfig(Json{{"poll_interval_sec", 30}, {"client_name", "N"}});
  auto m = manager();
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      Config c = m->Current();
      // Either the local settings or the server's, never a mix.
      ASSERT_TRUE((c.PollIntervalSec == 7 && c.ClientName == "Local name") ||
                  (c.PollIntervalSec == 30 && c.ClientName == "N"));
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m->Refresh(ctx));
  // Ends the reader's loop; the jthread then joins as it leaves scope, before m and stop, which
  // were declared earlier, are destroyed.
  stop = true;
}

}  // namespace
}  // namespace qm::runtime
