// The API endpoints of the test server. Every answer is written from literal key names.
#include <regex>

#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"
#include "state.h"

namespace qm::fakeserver {

namespace {

// The trailing slash belongs to the prefix, so what route cuts off after it starts directly with
// the endpoint name.
constexpr std::string_view kApi = "/api/client/v1/";

Json errBody(const char* code, const char* message = nullptr) {
  Json j = Json::object();
  if (message) j["message"] = message;
  j["error"] = code;
  return j;
}

// A body that is no object, a missing key and a value of another type all read as "", so malformed
// requests end in ordinary error answers instead of exceptions.
std::string field(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only JSON integers count: 5.0 or "5" gives the fallback.
std::int64_t intField(const Json& j, const char* key, std::int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

std::string later(std::int64_t seconds) {
  return formatRFC3339Nano(now() + std::chrono::seconds(seconds));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Incomplete or non-hex escapes such as "%2" or "%zz" are copied unchanged, and '+' stays '+',
// since this serves path segments and not form data. "a%2Fb" becomes "a/b".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string randomCode() {
  // I, O, 0 and 1 are left out because they are easily misread. The sizeof below counts the
  // terminating NUL, hence the minus one: 32 symbols are drawn from.
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code.push_back('-');
    code.push_back(alphabet[randomBelow(sizeof(alphabet) - 1)]);
  }
  return code;
}

// Covers element text and double-quoted attributes, the two places where pairingPage puts the
// code. Single quotes pass unchanged, so the result does not fit a single-quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Removes the reply it returns, so each scripted reply answers one request. The server-wide queue
// for the endpoint is used up before the job's own. A "normal" reply is taken out as well but
// makes route go on with its built-in behaviour: ["normal", "server_error"] lets the first call
// through and fails the second.
std::optional<Reply> FakeServer::Impl::popScript(const std::string& endpoint, Job* job) {
  if (auto it = scripts.find(endpoint); it != scripts.end() && !it->second.empty()) {
    Reply r = it->second.front();
    it->second.pop_front();
    return r;
  }
  if (job) {
    if (auto it = job->scripts.find(endpoint); it != job->scripts.end() && !it->second.empty()) {
      Reply r = it->second.front();
      it->second.pop_front();
      return r;
    }
  }
  return std::nullopt;
}

Status FakeServer::Impl::approveLocked(const std::string& code) {
  // Attempts are keyed by id, so the code has to be searched for; the first match is approved.
  for (auto& [id, p] : pairings) {
    if (p.code == code) {
      p.approved = true;
      cv.notify_all();
      return ok();
    }
  }
  return fail(fmt::format("no pairing attempt with code {}", quote(code)));
}

Answer FakeServer::Impl::pairingPage(const LoggedRequest& lr, const std::string& formCode) {
  Answer a;
  a.contentType = "text/html; charset=utf-8";
  // A plain GET with approve=1 approves as well, so a test can do it with a single URL. Without a
  // code either method just shows the form.
  bool approve = lr.method == "POST" || contains(lr.query, "approve=1");
  if (approve && !formCode.empty()) {
    if (auto st = approveLocked(formCode); !st) {
      a.status = 404;
      a.body = "<!doctype html><p>Unknown code " + htmlEscape(formCode) + "</p>\n";
    } else {
      a.body = "<!doctype html><p>Code " + htmlEscape(formCode) + " approved.</p>\n";
    }
    return a;
  }
  a.body =
      "<!doctype html><title>Pair a client</title><form method=\"post\" action=\"/clients/new\">"
      "<label>Code <input name=\"code\" value=\"" +
      htmlEscape(formCode) + "\"></label><button>Approve</button></form>\n";
  return a;
}

// Checks run from general to specific: the release endpoint, the API prefix, credentials, the one
// GET endpoint, then the POST endpoints. The caller has already judged the credentials. Nearly
// each endpoint first asks popScript, before it looks at or changes its own state, so a scripted
// failure leaves jobs and pairings as they were.
Answer FakeServer::Impl::route(const LoggedRequest& lr, const std::string& authId, bool authOk,
                               bool authRevoked) {
  const std::string& p = lr.path;
  const Json& body = lr.json;

  // Lies outside the API prefix and is answered before the credential check, so it needs no login.
  if (p == "/api/client-release/latest" && lr.method == "GET") {
    if (auto r = popScript("release", nullptr); r && !r->normal) return fromReply(*r);
    if (!release) return jsonAnswer(404, errBody("not_found"));
    Json rel = *release;
    Answer a;
    // "status", "content_type" and "raw" steer the answer itself. "raw" is sent untouched, which
    // allows bodies that are not valid JSON; otherwise the three keys are erased from the copy so
    // that the client does not see them.
    a.status = static_cast<int>(intField(rel, "status", 200));
    if (rel.contains("content_type") && rel["content_type"].is_string()) {
      a.contentType = rel["content_type"].get<std::string>();
    }
    if (rel.contains("raw") && rel["raw"].is_string()) {
      a.body = rel["raw"].get<std::string>();
      return a;
    }
    for (const char* k : {"status", "content_type", "raw"}) rel.erase(k);
    a.body = rel.dump();
    return a;
  }

  if (!hasPrefix(p, kApi)) return jsonAnswer(404, errBody("not_found"));
  const std::string rest = p.substr(kApi.size());
  // A client that is still pairing has no credentials yet, so these two calls skip the check.
  const bool pairingCall = rest == "register/start" || rest == "register/poll";

  if (!pairingCall) {
    // Tested before authOk so that a revoked client gets 403 with its own code, not the 401 for
    // wrong credentials.
    if (authRevoked) return jsonAnswer(403, errBody("CLIENT_REVOKED_OR_MISSING"));
    if (!authOk) return jsonAnswer(401, errBody("forbidden", "invalid client credentials"));
    // The client must name itself in the body as in the header.
    if (lr.method == "POST" && body.is_object() && body.contains("client_id") &&
        field(body, "client_id") != authId) {
      return jsonAnswer(400, errBody("client_id_mismatch", "client_id differs from the authorization"));
    }
  }

  if (rest == "config" && lr.method == "GET") {
    if (auto r = popScript("config", nullptr); r && !r->normal) return fromReply(*r);
    if (!config) return jsonAnswer(404, errBody("not_found"));
    return jsonAnswer(200, *config);
  }
  // Past this point only POST is served, so a GET of an unknown endpoint gives 405, not 404.
  if (lr.method != "POST") return jsonAnswer(405, errBody("method_not_allowed"));

  if (rest == "register/start") {
    if (auto r = popScript("register_start", nullptr); r && !r->normal) return fromReply(*r);
    PairingAttempt a;
    a.id = nextId("pair");
    // Codes and sessions from the scenario are used up in order, one per attempt and independently
    // of each other; once the codes run out, random ones follow.
    if (!pairingCodes.empty()) {
      a.code = pairingCodes.front();
      pairingCodes.pop_front();
    } else {
      a.code = randomCode();
    }
    if (!pairingSessions.empty()) {
      a.session = pairingSessions.front();
      pairingSessions.pop_front();
    }
    Json out = Json::object();
    out["pairing_id"] = a.id;
    out["pairing_code"] = a.code;
    out["expires_at"] = later(pairingExpiresIn);
    out["poll_after_seconds"] = pairingPollAfter;
    pairings[a.id] = std::move(a);
    return jsonAnswer(200, out);
  }

  if (rest == "register/poll") {
    if (auto r = popScript("register_poll", nullptr); r && !r->normal) return fromReply(*r);
    auto it = pairings.find(field(body, "pairing_id"));
    if (it == pairings.end()) return jsonAnswer(404, errBody("pairing_not_found"));
    PairingAttempt& a = it->second;
    std::string status;
    if (!a.session.empty()) {
      // One status per poll, the last one repeating: with ["PENDING", "APPROVED"] polls 0, 1 and 2
      // give PENDING, APPROVED, APPROVED. A scripted session ignores approval on the pairing page.
      status = a.session[std::min(a.polls, a.session.size() - 1)];
    } else {
      status = a.approved ? "APPROVED" : "PENDING";
    }
    ++a.polls;
    Json out = Json::object();
    out["status"] = status;
    out["poll_after_seconds"] = pairingPollAfter;
    if (status == "APPROVED") {
      // Credentials are made on the first approved poll and kept, so a client that repeats the
      // poll gets the same pair. They are also entered beside those of the scenario, for the calls
      // that follow.
      if (a.clientId.empty()) {
        a.clientId = pairingClientId.empty() ? nextId("client") : pairingClientId;
        a.clientToken = pairingClientToken.empty() ? randomHex(16) : pairingClientToken;
        credentials[a.clientId] = a.clientToken;
      }
      out["client_id"] = a.clientId;
      out["client_token"] = a.clientToken;
    }
    return jsonAnswer(200, out);
  }

  if (rest == "jobs/lease") {
    if (auto r = popScript("lease", nullptr); r && !r->normal) return fromReply(*r);
    while (!queue.empty() && !jobs.count(queue.front())) queue.pop_front();
    if (queue.empty()) {
      Json out = Json::object();
      out["job"] = nullptr;
      out["retry_after_seconds"] = leaseRetryAfter;
      return jsonAnswer(200, out);
    }
    Job& job = jobs[queue.front()];
    queue.pop_front();
    job.state = "leased";
    // A new id per lease makes calls that still carry the previous attempt's id fail with 409.
    job.attemptId = nextId("att");
    ++job.leases;
    Json lease = Json::object();
    lease["attempt_id"] = job.attemptId;
    lease["expires_at"] = later(job.leaseSeconds);
    Json j = Json::object();
    j["job_id"] = job.id;
    j["type"] = job.type;
    // Filled in at lease time because scenarios are loaded before the server listens, when its
    // port may not be known yet. The stored payload keeps the placeholder.
    j["payload"] = substituteBase(job.payload, baseURL);
    j["lease"] = lease;
    Json out = Json::object();
    out["job"] = j;
    out["retry_after_seconds"] = 0;
    return jsonAnswer(200, out);
  }

  if (rest == "dedupe/claim") {
    // An unknown job is no error here: the claim is granted anyway, and only the server-wide
    // script can change that.
    auto it = jobs.find(field(body, "job_id"));
    Job* job = it == jobs.end() ? nullptr : &it->second;
    if (auto r = popScript("dedupe", job); r && !r->normal) return fromReply(*r);
    Json out = Json::object();
    out["status"] = "CLAIMED";
    out["claim_id"] = nextId("claim");
    out["lease_expires_at"] = later(std::max<std::int64_t>(intField(body, "ttl_seconds", 0), 0));
    return jsonAnswer(200, out);
  }

  // Matched before decoding, so an id containing a slash works when the client escapes it:
  // "jobs/a%2Fb/complete" is job "a/b".
  static const std::regex jobPath("^jobs/([^/]+)/(heartbeat|complete)$");
  std::smatch m;
  if (std::regex_match(rest, m, jobPath)) {
    const std::string jobId = percentDecode(m[1].str());
    const std::string endpoint = m[2].str();
    auto it = jobs.find(jobId);
    Job* job = it == jobs.end() ? nullptr : &it->second;
    if (auto r = popScript(endpoint, job); r && !r->normal) return fromReply(*r);
    // A requeued job still holds its old attempt id; the state test turns late calls away until
    // the next lease.
    if (!job || job->state == "queued" || job->attemptId.empty()) {
      return jsonAnswer(404, errBody("attempt_not_found", "attempt not found"));
    }
    if (field(body, "attempt_id") != job->attemptId) {
      return jsonAnswer(409, errBody("attempt_not_open", "attempt is not open"));
    }
    if (endpoint == "heartbeat") {
      if (job->state == "done") return jsonAnswer(409, errBody("attempt_not_open", "attempt is not open"));
      // Cancellation is tested before pause, so a job that is both reports the cancellation and
      // its time.
      if (job->canceledAt) {
        Json e = errBody("job_canceled", "job canceled");
        e["canceled_at"] = formatRFC3339Nano(*job->canceledAt);
        return jsonAnswer(409, e);
      }
      if (job->paused) return jsonAnswer(409, errBody("job_paused", "job paused"));
      Json out = Json::object();
      out["ok"] = true;
      out["lease_expires_at"] = later(std::max<std::int64_t>(intField(body, "extend_seconds", 0), 0));
      return jsonAnswer(200, out);
    }
    // Unlike heartbeat, complete does not look at done, canceled or paused: a repeated report from
    // the current attempt is recorded again and answered with 200.
    Json result = body.is_object() && body.contains("result") ? body["result"] : Json(nullptr);
    job->completions.push_back(result);
    job->state = "done";
    // Only jobs marked requeue come back, at the end of the queue, after those already waiting.
    if (job->requeue && field(result, "status") == "RETRYABLE_ERROR") {
      job->state = "queued";
      queue.push_back(job->id);
    }
    cv.notify_all();
    return jsonAnswer(200, Json::object());
  }

  return jsonAnswer(404, errBody("not_found"));
}

}  // namespace qm::fakeserver
