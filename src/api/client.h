// The client side of the quillmoss server's JSON API: one operation per endpoint, over libcurl.
//
// One Client is shared by the job loop, the runtime settings and the service; every operation may run on any
// thread at once. The id and token are replaced by pairing while requests run: each request reads both in one
// step under the client's own lock. Each exchange is bounded by the time-out (60 s unless set otherwise) and
// ends within about a second of its context's cancellation. Failures before an answer arrives carry status 0.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::api {

// The server refused the credentials (401 or 403 with "forbidden" / "invalid client credentials").
struct AuthDeniedError {
  int Status = 0;
  std::string text() const { return "invalid client credentials"; }
};

// The server revoked the client or no longer knows it (403 "CLIENT_REVOKED_OR_MISSING").
struct RevokedError {
  int Status = 0;
  std::string Msg;
  std::string text() const { return Msg.empty() ? "client revoked or missing" : Msg; }
};

Error makeAuthDenied(int status);
Error makeRevoked(int status, std::string msg = "CLIENT_REVOKED_OR_MISSING");
// Whether such an error stands anywhere in err's chain of causes.
bool IsRevoked(const Error& err);
bool IsAuthDenied(const Error& err);

// The typed error that a failed answer stands for, if any: revocation before refused credentials.
std::optional<Error> authError(int status, std::string_view message, std::string_view errorCode);

// Outcome of GetRuntimeConfig: supported false (and no config) when the server answered 404.
struct RuntimeConfigAnswer {
  std::optional<RuntimeConfigResponse> config;
  bool supported = false;
};

// Outcome of Heartbeat: the status (0 before an answer), the answer on 200, the error record on any other
// status, and an error for a failure before an answer, a bad 200 body, or a revocation (with its record).
struct HeartbeatOutcome {
  int status = 0;
  std::optional<HeartbeatResponse> response;
  std::optional<APIErrorResponse> apiError;
  std::optional<Error> error;
};

// Outcome of Complete: the status (0 before an answer) and an error for every outcome but an accepted report.
struct CompleteOutcome {
  int status = 0;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

struct ClientOptions {
  // Whole exchange: connection, request, answer headers and body.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // A CA bundle to trust instead of the system store (tests with their own certificate authority).
  std::string caInfo;
};

class Client {
 public:
  // Removes every trailing "/" from the base address, trims the id, keeps the token as given. Sends nothing.
  static std::shared_ptr<Client> New(std::string_view baseURL, std::string_view clientID,
                                     std::string_view clientToken, ClientOptions options = {});
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }

  // Credentials: read and replaced together, safe while requests run.
  struct Credentials {
    std::string ClientID;
    std::string ClientToken;
  };
  Credentials credentials() const;
  // Trims the id as New does.
  void setCredentials(std::string_view clientID, std::string_view clientToken);
  std::string ClientID() const { return credentials().ClientID; }

  // Build values and protocol information sent with every lease; set by the bootstrap.
  void setMetadata(ClientMetadata m);
  void setProtocol(ClientProtocolInfo p);
  ClientMetadata Metadata() const;
  ClientProtocolInfo Protocol() const;

  virtual Result<RuntimeConfigAnswer> GetRuntimeConfig(const Context& ctx);
  virtual Result<RegisterStartResponse> RegisterStart(const Context& ctx, const RegisterStartRequest& req);
  virtual Result<RegisterPollResponse> RegisterPoll(const Context& ctx, const RegisterPollRequest& req);
  virtual Result<LeaseResponse> LeaseJob(const Context& ctx);
  virtual Result<DedupeClaimResponse> DedupeClaim(const Context& ctx, DedupeClaimRequest req);
  virtual HeartbeatOutcome Heartbeat(const Context& ctx, std::string_view jobID, HeartbeatRequest req);
  virtual CompleteOutcome Complete(const Context& ctx, std::string_view jobID, CompleteRequest req);

 protected:
  Client(std::string baseURL, std::string clientID, std::string clientToken, ClientOptions options);

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // One HTTP exchange; an error only for failures before an answer (status 0).
  Result<Answer> send(const Context& ctx, std::string_view method, const std::string& path,
                      const std::optional<std::string>& body, const Credentials& creds);
  // The common POST exchange: a 2xx decodes into out; other statuses become typed or generic errors.
  template <typename Rec>
  std::pair<int, Status> doJSON(const Context& ctx, const std::string& path, const Json& request, Rec& out,
                                const Credentials& creds);

  const std::string baseURL_;
  const ClientOptions options_;
  mutable std::mutex mu_;  // guards the fields below; never held across a request
  std::string clientID_;
  std::string clientToken_;
  ClientMetadata metadata_;
  ClientProtocolInfo protocol_;
};

}  // namespace qm::api
