/*
 * Drives the API client against a fake server on loopback and checks both the requests as the
 * server logged them and the values or errors the client makes of the answers. The LoopbackTest
 * cases share the fixture's server, which knows client c1 with token t1; the ClientTransport cases
 * do without it because they need a closed port, TLS or a foreign scheme. Order matters within a
 * test: a scripted reply has to be in place before the call it answers, and a job is queued and
 * leased before it is reported on, since the attempt id comes from the lease.
 */
#include "api/client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "client_fixture.h"
#include "support/temp_dir.h"

namespace qm::api::testing {
namespace {

using namespace std::chrono_literals;

// Blanks and tabs around the id and both trailing slashes of the base go, but a blank in the token
// may be part of the secret and has to survive.
TEST_F(LoopbackTest, NewTrimsBaseAndIdButNotToken) {
  auto c = Client::New(server.baseURL() + "//", "  c1\t", " t1");
  EXPECT_EQ(c->BaseURL(), server.baseURL());
  EXPECT_EQ(c->credentials().ClientID, "c1");
  EXPECT_EQ(c->credentials().ClientToken, " t1");

  // The fixture registered only "t1". The token with its leading blank is a different one, so the
  // lease below needs this second pair.
  server.addCredentials("c1", " t1");
  ASSERT_TRUE(c->LeaseJob(ctx));
  auto r = last("/api/client/v1/jobs/lease");
  EXPECT_EQ(r.path, "/api/client/v1/jobs/lease");
  // The blank after the colon is the first character of the token, not a separator.
  EXPECT_EQ(r.header("authorization"), "Client c1: t1") << "the token is sent as given";
}

// RegisterStart is the probe because it is sent even when the id or token is blank, where LeaseJob
// would stop with "client_id missing". A token of blanks only counts as absent, although blanks
// around a real token are kept.
TEST_F(LoopbackTest, AuthorizationHeaderOnlyWithIdAndToken) {
  struct Case {
    const char* id;
    const char* token;
    const char* header;  // nullptr: no header
  } cases[] = {
      {"c1", "t1", "Client c1:t1"}, {"", "t1", nullptr},     {"   ", "t1", nullptr},
      {"c1", "", nullptr},          {"c1", " \t ", nullptr},
  };
  for (const auto& tc : cases) {
    auto c = client(tc.id, tc.token);
    // A failed call has to end the test here: last() would otherwise return the request of the row
    // before and judge the wrong header.
    ASSERT_TRUE(c->RegisterStart(ctx, RegisterStartRequest{.client_name = "n"})) << tc.id << "/" << tc.token;
    auto r = last("/api/client/v1/register/start");
    if (tc.header) {
      EXPECT_EQ(r.header("authorization"), tc.header);
    } else {
      EXPECT_FALSE(r.hasHeader("authorization")) << "id " << quote(tc.id) << " token " << quote(tc.token);
    }
  }
}

// Accept, Expect and User-Agent are headers that an HTTP library may add by itself, so their
// absence has to be checked on the wire. The POST and the GET are looked at separately because
// only the POST has a body and therefore a content type.
TEST_F(LoopbackTest, OnlyTheDeclaredHeadersAreAdded) {
  auto c = client();
  ASSERT_TRUE(c->LeaseJob(ctx));
  auto post = last("/api/client/v1/jobs/lease");
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_FALSE(post.hasHeader("accept"));
  EXPECT_FALSE(post.hasHeader("expect"));
  EXPECT_FALSE(post.hasHeader("user-agent"));
  EXPECT_EQ(post.body.back(), '\n') << "one JSON value followed by a line break";

  server.setConfig(Json{{"poll_interval_sec", 9}});
  ASSERT_TRUE(c->GetRuntimeConfig(ctx));
  auto get = last("/api/client/v1/config");
  EXPECT_EQ(get.method, "GET");
  EXPECT_FALSE(get.hasHeader("content-type"));
  EXPECT_TRUE(get.body.empty());
  EXPECT_EQ(get.header("authorization"), "Client c1:t1");
}

// The id is trimmed when the client is built, so two blanks become an empty id. The token is
// valid, which leaves the id as the only reason for the refusal.
TEST_F(LoopbackTest, BlankClientIdFailsEveryOperationThatNeedsOneBeforeSending) {
  auto c = client("  ", "t1");
  // Gathers two shapes of answer in one list: the first three calls return a result whose error is
  // taken out, while Heartbeat and Complete return a record with a status and an optional error.
  std::vector<std::optional<Error>> errors;
  errors.push_back(c->GetRuntimeConfig(ctx).error());
  errors.push_back(c->LeaseJob(ctx).error());
  errors.push_back(c->DedupeClaim(ctx, {}).error());
  errors.push_back(c->Heartbeat(ctx, "j1", {}).error);
  errors.push_back(c->Complete(ctx, "j1", {}).error);
  // Status 0 means that no HTTP answer was received, which keeps a local refusal apart from one by
  // the server.
  EXPECT_EQ(c->Heartbeat(ctx, "j1", {}).status, 0);
  for (const auto& e : errors) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text(), "client_id missing");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LoopbackTest, ControlCharactersInCredentialsOrJobIdAreRefusedBeforeSending) {
  // Sent as it stands, the carriage return and line feed would end the Authorization line and turn
  // the rest of the token into a header of its own.
  auto badToken = client("c1", "t1\r\nX-Injected: 1");
  auto lease = badToken->LeaseJob(ctx);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().text(), "client token contains a control character");

  // The literal is split because a hex escape takes in all hex digits that follow it: "\x011"
  // would be the single character 0x11, not 0x01 followed by the digit 1.
  auto badId = client(
      "c\x01"
      "1",
      "t1");
  EXPECT_EQ(badId->LeaseJob(ctx).error().text(), "client_id contains a control character");
  EXPECT_FALSE(badId->RegisterStart(ctx, {}))
      << "pairing calls carry the header too when both values are set";

  auto c = client();
  auto hb = c->Heartbeat(ctx, "job\n1", {});
  ASSERT_TRUE(hb.error);
  EXPECT_EQ(hb.error->text(), "job id contains a control character");
  EXPECT_EQ(hb.status, 0);
  // DEL (0x7F) lies apart from the control characters below 0x20, so a check of that low range
  // alone would let it through.
  EXPECT_TRUE(c->Complete(ctx, "job\x7f", {}).error);
  EXPECT_TRUE(server.requests().empty());
}

// A job id reaches the server as one segment of the job's own path, whatever it holds: dot segments would
// otherwise be resolved on the way and send the report, with the client's credentials, to another endpoint.
TEST_F(LoopbackTest, JobIdIsOnePercentEncodedPathSegment) {
  // In the first row the slashes become %2F, so the dots between them are no segment of their own
  // and may stay plain. An id that is just "." or ".." would be a dot segment, so its dots are
  // encoded too; "..." has no special meaning in a path and passes unchanged.
  const std::pair<std::string, std::string> rows[] = {
      {"a/../b?c#d e%", "a%2F..%2Fb%3Fc%23d%20e%25"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
  };
  // Each row's job is completed before the next one is queued, so the lease hands out the job of
  // the current row.
  for (const auto& [id, segment] : rows) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(server.queueJob(leaseJob(id)));
    auto c = client();
    auto lease = c->LeaseJob(ctx);
    ASSERT_TRUE(lease && lease->job);
    EXPECT_EQ(lease->job->job_id, id);

    auto hb = c->Heartbeat(
        ctx, id, HeartbeatRequest{.attempt_id = lease->job->lease.attempt_id, .extend_seconds = 60});
    EXPECT_EQ(hb.status, 200) << (hb.error ? hb.error->text() : "");
    // The log holds the path still encoded, as it was sent; a decoded path could not show whether
    // the id stayed one segment.
    EXPECT_EQ(server.requests().back().path, "/api/client/v1/jobs/" + segment + "/heartbeat");

    auto done = c->Complete(
        ctx, id,
        CompleteRequest{.attempt_id = lease->job->lease.attempt_id, .result = {.status = "SUCCESS"}});
    EXPECT_TRUE(done.ok()) << done.status;
    EXPECT_EQ(server.requests().back().path, "/api/client/v1/jobs/" + segment + "/complete");
    EXPECT_EQ(server.completions(id).size(), 1u) << "the server found the job by the decoded segment";
  }
}

// Every way a failed answer is read, through the common exchange (lease) and the settings call.
TEST_F(LoopbackTest, FailedAnswersAreReadInOrder) {
  // Revocation is judged first and needs status 403 and the code in any case, but untrimmed.
  // Refused credentials come next: 401 or 403, with code and message compared without regard to
  // case or outer blanks. Everything else gets the generic text, whose braces hold message, code
  // and cancellation time, parted by blanks, with <nil> for no time. "token expired" with
  // "forbidden" thus gives {token expired forbidden <nil>}, and an answer that is not JSON leaves
  // the first two empty: {  <nil>}.
  struct Case {
    const char* name;
    Json reply;
    const char* want;  // "revoked", "denied" or the exact generic text after "<METHOD> <path> failed: "
    int status;
  } cases[] = {
      {"revoked lower case", Json{{"status", 403}, {"body", {{"error", "client_revoked_or_missing"}}}},
       "revoked", 403},
      {"revoked beats credentials",
       Json{{"status", 403},
            {"body", {{"error", "CLIENT_REVOKED_OR_MISSING"}, {"message", "invalid client credentials"}}}},
       "revoked", 403},
      {"revoked code is not trimmed",
       Json{{"status", 403}, {"body", {{"error", " CLIENT_REVOKED_OR_MISSING"}}}},
       "status=403 body={  CLIENT_REVOKED_OR_MISSING <nil>}", 403},
      {"revoked needs 403", Json{{"status", 401}, {"body", {{"error", "CLIENT_REVOKED_OR_MISSING"}}}},
       "status=401 body={ CLIENT_REVOKED_OR_MISSING <nil>}", 401},
      {"refused, capitals and blank",
       Json{{"status", 401}, {"body", {{"error", " Forbidden"}, {"message", "INVALID CLIENT CREDENTIALS "}}}},
       "denied", 401},
      {"refused on 403", "forbidden", "denied", 403},
      {"other message",
       Json{{"status", 401}, {"body", {{"error", "forbidden"}, {"message", "token expired"}}}},
       "status=401 body={token expired forbidden <nil>}", 401},
      {"refusal needs 401 or 403",
       Json{{"status", 400}, {"body", {{"error", "forbidden"}, {"message", "invalid client credentials"}}}},
       "status=400 body={invalid client credentials forbidden <nil>}", 400},
      {"not JSON", Json{{"status", 502}, {"raw", "<html>bad gateway</html>"}}, "status=502 body={  <nil>}",
       502},
      {"with cancellation time",
       Json{{"status", 409},
            {"body", {{"error", "job_canceled"}, {"canceled_at", "2026-01-02T03:04:05.5Z"}}}},
       "status=409 body={ job_canceled 2026-01-02T03:04:05.5Z}", 409},
  };
  // One client serves all rows, so the test also shows that a revoked answer does not stop it from
  // sending later calls.
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each operation needs a scripted reply of its own, as both are called once per row. A reply
    // is an object with a status and a JSON body or raw text, or a string that names one of the
    // server's ready answers.
    ASSERT_TRUE(server.script("lease", {tc.reply}));
    ASSERT_TRUE(server.script("config", {tc.reply}));
    auto lease = c->LeaseJob(ctx);
    auto cfg = c->GetRuntimeConfig(ctx);
    ASSERT_FALSE(lease);
    ASSERT_FALSE(cfg);
    // Made a string so that the comparisons below compare text; between two char pointers, ==
    // would compare addresses.
    const std::string want = tc.want;
    for (const auto& [err, prefix] :
         {std::pair{lease.error(), std::string("POST /api/client/v1/jobs/lease failed: ")},
          std::pair{cfg.error(), std::string("GET /api/client/v1/config failed: ")}}) {
      if (want == "revoked") {
        ASSERT_TRUE(IsRevoked(err));
        EXPECT_FALSE(IsAuthDenied(err));
        // The text is fixed and does not echo the server: the first row sends the code in lower
        // case and still reads in capitals here.
        EXPECT_EQ(err.text(), "CLIENT_REVOKED_OR_MISSING");
        EXPECT_EQ(as<RevokedError>(err)->Status, 403);
      } else if (want == "denied") {
        ASSERT_TRUE(IsAuthDenied(err));
        EXPECT_EQ(err.text(), "invalid client credentials");
        EXPECT_EQ(as<AuthDeniedError>(err)->Status, tc.status);
      } else {
        EXPECT_FALSE(IsRevoked(err) || IsAuthDenied(err));
        EXPECT_EQ(err.text(), prefix + want);
      }
    }
  }
}

// A server without settings is a normal outcome: the call succeeds with supported false and no
// config, so a caller must look at supported before it reads the config.
TEST_F(LoopbackTest, RuntimeConfigNotFoundIsUnsupportedWithoutError) {
  auto c = client();
  auto none = c->GetRuntimeConfig(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->supported);
  EXPECT_FALSE(none->config);

  // The unknown key is ignored, and the key left out here, heartbeat_interval_sec, reads as 0. A
  // caller cannot tell a missing number from a zero.
  server.setConfig(Json{{"client_name", "Desk"}, {"poll_interval_sec", 7}, {"unknown_key", true}});
  auto some = c->GetRuntimeConfig(ctx);
  ASSERT_TRUE(some && some->supported && some->config);
  EXPECT_EQ(some->config->client_name, "Desk");
  EXPECT_EQ(some->config->poll_interval_sec, 7);
  EXPECT_EQ(some->config->heartbeat_interval_sec, 0);

  // The 7 is in quotes here, and a string is not converted to a number.
  ASSERT_TRUE(server.script("config", {Json{{"status", 200}, {"raw", "{\"poll_interval_sec\":\"7\"}"}}}));
  EXPECT_FALSE(c->GetRuntimeConfig(ctx)) << "a type mismatch in a good answer is an error";
}

// Heartbeat reports a refusal through status and apiError and leaves error empty, so that the
// caller can act on a cancelled or paused job. In the answers below, error is set only for a
// revoked client and for a 200 whose body cannot be read.
TEST_F(LoopbackTest, HeartbeatAnswers) {
  ASSERT_TRUE(server.queueJob(leaseJob("j1")));
  auto c = client();
  auto lease = c->LeaseJob(ctx);
  ASSERT_TRUE(lease && lease->job);
  // The client_id is wrong on purpose: the client has to overwrite it with its own.
  const HeartbeatRequest req{.client_id = "someone-else",
                             .attempt_id = lease->job->lease.attempt_id,
                             .extend_seconds = 600,
                             .progress = ProgressInfo{.phase = "downloading", .pct = 5, .bytes_done = 10}};

  auto good = c->Heartbeat(ctx, "j1", req);
  EXPECT_EQ(good.status, 200);
  ASSERT_TRUE(good.response);
  EXPECT_TRUE(good.response->ok);
  EXPECT_FALSE(isZero(good.response->lease_expires_at));
  EXPECT_FALSE(good.error);
  EXPECT_EQ(last("/api/client/v1/jobs/j1/heartbeat").json["client_id"], "c1")
      << "the client's own id is sent";

  // Only a 200 yields a response; the 201 row fails to, although its body says ok. The code
  // expected is the one in the body, not the name of the scripted answer: "server_error" carries
  // "internal", and "unauthorized" carries "forbidden".
  struct Case {
    const char* name;
    Json reply;
    int status;
    const char* code;
    bool canceledAt;
    bool revoked;
  } cases[] = {
      {"canceled", "job_canceled", 409, "job_canceled", true, false},
      {"paused", "job_paused", 409, "job_paused", false, false},
      {"attempt gone", "attempt_not_found", 404, "attempt_not_found", false, false},
      {"no content", "no_content", 204, "", false, false},
      {"created is not 200", Json{{"status", 201}, {"body", {{"ok", true}}}}, 201, "", false, false},
      {"server error", "server_error", 500, "internal", false, false},
      {"refused credentials are only a status", "unauthorized", 401, "forbidden", false, false},
      {"revoked in any case", Json{{"status", 403}, {"body", {{"error", "Client_Revoked_Or_Missing"}}}}, 403,
       "Client_Revoked_Or_Missing", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(server.scriptJob("j1", "heartbeat", {tc.reply}));
    auto hb = c->Heartbeat(ctx, "j1", req);
    EXPECT_EQ(hb.status, tc.status);
    EXPECT_FALSE(hb.response);
    // Set even for the 204, which has no body; its code is then empty. The lines below dereference
    // it, hence the assertion.
    ASSERT_TRUE(hb.apiError);
    EXPECT_EQ(hb.apiError->error, tc.code);
    EXPECT_EQ(hb.apiError->canceled_at.has_value(), tc.canceledAt);
    EXPECT_EQ(hb.error.has_value(), tc.revoked);
    if (hb.error) {
      EXPECT_TRUE(IsRevoked(*hb.error));
    }
  }

  ASSERT_TRUE(server.scriptJob("j1", "heartbeat", {Json{{"status", 200}, {"raw", "not json"}}}));
  auto bad = c->Heartbeat(ctx, "j1", req);
  // The status stays 200 although the call failed, so a caller has to check error as well as the
  // status.
  EXPECT_EQ(bad.status, 200);
  EXPECT_TRUE(bad.error) << "a bad 200 body is an error with its status";
}

// A 2xx status alone does not prove that the report was accepted: the body must also be a JSON
// object or null. The 204 without a body and the 202 with a bare number therefore count as not ok.
TEST_F(LoopbackTest, CompleteNeedsAnObjectOrNullOn2xx) {
  ASSERT_TRUE(server.queueJob(leaseJob("j1")));
  auto c = client();
  auto lease = c->LeaseJob(ctx);
  ASSERT_TRUE(lease && lease->job);
  const CompleteRequest req{
      .client_id = "x", .attempt_id = lease->job->lease.attempt_id, .result = {.status = "SUCCESS"}};
  struct Case {
    const char* name;
    Json reply;
    int status;
    bool ok;
  } cases[] = {
      {"empty 204", "no_content", 204, false},
      {"empty object", Json{{"status", 200}, {"raw", "{}"}}, 200, true},
      {"object with keys", Json{{"status", 200}, {"raw", "{\"ok\":true,\"n\":[1]}"}}, 200, true},
      {"null", Json{{"status", 200}, {"raw", "null"}}, 200, true},
      {"array", Json{{"status", 200}, {"raw", "[]"}}, 200, false},
      {"number", Json{{"status", 202}, {"raw", "5"}}, 202, false},
      {"late report", "attempt_not_open", 409, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(server.scriptJob("j1", "complete", {tc.reply}));
    auto out = c->Complete(ctx, "j1", req);
    EXPECT_EQ(out.status, tc.status);
    EXPECT_EQ(out.ok(), tc.ok) << (out.error ? out.error->text() : "");
  }
  // Kept out of the table because its rows look only at ok(), which would not tell a revoked
  // client from any other failure.
  ASSERT_TRUE(server.scriptJob("j1", "complete", {"revoked"}));
  auto revoked = c->Complete(ctx, "j1", req);
  EXPECT_EQ(revoked.status, 403);
  ASSERT_TRUE(revoked.error);
  EXPECT_TRUE(IsRevoked(*revoked.error));
}

// No job is queued, so the lease succeeds with an empty job and carries the server's waiting time,
// 17 seconds, for the caller to observe.
TEST_F(LoopbackTest, LeaseWithoutJobAndDedupeClaimUseTheClientsId) {
  ASSERT_TRUE(server.loadScenario(Json{{"lease", {{"retry_after_seconds", 17}}}}));
  auto c = client();
  auto lease = c->LeaseJob(ctx);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->job);
  EXPECT_EQ(lease->retry_after_seconds, 17);

  auto claim = c->DedupeClaim(
      ctx, DedupeClaimRequest{.client_id = "not-me", .job_id = "j9", .dedupe_key = "k", .ttl_seconds = 60});
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_EQ(claim->status, "CLAIMED");
  EXPECT_EQ(last("/api/client/v1/dedupe/claim").json["client_id"], "c1");
}

TEST_F(LoopbackTest, CancelledRequestReturnsPromptlyWithStatusZero) {
  ASSERT_TRUE(server.queueJob(leaseJob("j1")));
  auto c = client();
  auto lease = c->LeaseJob(ctx);
  ASSERT_TRUE(lease && lease->job);
  ASSERT_TRUE(server.scriptJob("j1", "heartbeat", {"hang"}));

  auto [reqCtx, cancel] = withCancel(ctx);
  // Waiting for the server to log the heartbeat makes sure that the cancellation hits an exchange
  // under way and not one still to begin. The lambda holds its own copy of cancel, and the jthread
  // joins at the end of the test, while the fixture's server still exists.
  std::jthread canceller([&, cancel = cancel] {
    server.waitForRequest([](const fakeserver::LoggedRequest& r) { return hasSuffix(r.path, "/heartbeat"); });
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto hb = c->Heartbeat(reqCtx, "j1", HeartbeatRequest{.attempt_id = lease->job->lease.attempt_id});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s) << "the hanging answer would take the whole 60 s";
  EXPECT_EQ(hb.status, 0);
  ASSERT_TRUE(hb.error);
  EXPECT_TRUE(is(*hb.error, ErrCanceled)) << hb.error->text();
  EXPECT_TRUE(hasSuffix(hb.error->text(), "context canceled")) << hb.error->text();

  // The other edge: a context that has already ended when the call is made gives the same error
  // identity.
  auto [doneCtx, cancelDone] = withCancel(ctx);
  cancelDone();
  auto early = c->LeaseJob(doneCtx);
  ASSERT_FALSE(early);
  EXPECT_TRUE(is(early.error(), ErrCanceled));
}

// The server accepts the request and then withholds the answer, so a limit on connecting alone
// would not end the call; the 300 ms have to cover the wait for the reply too.
TEST_F(LoopbackTest, WholeExchangeTimeOut) {
  ASSERT_TRUE(server.script("lease", {"hang"}));
  auto c = client("c1", "t1", ClientOptions{.timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto lease = c->LeaseJob(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(hasSuffix(lease.error().text(), ": i/o timeout")) << lease.error().text();
}

TEST(ClientTransport, ClosedPortGivesConnectionRefused) {
  // The inner block starts a server only to get a real port number; leaving the block destroys the
  // server and closes the port, while base outlives it.
  std::string base;
  {
    fakeserver::FakeServer gone;
    ASSERT_TRUE(gone.start());
    base = gone.baseURL();
  }
  auto c = Client::New(base, "c1", "t1");
  auto hb = c->Heartbeat(Context(), "j1", {});
  EXPECT_EQ(hb.status, 0);
  ASSERT_TRUE(hb.error);
  // A transport failure quotes the whole URL, whereas a failed HTTP answer names only the path,
  // followed by "failed:".
  EXPECT_EQ(hb.error->text(), "POST \"" + base + "/api/client/v1/jobs/j1/heartbeat\": connection refused");
  auto cfg = c->GetRuntimeConfig(Context());
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(hasSuffix(cfg.error().text(), "connection refused"));
}

TEST(ClientTransport, HttpsWithTheServersOwnTrustAnchor) {
  // Declared before the server so that it is destroyed after it: the certificate and key files lie
  // in this folder, and the trusting client is pointed at the certificate there too.
  qm::testing::TempDir dir;
  auto cert = fakeserver::makeTestCertificate(dir.path());
  ASSERT_TRUE(cert) << cert.error().text();
  fakeserver::FakeServer server(
      fakeserver::Options{.tls = true, .certFile = cert->certFile, .keyFile = cert->keyFile});
  ASSERT_TRUE(server.start());
  server.addCredentials("c1", "t1");
  ASSERT_TRUE(hasPrefix(server.baseURL(), "https://127.0.0.1:"));

  // The server's own certificate is handed over as the trust anchor, so the check succeeds without
  // any change to the system store.
  auto trusting = Client::New(server.baseURL(), "c1", "t1", ClientOptions{.caInfo = cert->certFile});
  auto lease = trusting->LeaseJob(Context());
  EXPECT_TRUE(lease) << lease.error().text();

  auto systemStore = Client::New(server.baseURL(), "c1", "t1");
  auto refused = systemStore->LeaseJob(Context());
  ASSERT_FALSE(refused) << "an unknown certificate is not trusted by the system store";
  // The one request is the trusting client's lease. The refused client failed in the TLS
  // handshake, before its request with the Authorization header went out.
  EXPECT_EQ(server.requests().size(), 1u);
}

// New still returns a client for a scheme it cannot use; the refusal comes with the first call, so
// callers have to expect it there.
TEST(ClientTransport, OnlyHttpAndHttps) {
  auto c = Client::New("file:///etc", "c1", "t1");
  auto lease = c->LeaseJob(Context());
  ASSERT_FALSE(lease);
  EXPECT_TRUE(hasSuffix(lease.error().text(), "unsupported protocol scheme")) << lease.error().text();
}

}  // namespace
}  // namespace qm::api::testing
