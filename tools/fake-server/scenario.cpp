// Reading scenarios: replies, jobs, pairing scripts, files.
#include <fmt/format.h>

#include "base/random.h"
#include "base/text.h"
#include "state.h"

namespace qm::fakeserver {

namespace {

Json errBody(const char* code, const char* message = nullptr) {
  Json j = Json::object();
  j["error"] = code;
  if (message) j["message"] = message;
  return j;
}

// Shorthands for the usual answers, so that a scenario can write "revoked" instead of a full
// object. An unknown name fails the load, which shows a typo at once and not as a puzzling answer
// during a test.
Result<Reply> namedReply(const std::string& name) {
  Reply r;
  if (name == "normal" || name == "ok") {
    // Only the flag matters: route then ignores the rest of the reply and handles the request
    // itself.
    r.normal = true;
  } else if (name == "job_canceled") {
    r.status = 409;
    r.body = errBody("job_canceled", "job canceled");
    // A marker, not a time: fromReply replaces it with the clock when the answer is built, however
    // long ago the scenario was loaded.
    r.canceledAt = "now";
  } else if (name == "job_paused") {
    r.status = 409;
    r.body = errBody("job_paused", "job paused");
  } else if (name == "attempt_not_found") {
    r.status = 404;
    r.body = errBody("attempt_not_found");
  } else if (name == "attempt_not_open") {
    r.status = 409;
    r.body = errBody("attempt_not_open");
  } else if (name == "unauthorized") {
    r.status = 401;
    r.body = errBody("forbidden", "invalid client credentials");
  } else if (name == "forbidden") {
    r.status = 403;
    r.body = errBody("forbidden", "invalid client credentials");
  } else if (name == "revoked") {
    r.status = 403;
    r.body = errBody("CLIENT_REVOKED_OR_MISSING");
  } else if (name == "server_error") {
    r.status = 500;
    r.body = errBody("internal", "internal error");
  } else if (name == "not_found") {
    r.status = 404;
    r.body = errBody("not_found");
  } else if (name == "no_content") {
    r.status = 204;
    // An empty raw text is still a set one, so fromReply sends no bytes instead of the default
    // "{}".
    r.raw = "";
  } else if (name == "hang") {
    r.hang = true;
  } else {
    return fail(fmt::format("unknown reply name {}", quote(name)));
  }
  return r;
}

// A value of the wrong type counts as missing and gives the fallback without an error, as in
// integer and flag below; callers that need a value must test for it, as queueLocked does with
// job_id.
std::string text(const Json& j, const char* key, std::string fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::int64_t integer(const Json& j, const char* key, std::int64_t fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Accepts a name for namedReply or an object that spells the answer out. Both "body" and "raw" may
// be present; fromReply then sends "raw".
Result<Reply> parseReply(const Json& j) {
  if (j.is_string()) return namedReply(j.get<std::string>());
  if (!j.is_object()) return fail("a reply is a name or an object");
  Reply r;
  r.status = static_cast<int>(integer(j, "status", 200));
  if (auto it = j.find("body"); it != j.end()) r.body = *it;
  if (auto it = j.find("raw"); it != j.end() && it->is_string()) r.raw = it->get<std::string>();
  r.contentType = text(j, "content_type", r.contentType);
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h) {
      // Header values that are not strings are skipped, so a number has to be quoted in the
      // scenario.
      if (h.value().is_string()) r.headers[h.key()] = h.value().get<std::string>();
    }
  }
  r.delayMs = static_cast<int>(integer(j, "delay_ms", 0));
  r.hang = flag(j, "hang");
  if (auto it = j.find("canceled_at"); it != j.end() && it->is_string())
    r.canceledAt = it->get<std::string>();
  return r;
}

// All or nothing: the first bad entry fails the list, so a caller never stores part of a script.
Result<std::deque<Reply>> parseReplies(const std::vector<Json>& list) {
  std::deque<Reply> out;
  for (const auto& j : list) {
    auto r = parseReply(j);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Answer jsonAnswer(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

// Builds the answer anew for each use. Raw text is sent as it stands; otherwise the body is dumped
// as JSON, with {} when none was given.
Answer fromReply(const Reply& r) {
  Answer a;
  a.status = r.status;
  a.contentType = r.contentType;
  a.headers = r.headers;
  a.delayMs = r.delayMs;
  a.hang = r.hang;
  if (r.raw) {
    a.body = *r.raw;
  } else {
    Json body = r.body ? *r.body : Json::object();
    // Added only to object bodies, over a canceled_at already there. Text other than "now" is sent
    // unchanged, which also allows malformed times.
    if (r.canceledAt && body.is_object()) {
      body["canceled_at"] = *r.canceledAt == "now" ? formatRFC3339Nano(now()) : *r.canceledAt;
    }
    a.body = body.dump();
  }
  return a;
}

// The source is chosen by the keys present: "content" before "path", and generated bytes when
// there is neither. Without a size a generated file is empty.
Result<FileSpec> parseFile(const Json& j) {
  if (!j.is_object()) return fail("a file is an object");
  FileSpec f;
  if (j.contains("content")) {
    f.kind = FileSpec::Kind::Content;
    f.content = text(j, "content");
    f.size = static_cast<std::int64_t>(f.content.size());
  } else if (j.contains("path")) {
    f.kind = FileSpec::Kind::Path;
    // No size is set here: prepareFile asks the file system on each request, so the file may
    // appear or change after loading.
    f.path = text(j, "path");
  } else {
    f.kind = FileSpec::Kind::Generated;
    f.size = integer(j, "size", 0);
    f.seed = static_cast<std::uint64_t>(integer(j, "seed", 1));
    if (f.size < 0) return fail("file size below 0");
  }
  // An empty etag makes prepareFile derive one; a given one is sent and compared verbatim, so it
  // must include its quotes.
  f.etag = text(j, "etag");
  f.rateBps = integer(j, "rate_bps", 0);
  // The default -1 means no cut; 0 is a real value and drops the connection before the first body
  // byte.
  f.failAfter = integer(j, "fail_after", -1);
  f.status = static_cast<int>(integer(j, "status", 0));
  return f;
}

// Depends on nothing but seed and position, so a range can start anywhere without producing the
// bytes before it, and a test can compute the expected content itself.
unsigned char generatedByte(std::uint64_t seed, std::uint64_t i) {
  // splitmix64 over (seed, 8-byte block): cheap, deterministic and not compressible.
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + (i >> 3) + 1;
  // Unsigned 64-bit products wrap by definition, so the bytes are the same on each platform.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // Picks one of the block's eight bytes, lowest first: i = 13 lies in block 1 and has 13 & 7 = 5,
  // a shift of 40 bits.
  return static_cast<unsigned char>(z >> ((i & 7) * 8));
}

// Returns a changed copy and leaves its input alone. Strings are replaced at any depth; object
// keys are not.
Json substituteBase(const Json& j, const std::string& base) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    const std::string token = "${BASE_URL}";
    // The search goes on behind the inserted text, so later placeholders are found too, and a base
    // that contained the placeholder itself could not cause an endless loop.
    for (auto pos = s.find(token); pos != std::string::npos; pos = s.find(token, pos + base.size())) {
      s.replace(pos, token.size(), base);
    }
    return s;
  }
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = substituteBase(it.value(), base);
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& v : j) out.push_back(substituteBase(v, base));
    return out;
  }
  return j;
}

// One counter serves all prefixes, so ids also show the order in which things were made, as in
// pair-1-... and then client-2-...; the random part tells separate runs apart.
std::string FakeServer::Impl::nextId(const char* prefix) {
  return fmt::format("{}-{}-{}", prefix, ++counter, randomHex(4));
}

// The payload of an XDCC job from its shorthand: the pack of a bot on an IRC server, saved under the file
// name below an optional folder. Keys are written literally, as the server sends them.
static Json xdccPayload(const Json& x) {
  Json irc = Json::object();
  irc["host"] = text(x, "host");
  irc["port"] = integer(x, "port", 6667);
  // Put in only when true, as dir is below only when not empty; otherwise the key is absent from
  // the payload.
  if (flag(x, "tls")) irc["tls"] = true;
  irc["channel"] = text(x, "channel");
  irc["bot"] = text(x, "bot");
  irc["package"] = integer(x, "package", 1);
  irc["filename"] = text(x, "filename");
  if (auto it = x.find("prerequisite_channels"); it != x.end()) irc["prerequisite_channels"] = *it;
  Json output = Json::object();
  if (!text(x, "dir").empty()) output["dir"] = text(x, "dir");
  output["filename_video"] = text(x, "filename");
  Json instruction = Json::object();
  instruction["mode"] = "xdcc";
  instruction["download_method"] = "xdcc_numeric";
  instruction["irc"] = irc;
  instruction["output"] = output;
  Json payload = Json::object();
  payload["schema_version"] = 3;
  payload["download"] = Json{{"instruction", instruction}, {"download_path", nullptr}};
  return payload;
}

// Builds the job completely before it touches queue or jobs, so a bad entry leaves both unchanged.
// A repeated job_id replaces the stored job and adds another queue entry.
Status FakeServer::Impl::queueLocked(const Json& j) {
  if (!j.is_object()) return fail("a job is an object");
  Job job;
  job.id = text(j, "job_id");
  if (job.id.empty()) return fail("a job needs a job_id");
  job.type = text(j, "type", job.type);
  // An explicit payload wins; the xdcc shorthand is looked at only without one.
  if (auto it = j.find("payload"); it != j.end()) {
    job.payload = *it;
  } else if (auto x = j.find("xdcc"); x != j.end() && x->is_object()) {
    job.payload = xdccPayload(*x);
  }
  // "archive": {"layout": ..., "delete_original": ..., "nested_depth": ...} asks the client to extract the
  // job's file: an enabled archive block in the payload, written with the wire's own key names.
  if (auto it = j.find("archive"); it != j.end()) {
    if (!it->is_object()) return fail(fmt::format("job {}: archive is an object", job.id));
    Json block = Json::object();
    block["enabled"] = true;
    block["layout"] = text(*it, "layout", "separate");
    block["delete_original"] = flag(*it, "delete_original");
    block["nested_depth"] = integer(*it, "nested_depth", 0);
    // Handled after the payload so that the block can be added to either form. A payload that is
    // not an object, such as null, is replaced by one that can hold it.
    if (!job.payload.is_object()) job.payload = Json::object();
    job.payload["archive_processing"] = block;
  }
  job.leaseSeconds = integer(j, "lease_seconds", job.leaseSeconds);
  job.requeue = flag(j, "requeue");
  // The endpoints for which route passes the job to popScript; other endpoints can be scripted
  // only server-wide.
  for (const char* ep : {"heartbeat", "complete", "dedupe"}) {
    if (auto it = j.find(ep); it != j.end()) {
      if (!it->is_array()) return fail(fmt::format("job {}: {} is a list of replies", job.id, ep));
      auto replies = parseReplies(it->get<std::vector<Json>>());
      if (!replies) return fail(replies.error());
      job.scripts[ep] = std::move(*replies);
    }
  }
  // The id is queued first because the next line moves the job, and its id with it.
  queue.push_back(job.id);
  jobs[job.id] = std::move(job);
  return ok();
}

// Merges a scenario into the current state, so several can be loaded one after another: jobs,
// codes, sessions and scripts are appended, single values overwritten, and absent keys keep what
// was there. There is no rollback: after an error, the sections already read stay in effect.
Status FakeServer::Impl::loadLocked(const Json& s) {
  if (!s.is_object()) return fail("a scenario is a JSON object");
  if (auto it = s.find("credentials"); it != s.end() && it->is_array()) {
    for (const auto& c : *it) credentials[text(c, "client_id")] = text(c, "client_token");
  }
  if (s.contains("accept_any_credentials")) acceptAny = flag(s, "accept_any_credentials");
  if (auto it = s.find("revoked"); it != s.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) revoked.insert(id.get<std::string>());
    }
  }
  // null removes an earlier config, so that the endpoint answers 404; a missing key keeps it.
  // "release" below works the same way.
  if (auto it = s.find("config"); it != s.end()) {
    if (it->is_null())
      config.reset();
    else
      config = *it;
  }
  if (auto it = s.find("lease"); it != s.end() && it->is_object()) {
    leaseRetryAfter = integer(*it, "retry_after_seconds", leaseRetryAfter);
  }
  if (auto it = s.find("jobs"); it != s.end() && it->is_array()) {
    for (const auto& j : *it) {
      if (auto st = queueLocked(j); !st) return st;
    }
  }
  if (auto it = s.find("pairing"); it != s.end() && it->is_object()) {
    const Json& p = *it;
    pairingPollAfter = integer(p, "poll_after_seconds", pairingPollAfter);
    pairingExpiresIn = integer(p, "expires_in_seconds", pairingExpiresIn);
    if (auto c = p.find("codes"); c != p.end() && c->is_array()) {
      for (const auto& code : *c) {
        if (code.is_string()) pairingCodes.push_back(code.get<std::string>());
      }
    }
    if (auto ss = p.find("sessions"); ss != p.end() && ss->is_array()) {
      for (const auto& session : *ss) {
        std::vector<std::string> statuses;
        if (session.is_array()) {
          for (const auto& st : session) {
            if (st.is_string()) statuses.push_back(st.get<std::string>());
          }
        }
        // Pushed even when empty, to keep its place in the order: that attempt then follows the
        // pairing page instead of a script.
        pairingSessions.push_back(std::move(statuses));
      }
    }
    pairingClientId = text(p, "client_id", pairingClientId);
    pairingClientToken = text(p, "client_token", pairingClientToken);
  }
  if (auto it = s.find("release"); it != s.end()) {
    if (it->is_null())
      release.reset();
    else
      release = *it;
  }
  if (auto it = s.find("files"); it != s.end() && it->is_object()) {
    for (auto f = it->begin(); f != it->end(); ++f) {
      auto spec = parseFile(f.value());
      if (!spec) return fail(fmt::format("file {}: {}", f.key(), spec.error().text()));
      // A later entry under the same name replaces the file; running downloads keep their own copy
      // of the old spec.
      files[f.key()] = std::move(*spec);
    }
  }
  if (auto it = s.find("script"); it != s.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (!e.value().is_array()) return fail(fmt::format("script {}: a list of replies", e.key()));
      auto replies = parseReplies(e.value().get<std::vector<Json>>());
      if (!replies) return fail(replies.error());
      // Keys are the endpoint names that route gives to popScript, such as "lease" or
      // "register_poll". New replies go behind those still waiting from earlier scenarios.
      auto& q = scripts[e.key()];
      q.insert(q.end(), replies->begin(), replies->end());
    }
  }
  return ok();
}

}  // namespace qm::fakeserver
