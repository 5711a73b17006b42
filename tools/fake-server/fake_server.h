// The quillmoss test server: a scriptable stand-in for the real server, for tests (in-process) and for the
// demo (the quillmoss-fake-server binary). It speaks plain HTTP or HTTPS on loopback, writes and reads its
// JSON from literal key names (never through the client's record types, so that a wrong key cannot hide on
// both sides), checks the Authorization header, and keeps a log of every request.
//
// ENDPOINTS
//   GET  /api/client/v1/config                 runtime settings ("config" of the scenario; 404 when none)
//   POST /api/client/v1/register/start         new pairing attempt: pairing_id, pairing_code, expires_at,
//                                              poll_after_seconds
//   POST /api/client/v1/register/poll          status of a pairing attempt (see "pairing")
//   POST /api/client/v1/jobs/lease             next queued job with a new attempt id per lease, or
//                                              {"job":null,"retry_after_seconds":N}
//   POST /api/client/v1/dedupe/claim           {"status":"CLAIMED",...} unless scripted
//   POST /api/client/v1/jobs/{id}/heartbeat    200 {"ok":true,"lease_expires_at":...} for the current
//   attempt;
//                                              404 attempt_not_found for an unknown or unleased job, 409
//                                              attempt_not_open for another attempt, 409 job_canceled (with
//                                              canceled_at) / job_paused after cancelJob / pauseJob
//   POST /api/client/v1/jobs/{id}/complete     200 {} and the job is done (same 404/409 rules as heartbeats;
//                                              a RETRYABLE_ERROR puts a job with "requeue" back in the queue)
//   GET  /api/client-release/latest            the "release" answer (404 when none); no authorization
//   GET  /clients/new[?code=X]                 the pairing page (a form); with code=X&approve=1 it approves X
//   POST /clients/new                          form field code=X approves X
//   GET  /files/...  (and any path in "files") file downloads with single byte ranges, strong ETags, If-Range
//                                              (HEAD too)
// Every /api/client/v1/ endpoint but register/start and register/poll needs "Authorization: Client ID:TOKEN"
// with credentials the server knows: without them it answers 401 {"error":"forbidden","message":"invalid
// client credentials"}; for a revoked id 403 {"error":"CLIENT_REVOKED_OR_MISSING"}. A POST body whose
// "client_id" differs from the id in the header is answered 400 {"error":"client_id_mismatch"}.
//
// SCENARIO (a JSON object; every key optional; loadScenario may be called more than once and adds to the
// state)
//   {
//     "credentials": [{"client_id": "c1", "client_token": "t1"}],   accepted credentials
//     "accept_any_credentials": false,     any well-formed "Client id:token" passes (ids in "revoked" still
//     fail) "revoked": ["c9"],                   ids answered 403 CLIENT_REVOKED_OR_MISSING "config": {...},
//     body of GET config, verbatim (absent: 404) "lease": {"retry_after_seconds": 5}, answer when the queue
//     is empty "jobs": [JOB, ...],                  the lease queue, in order "pairing": {
//       "poll_after_seconds": 1,           in start and poll answers
//       "expires_in_seconds": 600,
//       "codes": ["ABC-123", ...],         codes for successive starts (then random ones)
//       "sessions": [["PENDING", "EXPIRED"], ["PENDING", "APPROVED"]],
//                                          statuses answered to the polls of successive starts; within a
//                                          session each poll takes the next one and the last repeats. A start
//                                          beyond the listed sessions stays PENDING until the pairing page
//                                          (or approvePairing) approves its code.
//       "client_id": "c1", "client_token": "t1"
//                                          credentials handed out on APPROVED (random ones when absent); they
//                                          become accepted credentials
//     },
//     "release": {"version": "1.2.3", "download_url": "/downloads/quillmoss-1.2.3.zip"},
//                                          answered 200 with Content-Type application/json; the extra keys
//                                          "status", "content_type" and "raw" (a body text) override the
//                                          answer
//     "files": {"/files/a.bin": FILE, ...},
//     "script": {"config": [REPLY...], "register_start": [...], "register_poll": [...], "lease": [...],
//                "dedupe": [...], "heartbeat": [...], "complete": [...], "release": [...]}
//                                          replies used, one per request and in order, before the normal
//                                          behaviour of that endpoint (for every job)
//   }
//   JOB = {"job_id": "j1", "type": "download", "payload": {...verbatim...}, "lease_seconds": 600,
//          "requeue": false, "heartbeat": [REPLY...], "complete": [REPLY...], "dedupe": [REPLY...]}
//          In place of "payload", an XDCC job may be given as "xdcc": {"host": "11.0.0.1", "port": 6667,
//          "tls": false, "channel": "#xdcc", "bot": "xbot", "package": 1, "filename": "pack1.bin", "dir": "",
//          "prerequisite_channels": [...]}: the pack of a bot, saved under the file name.
//          The per-job lists are used one per request of that job (every attempt counts), then the normal
//          behaviour. Text values in the payload may hold "${BASE_URL}", replaced by the server's base
//          address.
//   REPLY = a name or an object:
//     "normal"            the endpoint's normal behaviour (also "ok")
//     "job_canceled"      409 {"error":"job_canceled","message":"job canceled","canceled_at":<now>}
//     "job_paused"        409 {"error":"job_paused","message":"job paused"}
//     "attempt_not_found" 404 {"error":"attempt_not_found"}
//     "attempt_not_open"  409 {"error":"attempt_not_open"}
//     "unauthorized"      401 {"error":"forbidden","message":"invalid client credentials"}
//     "forbidden"         403 {"error":"forbidden","message":"invalid client credentials"}
//     "revoked"           403 {"error":"CLIENT_REVOKED_OR_MISSING"}
//     "server_error"      500 {"error":"internal","message":"internal error"}
//     "not_found"         404 {"error":"not_found"}
//     "no_content"        204 with an empty body
//     "hang"              no answer until the client gives up, releaseHangs() or the server stops
//     {"status": 409, "body": {...} | "raw": "text", "content_type": "...", "headers": {"K": "V"},
//      "delay_ms": 100, "hang": true, "canceled_at": "now" | "2026-01-02T03:04:05Z"}
//                         "canceled_at" adds that key to the body; "delay_ms" waits before answering
//   FILE = {"size": 1048576, "seed": 7}   deterministic bytes (seed optional)
//        | {"content": "text"}            inline bytes
//        | {"path": "/abs/file"}          a file on disk
//        plus optional "etag" (the quoted strong tag to send; default derived from the content),
//        "rate_bps" (throttle the body), "fail_after" (drop the connection after that many body bytes),
//        "status" (answer that status with an empty body instead)
//
// A worked example of every part of a scenario is scenarios/job-runner-sample.json beside this file.
//
// REQUEST LOG: every request becomes a LoggedRequest (seq, method, path, query, lower-case headers, body, the
// body parsed as JSON when it is JSON, the answered status, the client id of the Authorization header). It is
// kept in memory (requests(), waitForRequest()) and, with logPath, appended as one JSON object per line with
// the token in the Authorization header replaced by "***".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qm::fakeserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  // HTTPS with this certificate and key (PEM files); see makeTestCertificate.
  bool tls = false;
  std::string certFile;
  std::string keyFile;
  std::string logPath;  // JSONL request log; empty keeps the log in memory only
};

struct LoggedRequest {
  std::uint64_t seq = 0;
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // raw, without "?"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  Json json;             // the body as JSON, null when it is not JSON
  int status = 0;        // 0 while the answer is pending
  std::string clientId;  // from "Authorization: Client id:token", empty without one
  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct JobState {
  std::string jobId;
  std::string state;      // "queued", "leased", "done"
  std::string attemptId;  // the current (last) attempt
  int leases = 0;
  std::vector<Json> completions;  // bodies of accepted completion reports, in order
};

struct CertFiles {
  std::string certFile;  // self-signed for 127.0.0.1, ::1 and localhost; also the trust anchor for clients
  std::string keyFile;
};
// Writes a fresh self-signed certificate and key into dir.
Result<CertFiles> makeTestCertificate(const std::string& dir);

// A scenario that serves a handful of sample jobs (HTTP downloads of files it serves itself), runtime
// settings, pairing that approves on the second poll, and a release answer.
Json demoScenario();

class FakeServer {
 public:
  explicit FakeServer(Options options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Binds and starts serving on a background thread; the address is known when this returns.
  Status start();
  // Stops serving, ends hanging answers and joins the thread. Called by the destructor.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string baseURL() const;

  // Scripting; safe while the server runs. The JSON shapes are those of the scenario above.
  Status loadScenario(const Json& scenario);
  Status loadScenarioFile(const std::string& path);
  void addCredentials(const std::string& clientId, const std::string& token);
  void revoke(const std::string& clientId);
  void setAcceptAnyCredentials(bool on);
  void setConfig(std::optional<Json> body);
  Status queueJob(const Json& job);
  Status script(const std::string& endpoint, const std::vector<Json>& replies);
  Status scriptJob(const std::string& jobId, const std::string& endpoint, const std::vector<Json>& replies);
  // Scripted replies of an endpoint not yet handed out; clearScript drops them.
  std::size_t scriptLeft(const std::string& endpoint) const;
  void clearScript(const std::string& endpoint);
  void cancelJob(const std::string& jobId);  // later heartbeats: 409 job_canceled with canceled_at
  void pauseJob(const std::string& jobId);   // later heartbeats: 409 job_paused
  Status approvePairing(const std::string& code);
  void setRelease(std::optional<Json> release);
  Status addFile(const std::string& path, const Json& file);
  // Lets every hanging answer go (as 504 with an empty body).
  void releaseHangs();

  std::vector<LoggedRequest> requests() const;
  // Requests whose path starts with prefix.
  std::vector<LoggedRequest> requests(std::string_view pathPrefix) const;
  // Waits until a logged request satisfies pred; false after the timeout.
  bool waitForRequest(const std::function<bool(const LoggedRequest&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::optional<JobState> job(const std::string& jobId) const;
  // Completion bodies of a job (the "result" objects), in order.
  std::vector<Json> completions(const std::string& jobId) const;

  struct Impl;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  Options options_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::fakeserver
