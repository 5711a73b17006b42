/*
 * Sends the client's requests to the server and turns the answers into records or errors. An
 * operation copies the credentials under mu_, builds its request and hands both to send, which
 * adds the headers and runs the exchange. The POST operations other than the heartbeat go through
 * doJSON, which decodes a 2xx answer and maps other statuses to errors by way of authError. The
 * configuration read and the heartbeat call send directly because they treat some statuses
 * differently. The lock is released before the network call, so credentials replaced meanwhile
 * count from the next request on.
 */
#include "api/client.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/http.h"
#include "base/text.h"

namespace qm::api {

namespace {

constexpr const char* kConfigPath = "/api/client/v1/config";

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast lets UTF-8 text through.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Every operation but the two pairing calls needs an id; nothing is sent without one.
Error requireClientID() {
  return Error("client_id missing");
}

// What a job's heartbeat or report needs before anything is sent: a client id, and a job id that can stand in
// a path segment.
std::optional<Error> jobRequestProblem(const Client::Credentials& creds, std::string_view jobID) {
  // The missing id is tested first, so it is the error reported when the job id is bad as well.
  if (creds.ClientID.empty()) return requireClientID();
  if (hasControl(jobID)) return Error("job id contains a control character");
  return std::nullopt;
}

// The answer to a completion report: any JSON object or null, whose keys are not read.
struct NoFields {};
// doJSON decodes through an overload of fromJson, so this lets Complete share it. An array, string
// or number in a 2xx answer still makes the report fail.
Status fromJson(const Json& j, NoFields&) {
  if (j.is_object() || j.is_null()) return ok();
  return fail(fmt::format("json: cannot unmarshal {} into value of type object", j.type_name()));
}

}  // namespace

Error makeAuthDenied(int status) {
  AuthDeniedError e{status};
  // The text is taken before e is moved from, since the order in which the arguments of the call
  // below are evaluated is not fixed.
  std::string text = e.text();
  return Error::typed(std::move(e), std::move(text));
}

Error makeRevoked(int status, std::string msg) {
  RevokedError e{status, std::move(msg)};
  // text() reads Msg, so it has to run before the move empties it; an empty Msg yields the default
  // wording.
  std::string text = e.text();
  return Error::typed(std::move(e), std::move(text));
}

bool IsRevoked(const Error& err) {
  return as<RevokedError>(err) != nullptr;
}
bool IsAuthDenied(const Error& err) {
  return as<AuthDeniedError>(err) != nullptr;
}

std::optional<Error> authError(int status, std::string_view message, std::string_view errorCode) {
  // Revocation counts only with 403: a 401 carrying the same code matches neither test and yields
  // nullopt.
  if (status == 403 && equalFold(errorCode, "CLIENT_REVOKED_OR_MISSING")) return makeRevoked(403);
  // Both the code and the message must match, ignoring case and outer spaces. A 403 "forbidden"
  // with another message is no credential failure and is left to the caller's generic error.
  if ((status == 401 || status == 403) && equalFold(trimSpace(errorCode), "forbidden") &&
      equalFold(trimSpace(message), "invalid client credentials")) {
    return makeAuthDenied(status);
  }
  return std::nullopt;
}

std::shared_ptr<Client> Client::New(std::string_view baseURL, std::string_view clientID,
                                    std::string_view clientToken, ClientOptions options) {
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The constructor is protected and out of reach for std::make_shared, hence the plain new inside
  // a member.
  return std::shared_ptr<Client>(
      new Client(std::move(base), trim(clientID), std::string(clientToken), std::move(options)));
}

Client::Client(std::string baseURL, std::string clientID, std::string clientToken, ClientOptions options)
    : baseURL_(std::move(baseURL)),
      options_(std::move(options)),
      clientID_(std::move(clientID)),
      clientToken_(std::move(clientToken)) {}

Client::Credentials Client::credentials() const {
  std::lock_guard lock(mu_);
  return {clientID_, clientToken_};
}

void Client::setCredentials(std::string_view clientID, std::string_view clientToken) {
  std::string id = trim(clientID);
  std::string token(clientToken);
  // Both new values are ready before the lock is taken and are swapped in under one hold, so no
  // request can pair the new id with the old token.
  std::lock_guard lock(mu_);
  clientID_ = std::move(id);
  clientToken_ = std::move(token);
}

void Client::setMetadata(ClientMetadata m) {
  std::lock_guard lock(mu_);
  metadata_ = std::move(m);
}

void Client::setProtocol(ClientProtocolInfo p) {
  std::lock_guard lock(mu_);
  protocol_ = std::move(p);
}

ClientMetadata Client::Metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

ClientProtocolInfo Client::Protocol() const {
  std::lock_guard lock(mu_);
  return protocol_;
}

Result<Client::Answer> Client::send(const Context& ctx, std::string_view method, const std::string& path,
                                    const std::optional<std::string>& body, const Credentials& creds) {
  http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + path;
  req.timeout = options_.timeout;
  req.caFile = options_.caInfo;
  // libcurl's own "Accept" and "Expect" are switched off: the client sends no header of its own beyond these.
  req.headers = {{"Accept", ""}, {"Expect", ""}};
  // A GET passes nullopt and so goes out with neither a body nor a Content-Type.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  // The authorization header goes out only with both values; values that would break the header are refused
  // before anything is built.
  if (!trimSpace(creds.ClientID).empty() && !trimSpace(creds.ClientToken).empty()) {
    // A carriage return or line feed in the value would end the header line early.
    if (hasControl(creds.ClientID)) return fail("client_id contains a control character");
    if (hasControl(creds.ClientToken)) return fail("client token contains a control character");
    // Id "c1" with token "t9" gives "Client c1:t9".
    req.headers.emplace_back("Authorization", "Client " + creds.ClientID + ":" + creds.ClientToken);
  }
  auto res = http::Do(ctx, req);
  if (!res) return fail(res.error());
  // Any status counts as success here, 500 included; judging it is the caller's task.
  return Answer{res->status, std::move(res->body)};
}

template <typename Rec>
std::pair<int, Status> Client::doJSON(const Context& ctx, const std::string& path, const Json& request,
                                      Rec& out, const Credentials& creds) {
  auto answer = send(ctx, "POST", path, encodeBody(request), creds);
  // Status 0 tells the caller that no answer arrived.
  if (!answer) return {0, fail(answer.error())};
  const int status = answer->status;
  if (status >= 200 && status < 300) {
    auto j = parseJson(answer->body);
    if (!j) return {status, fail(j.error())};
    // An undecodable 2xx answer keeps its status next to the error, which sets it apart from a
    // failed exchange.
    if (auto st = fromJson(*j, out); !st) return {status, st};
    return {status, ok()};
  }
  APIErrorResponse apiErr;
  // The error body is optional help: if it is not JSON or does not fit the record, apiErr is reset
  // to empty, so no half-filled fields are used, and the status alone shapes the error.
  if (auto j = parseJson(answer->body); j) {
    if (!fromJson(*j, apiErr)) apiErr = {};
  }
  // The typed error must come before the generic one, or IsRevoked and IsAuthDenied would find
  // nothing in the result.
  if (auto typed = authError(status, apiErr.message, apiErr.error)) return {status, fail(*typed)};
  return {status, fail(fmt::format("POST {} failed: status={} body={}", path, status, describe(apiErr)))};
}

Result<RuntimeConfigAnswer> Client::GetRuntimeConfig(const Context& ctx) {
  const Credentials creds = credentials();
  if (creds.ClientID.empty()) return fail(requireClientID());
  auto answer = send(ctx, "GET", kConfigPath, std::nullopt, creds);
  if (!answer) return fail(answer.error());
  // A 404 is a normal outcome, so it is answered before the error handling below.
  if (answer->status == 404) return RuntimeConfigAnswer{std::nullopt, false};
  if (answer->status >= 200 && answer->status < 300) {
    auto cfg = decode<RuntimeConfigResponse>(answer->body);
    if (!cfg) return fail(cfg.error());
    return RuntimeConfigAnswer{std::move(*cfg), true};
  }
  APIErrorResponse apiErr;
  if (auto j = parseJson(answer->body); j) {
    if (!fromJson(*j, apiErr)) apiErr = {};
  }
  if (auto typed = authError(answer->status, apiErr.message, apiErr.error)) return fail(*typed);
  return fail(fmt::format("GET {} failed: status={} body={}", kConfigPath, answer->status, describe(apiErr)));
}

Result<RegisterStartResponse> Client::RegisterStart(const Context& ctx, const RegisterStartRequest& req) {
  RegisterStartResponse out;
  // No id is demanded, as a client that is still pairing may have none; send then leaves out the
  // authorization header.
  auto [status, st] = doJSON(ctx, "/api/client/v1/register/start", toJson(req), out, credentials());
  if (!st) return fail(st.error());
  return out;
}

Result<RegisterPollResponse> Client::RegisterPoll(const Context& ctx, const RegisterPollRequest& req) {
  RegisterPollResponse out;
  auto [status, st] = doJSON(ctx, "/api/client/v1/register/poll", toJson(req), out, credentials());
  if (!st) return fail(st.error());
  return out;
}

Result<LeaseResponse> Client::LeaseJob(const Context& ctx) {
  Credentials creds;
  LeaseRequest req;
  {
    // One hold covers all four fields, so the lease describes a single state of the client. The
    // block ends before the request, or setters and other operations would wait for the whole
    // exchange.
    std::lock_guard lock(mu_);
    creds = {clientID_, clientToken_};
    req.metadata = metadata_;
    req.protocol = protocol_;
  }
  if (creds.ClientID.empty()) return fail(requireClientID());
  req.client_id = creds.ClientID;
  LeaseResponse out;
  auto [status, st] = doJSON(ctx, "/api/client/v1/jobs/lease", toJson(req), out, creds);
  if (!st) return fail(st.error());
  return out;
}

Result<DedupeClaimResponse> Client::DedupeClaim(const Context& ctx, DedupeClaimRequest req) {
  const Credentials creds = credentials();
  if (creds.ClientID.empty()) return fail(requireClientID());
  // Replaces whatever id the caller put in, so the body and the authorization header name the same
  // client.
  req.client_id = creds.ClientID;
  DedupeClaimResponse out;
  auto [status, st] = doJSON(ctx, "/api/client/v1/dedupe/claim", toJson(req), out, creds);
  if (!st) return fail(st.error());
  return out;
}

HeartbeatOutcome Client::Heartbeat(const Context& ctx, std::string_view jobID, HeartbeatRequest req) {
  HeartbeatOutcome out;
  const Credentials creds = credentials();
  if (auto problem = jobRequestProblem(creds, jobID)) {
    out.error = *problem;
    return out;
  }
  req.client_id = creds.ClientID;
  auto answer = send(ctx, "POST", "/api/client/v1/jobs/" + http::escapeSegment(jobID) + "/heartbeat",
                     encodeBody(toJson(req)), creds);
  if (!answer) {
    out.error = answer.error();
    return out;
  }
  out.status = answer->status;
  // Only 200 carries a heartbeat record; another 2xx such as 204 goes on to the error record
  // below.
  if (answer->status == 200) {
    auto resp = decode<HeartbeatResponse>(answer->body);
    if (!resp)
      out.error = resp.error();
    else
      out.response = std::move(*resp);
    return out;
  }
  APIErrorResponse apiErr;
  if (auto j = parseJson(answer->body); j) {
    if (!fromJson(*j, apiErr)) apiErr = {};
  }
  // Only revocation becomes an error here. Refused credentials, unlike in doJSON, show just
  // through status and apiError, so callers must look at those too. The test reads apiErr and
  // therefore precedes the move.
  if (answer->status == 403 && equalFold(apiErr.error, "CLIENT_REVOKED_OR_MISSING"))
    out.error = makeRevoked(403);
  out.apiError = std::move(apiErr);
  return out;
}

CompleteOutcome Client::Complete(const Context& ctx, std::string_view jobID, CompleteRequest req) {
  CompleteOutcome out;
  const Credentials creds = credentials();
  if (auto problem = jobRequestProblem(creds, jobID)) {
    out.error = *problem;
    return out;
  }
  req.client_id = creds.ClientID;
  NoFields answer;
  auto [status, st] = doJSON(ctx, "/api/client/v1/jobs/" + http::escapeSegment(jobID) + "/complete",
                             toJson(req), answer, creds);
  // Copied on failure too: 0 with an error means no answer arrived, while 500 with an error means
  // the server did not accept the report.
  out.status = status;
  if (!st) out.error = st.error();
  return out;
}

}  // namespace qm::api
