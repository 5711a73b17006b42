// Plumbing of the test server: listening, authorization, the request log, delays and hangs.
#include "fake_server.h"

#include <httplib.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "files.h"
#include "state.h"

namespace qm::fakeserver {

namespace {

// Runs an HTTP or HTTPS server in which a single handler takes every registered method and path,
// logs the request, picks an answer from the scripted state and sends it, at once or held back.
// That state sits in Impl behind one mutex, which the handler shares with the methods that script
// or query the server, so tests can change it while requests are in flight. One condition variable
// serves both the held-back answers and the callers waiting for a log entry. A start binds the
// port before its thread begins to accept; a stop frees held answers before joining that thread.
struct Auth {
  std::string id;
  std::string token;
  bool present = false;
};

// Splits at the first colon, so "Client c1:a:b" gives id "c1" and token "a:b". With an empty id or
// token, present stays false, but an id that was found is still returned and ends up in the log.
Auth parseAuth(const std::string& header) {
  Auth a;
  if (!hasPrefix(header, "Client ")) return a;
  std::string rest = header.substr(7);
  auto colon = rest.find(':');
  if (colon == std::string::npos) return a;
  a.id = rest.substr(0, colon);
  a.token = rest.substr(colon + 1);
  a.present = !a.id.empty() && !a.token.empty();
  return a;
}

Json logLine(const LoggedRequest& r) {
  Json j = Json::object();
  j["seq"] = r.seq;
  j["method"] = r.method;
  j["path"] = r.path;
  j["query"] = r.query;
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) {
    if (k == "authorization") {
      // Keeps the id readable and masks what follows the colon: "Client c1:t1" is written as
      // "Client c1:***".
      auto colon = v.find(':');
      headers[k] = colon == std::string::npos ? v : v.substr(0, colon + 1) + "***";
    } else {
      headers[k] = v;
    }
  }
  j["headers"] = headers;
  if (!r.json.is_null())
    j["json"] = r.json;
  else
    j["body"] = r.body;
  j["status"] = r.status;
  j["client_id"] = r.clientId;
  return j;
}

void writeLogLine(std::ofstream& out, const LoggedRequest& r) {
  // Bodies may hold bytes that are not valid UTF-8, on which a plain dump would throw; the replace
  // handler substitutes them. The flush lets a reader of the file see the line immediately.
  out << logLine(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  out.flush();
}

}  // namespace

FakeServer::FakeServer(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

// Works after an explicit stop() too, since stop() checks for a server and a joinable thread
// first.
FakeServer::~FakeServer() {
  stop();
}

std::string FakeServer::baseURL() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", host, port_);
}

Status FakeServer::start() {
  if (http_) return fail("server already started");
  if (!options_.logPath.empty()) {
    impl_->logFile.open(options_.logPath, std::ios::app);
    if (!impl_->logFile) return fail(fmt::format("open request log {}", options_.logPath));
  }
  if (options_.tls) {
    auto s = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    // The constructor does not throw on a bad certificate or key, so validity has to be asked for.
    // http_ is set only after that check.
    if (!s->is_valid()) return fail("cannot load the TLS certificate or key");
    http_ = std::move(s);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // An idle kept-alive connection occupies a worker, so it is dropped after one second.
  http_->set_keep_alive_timeout(1);
  http_->set_payload_max_length(64 << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  const httplib::Server::Handler h = handler;
  // The library sends HEAD requests through the GET handlers as well, so HEAD needs no
  // registration.
  http_->Get(".*", h);
  http_->Post(".*", h);
  http_->Put(".*", h);
  http_->Delete(".*", h);
  http_->Patch(".*", h);
  http_->Options(".*", h);
  if (options_.port == 0) {
    // Returns the port the system picked, or a negative value on failure.
    port_ = http_->bind_to_any_port(options_.host);
    if (port_ <= 0) return fail(fmt::format("cannot listen on {}", options_.host));
  } else {
    if (!http_->bind_to_port(options_.host, options_.port)) {
      return fail(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
    }
    port_ = options_.port;
  }
  {
    std::lock_guard lock(impl_->mu);
    // Must come after binding, because the address contains the port. The stopping flag is cleared
    // here since an earlier stop() leaves it set, and held answers would then return without
    // waiting.
    impl_->baseURL = baseURL();
    impl_->stopping = false;
  }
  // Hanging answers hold a worker each; leave room for many at once. The workers are made here, before
  // start returns: made by the accept loop (the library's way), they held back its first accept for seconds
  // under the thread sanitizer on a loaded machine, with the client's first request waiting in the backlog.
  // The accept loop takes the pool over (and ends it) whenever it runs.
  auto* pool = new httplib::ThreadPool(64);
  http_->new_task_queue = [pool] { return pool; };
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop() that came before the accept loop runs would be lost and leave the loop running for good.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ok();
}

// The order matters. Handlers waiting on the condition variable are released first, because the
// accept loop ends only when its workers have finished, and the join waits for that loop. The
// server object goes last, as the thread uses it until it ends.
void FakeServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

// Works in three steps: log the request and choose the answer under the lock, wait if the answer
// is held back, then record the status under the lock again.
void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  Impl& s = *impl_;
  LoggedRequest lr;
  lr.method = req.method;
  std::string target = req.target;
  // "/a?x=1" is logged as path "/a" and query "x=1", both as sent, without percent-decoding.
  if (auto q = target.find('?'); q != std::string::npos) {
    lr.query = target.substr(q + 1);
    target.resize(q);
  }
  lr.path = target;
  for (const auto& [k, v] : req.headers) {
    // httplib adds these to the request itself; they were not on the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    // Names differing only in case share one key, so for a repeated header the last value stays.
    lr.headers[toLower(k)] = v;
  }
  lr.body = req.body;
  if (!req.body.empty()) {
    try {
      lr.json = Json::parse(req.body);
    } catch (const nlohmann::json::exception&) {
      // A body that is not JSON is no error: json stays null and the raw text remains in body.
      lr.json = nullptr;
    }
  }
  const Auth auth = parseAuth(lr.header("authorization"));
  lr.clientId = auth.id;

  std::size_t index = 0;
  Answer answer;
  bool fileServed = false;
  {
    std::lock_guard lock(s.mu);
    lr.seq = s.log.size() + 1;
    s.log.push_back(lr);
    // The position is kept, not a reference, because other requests may append to the log and move
    // its elements while the lock is released.
    index = s.log.size() - 1;
    // Wakes waitForRequest on arrival, when the status is still 0.
    s.cv.notify_all();

    bool revoked = auth.present && s.revoked.count(auth.id);
    bool known = false;
    if (auth.present) {
      auto it = s.credentials.find(auth.id);
      // With acceptAny, the id and token need only be non-empty. Revocation is checked separately
      // and wins, since the route gets known && !revoked.
      known = s.acceptAny || (it != s.credentials.end() && it->second == auth.token);
    }
    // The pairing page and the files are tried before the normal routes, and neither looks at the
    // credentials. A file path requested with another method, such as POST, falls through to
    // route. The file lookup uses the library's decoded path, unlike the logged one.
    if (lr.path == "/clients/new") {
      std::string code = req.has_param("code") ? req.get_param_value("code") : "";
      answer = s.pairingPage(lr, trim(code));
    } else if (auto f = s.files.find(req.path);
               f != s.files.end() && (lr.method == "GET" || lr.method == "HEAD")) {
      FileSpec spec = f->second;
      fileServed = true;
      // The body is produced after the lock is released.
      res.status = prepareFile(s, spec, req, res);
    } else {
      answer = s.route(lr, auth.id, known && !revoked, revoked);
    }
  }

  if (!fileServed) {
    std::unique_lock lock(s.mu);
    // A hang ends when the counter moves on from the value read here. An answer that starts
    // hanging at 3 is let go when releaseHangs makes it 4, while one that begins afterwards reads
    // 4 and keeps waiting; a plain flag would need resetting.
    const std::uint64_t generation = s.hangGeneration;
    // A held-back answer is logged on arrival too (status 0), so that a test can see the request in flight.
    if ((answer.hang || answer.delayMs > 0) && s.logFile.is_open()) writeLogLine(s.logFile, s.log[index]);
    if (answer.delayMs > 0) {
      // The wait gives up the mutex, so other requests proceed meanwhile. Only stopping cuts a
      // delay short; releaseHangs does not.
      s.cv.wait_for(lock, std::chrono::milliseconds(answer.delayMs), [&] { return s.stopping; });
    }
    if (answer.hang) {
      // Ten minutes is the upper bound. Whether by release, stop or timeout, a hang ends as 504
      // with an empty body. An answer with both settings waits out its delay first.
      s.cv.wait_for(lock, std::chrono::minutes(10),
                    [&] { return s.stopping || s.hangGeneration != generation; });
      answer.status = 504;
      answer.body.clear();
    }
    lock.unlock();
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    // An empty body is still set for statuses other than 204, so that the content type goes out
    // with it.
    if (!answer.body.empty() || answer.status != 204) res.set_content(answer.body, answer.contentType);
  }

  std::lock_guard lock(s.mu);
  // A held-back request gets its second log line here, with the same seq and the final status. The
  // notification lets a waiting predicate that tests the status see it.
  s.log[index].status = res.status;
  if (s.logFile.is_open()) writeLogLine(s.logFile, s.log[index]);
  s.cv.notify_all();
}

Status FakeServer::loadScenario(const Json& scenario) {
  std::lock_guard lock(impl_->mu);
  return impl_->loadLocked(scenario);
}

Status FakeServer::loadScenarioFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(fmt::format("open scenario {}", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = parseJson(ss.str());
  if (!j) return fail(Error::wrap(j.error(), fmt::format("scenario {}: %w", path)));
  // The mutex is not held while reading and parsing; loadScenario takes it itself.
  return loadScenario(*j);
}

void FakeServer::addCredentials(const std::string& clientId, const std::string& token) {
  std::lock_guard lock(impl_->mu);
  // A known id gets the new token in place of the old one. An id that was revoked stays revoked.
  impl_->credentials[clientId] = token;
}

void FakeServer::revoke(const std::string& clientId) {
  std::lock_guard lock(impl_->mu);
  impl_->revoked.insert(clientId);
}

void FakeServer::setAcceptAnyCredentials(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->acceptAny = on;
}

void FakeServer::setConfig(std::optional<Json> body) {
  std::lock_guard lock(impl_->mu);
  impl_->config = std::move(body);
}

Status FakeServer::queueJob(const Json& job) {
  std::lock_guard lock(impl_->mu);
  return impl_->queueLocked(job);
}

Status FakeServer::script(const std::string& endpoint, const std::vector<Json>& replies) {
  // All replies are parsed before any is queued, so one bad reply leaves the script unchanged. New
  // replies go behind those still waiting.
  auto parsed = parseReplies(replies);
  if (!parsed) return fail(parsed.error());
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->scripts[endpoint];
  q.insert(q.end(), parsed->begin(), parsed->end());
  return ok();
}

Status FakeServer::scriptJob(const std::string& jobId, const std::string& endpoint,
                             const std::vector<Json>& replies) {
  auto parsed = parseReplies(replies);
  if (!parsed) return fail(parsed.error());
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(jobId);
  // The job must already be queued; unlike an endpoint's script, a job's script is not created on
  // demand.
  if (it == impl_->jobs.end()) return fail(fmt::format("no job {}", jobId));
  auto& q = it->second.scripts[endpoint];
  q.insert(q.end(), parsed->begin(), parsed->end());
  return ok();
}

std::size_t FakeServer::scriptLeft(const std::string& endpoint) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->scripts.find(endpoint);
  return it == impl_->scripts.end() ? 0 : it->second.size();
}

void FakeServer::clearScript(const std::string& endpoint) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.erase(endpoint);
}

void FakeServer::cancelJob(const std::string& jobId) {
  std::lock_guard lock(impl_->mu);
  // An unknown job id is ignored without an error, here and in pauseJob.
  if (auto it = impl_->jobs.find(jobId); it != impl_->jobs.end()) it->second.canceledAt = now();
}

void FakeServer::pauseJob(const std::string& jobId) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->jobs.find(jobId); it != impl_->jobs.end()) it->second.paused = true;
}

Status FakeServer::approvePairing(const std::string& code) {
  std::lock_guard lock(impl_->mu);
  return impl_->approveLocked(code);
}

void FakeServer::setRelease(std::optional<Json> release) {
  std::lock_guard lock(impl_->mu);
  impl_->release = std::move(release);
}

Status FakeServer::addFile(const std::string& path, const Json& file) {
  auto spec = parseFile(file);
  if (!spec) return fail(spec.error());
  std::lock_guard lock(impl_->mu);
  // A file already registered under this path is replaced.
  impl_->files[path] = std::move(*spec);
  return ok();
}

void FakeServer::releaseHangs() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->hangGeneration;
  }
  impl_->cv.notify_all();
}

std::vector<LoggedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so later requests do not change what the caller holds.
  return impl_->log;
}

std::vector<LoggedRequest> FakeServer::requests(std::string_view pathPrefix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (hasPrefix(r.path, pathPrefix)) out.push_back(r);
  }
  return out;
}

// Scans the whole log on each wake-up, so a request that came before the call also counts. The
// predicate runs with the mutex held: it must not call methods of this server that lock it, or the
// thread would deadlock.
bool FakeServer::waitForRequest(const std::function<bool(const LoggedRequest&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& r : impl_->log) {
      if (pred(r)) return true;
    }
    return false;
  });
}

std::optional<JobState> FakeServer::job(const std::string& jobId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->jobs.find(jobId);
  if (it == impl_->jobs.end()) return std::nullopt;
  const Job& j = it->second;
  return JobState{j.id, j.state, j.attemptId, j.leases, j.completions};
}

std::vector<Json> FakeServer::completions(const std::string& jobId) const {
  // job() takes the lock and returns a copy. An unknown job gives an empty list, just like a job
  // without reports.
  auto j = job(jobId);
  return j ? j->completions : std::vector<Json>{};
}

}  // namespace qm::fakeserver

// The HTTP library is a prebuilt shared library without ThreadSanitizer instrumentation: its atomic reference
// counts are invisible to the sanitizer, so the memcpy/memcmp it calls on its own buffers look like races.
// Only reports from inside that library are silenced; the server's own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer finds this hook by its exact name, which is why it has C linkage and sits
  // outside the namespace.
  return "called_from_lib:libcpp-httplib.so\n";
}
