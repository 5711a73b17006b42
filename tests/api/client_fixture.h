// A test server on loopback with one known client, and an API client pointed at it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/client.h"
#include "fake_server.h"

namespace qm::api::testing {

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    server.addCredentials("c1", "t1");
  }
  std::shared_ptr<Client> client(std::string id = "c1", std::string token = "t1",
                                 ClientOptions options = {}) {
    return Client::New(server.baseURL(), id, token, options);
  }
  // The last request whose path starts with prefix.
  fakeserver::LoggedRequest last(std::string_view prefix) {
    auto list = server.requests(prefix);
    EXPECT_FALSE(list.empty()) << "no request to " << prefix;
    return list.empty() ? fakeserver::LoggedRequest{} : list.back();
  }
  Json leaseJob(const std::string& id) {
    return Json{{"job_id", id}, {"type", "download"}, {"payload", Json::object()}};
  }

  fakeserver::FakeServer server;
  Context ctx;
};

}  // namespace qm::api::testing
