// The lease request as it reaches the server, byte for byte.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qm::api::testing {
namespace {

TEST_F(LoopbackTest, LeaseRequestBodyMatchesGolden) {
  auto c = client();
  c->setMetadata(ClientMetadata{.version = "1.2.3",
                                .platform = "windows",
                                .arch = "amd64",
                                .variant = "gui",
                                .build_commit = "",
                                .build_date = "2026-01-02T03:04:05Z"});
  c->setProtocol(CurrentProtocolInfo("3f2b-inst"));
  ASSERT_TRUE(c->LeaseJob(ctx));

  const std::string golden =
      R"({"client_id":"c1","version":"1.2.3","platform":"windows","arch":"amd64","variant":"gui",)"
      R"("build_date":"2026-01-02T03:04:05Z","instance_id":"3f2b-inst","protocol_versions":[1,2,3],)"
      R"("capabilities":["http_download","xdcc_pack","irc_command","irc_tls_policy","job_pause","archive_extract"]})"
      "\n";
  EXPECT_EQ(last("/api/client/v1/jobs/lease").body, golden);

  // Without metadata or protocol information only the id is left.
  auto bare = client();
  ASSERT_TRUE(bare->LeaseJob(ctx));
  EXPECT_EQ(last("/api/client/v1/jobs/lease").body, "{\"client_id\":\"c1\"}\n");
}

}  // namespace
}  // namespace qm::api::testing
