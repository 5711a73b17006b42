// Credentials replaced while requests are in flight: every request carries one consistent pair. Meant to run
// under ThreadSanitizer as well.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "fake_server.h"

namespace qm::api {
namespace {

TEST(ClientCredentials, SwappedWhileRequestsRun) {
  fakeserver::FakeServer server;
  ASSERT_TRUE(server.start());
  server.addCredentials("c1", "t1");
  server.addCredentials("c2", "t2");
  auto client = Client::New(server.baseURL(), "c1", "t1");
  client->setProtocol(CurrentProtocolInfo("inst"));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      Context ctx;
      while (!stop) {
        auto lease = client->LeaseJob(ctx);
        if (!lease) ++failures;
        auto hb = client->Heartbeat(ctx, "j1", {});
        if (hb.status != 404) ++failures;  // unknown job: the server got past the credentials
      }
    });
  }
  std::jthread swapper([&] {
    // 200 swaps at least, and on until the senders have had a few requests through: a loaded machine or a
    // sanitizer can slow them to a handful in the time of 200 swaps.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 200 || (server.requests().size() <= 8 && std::chrono::steady_clock::now() < limit);
         ++i) {
      if (i % 2)
        client->setCredentials("c1", "t1");
      else
        client->setCredentials(" c2 ", "t2");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)client->credentials();
      client->setMetadata(ClientMetadata{.version = std::to_string(i)});
    }
    stop = true;
  });
  swapper.join();
  senders.clear();

  EXPECT_EQ(failures.load(), 0);
  int seen = 0;
  for (const auto& r : server.requests()) {
    const std::string auth = r.header("authorization");
    ASSERT_TRUE(auth == "Client c1:t1" || auth == "Client c2:t2") << auth;
    if (r.json.is_object() && r.json.contains("client_id")) {
      EXPECT_EQ(r.json["client_id"], r.clientId) << "body and header name the same client";
    }
    ++seen;
  }
  EXPECT_GT(seen, 8);
}

}  // namespace
}  // namespace qm::api
