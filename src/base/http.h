// One HTTP exchange over libcurl, bound to a cancellation context. Only http and https are spoken; redirects
// are never followed (a redirect answer is the answer); proxies come from the environment and trust from the
// system store unless a CA file is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole exchange, connection to last byte; zero means no limit beyond the context.
  std::chrono::milliseconds timeout{0};
  // Bytes of the answer body kept; the rest is read and dropped. SIZE_MAX keeps everything.
  std::size_t maxBody = SIZE_MAX;
  std::string caFile;  // trust anchors for tests; empty uses the system store
};

struct Response {
  int status = 0;
  // Header names in lower case; the last value wins.
  std::map<std::string, std::string> headers;
  std::string body;
  bool truncated = false;  // the body was longer than maxBody
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends the request. A failure before an answer is an error with the usual network wording
// ("<method> "<url>": connection refused"); the context's end gives an error wrapping ErrCanceled or
// ErrDeadlineExceeded within about a second.
Result<Response> Do(const Context& ctx, const Request& req);

// Percent-encodes one path segment or query value (RFC 3986 unreserved characters stay).
std::string escape(std::string_view s);
// escape for a value that stands as a whole path segment: "." and ".." are written "%2E" and "%2E%2E" too, as
// dot segments would otherwise be removed on the way (libcurl resolves them) and the request would reach
// another path.
std::string escapeSegment(std::string_view s);

}  // namespace qm::http
