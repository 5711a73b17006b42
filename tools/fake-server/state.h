// Internal state of the test server, shared by its source files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "fake_server.h"

namespace qm::fakeserver {

// One scripted answer (the REPLY of the scenario).
struct Reply {
  bool normal = false;
  int status = 200;
  std::optional<Json> body;
  std::optional<std::string> raw;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  int delayMs = 0;
  bool hang = false;
  std::optional<std::string> canceledAt;  // "now" or a time text
};
Result<Reply> parseReply(const Json& j);
Result<std::deque<Reply>> parseReplies(const std::vector<Json>& list);

// What a handler decided; sent by the dispatcher after any delay or hang.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  int delayMs = 0;
  bool hang = false;
};
Answer jsonAnswer(int status, const Json& body);
Answer fromReply(const Reply& r);

struct Job {
  std::string id;
  std::string type = "download";
  Json payload = Json::object();
  std::int64_t leaseSeconds = 600;
  bool requeue = false;
  std::map<std::string, std::deque<Reply>> scripts;  // "heartbeat", "complete", "dedupe"
  std::string state = "queued";
  std::string attemptId;
  int leases = 0;
  std::optional<Time> canceledAt;
  bool paused = false;
  std::vector<Json> completions;
};

struct PairingAttempt {
  std::string id;
  std::string code;
  std::vector<std::string> session;  // scripted statuses; empty: page-driven
  std::size_t polls = 0;
  bool approved = false;
  std::string clientId;
  std::string clientToken;
};

struct FileSpec {
  enum class Kind { Generated, Content, Path } kind = Kind::Generated;
  std::int64_t size = 0;
  std::uint64_t seed = 0;
  std::string content;
  std::string path;
  std::string etag;
  std::int64_t rateBps = 0;
  std::int64_t failAfter = -1;
  int status = 0;
};
Result<FileSpec> parseFile(const Json& j);
// Byte i of generated content.
unsigned char generatedByte(std::uint64_t seed, std::uint64_t i);

struct FakeServer::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::uint64_t hangGeneration = 0;
  std::string baseURL;

  std::map<std::string, std::string> credentials;  // id -> token
  std::set<std::string> revoked;
  bool acceptAny = false;

  std::optional<Json> config;
  std::int64_t leaseRetryAfter = 0;
  std::deque<std::string> queue;
  std::map<std::string, Job> jobs;
  std::map<std::string, std::deque<Reply>> scripts;

  std::int64_t pairingPollAfter = 1;
  std::int64_t pairingExpiresIn = 600;
  std::deque<std::string> pairingCodes;
  std::deque<std::vector<std::string>> pairingSessions;
  std::string pairingClientId;
  std::string pairingClientToken;
  std::map<std::string, PairingAttempt> pairings;  // by pairing id

  std::optional<Json> release;
  std::map<std::string, FileSpec> files;

  std::vector<LoggedRequest> log;
  std::ofstream logFile;
  std::uint64_t counter = 0;

  // Route handlers; called with mu held. The request's JSON body is in lr.json.
  Answer route(const LoggedRequest& lr, const std::string& authId, bool authOk, bool authRevoked);
  Answer pairingPage(const LoggedRequest& lr, const std::string& formCode);
  Status approveLocked(const std::string& code);
  Status loadLocked(const Json& scenario);
  Status queueLocked(const Json& job);
  std::optional<Reply> popScript(const std::string& endpoint, Job* job);
  std::string nextId(const char* prefix);
};

// "${BASE_URL}" in every text value replaced by base.
Json substituteBase(const Json& j, const std::string& base);

}  // namespace qm::fakeserver
