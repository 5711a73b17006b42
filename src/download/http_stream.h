// One streamed HTTP exchange on libcurl, bound to a cancellation context: the answer's status and headers are
// known before any of the body is taken, and the body is then handed to a sink block by block, never held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::download {

// The settings of an HTTP client for downloads. The default is the download client: no overall time-out,
// proxies from the environment, the system's trust store, and up to 10 redirects followed, to http and https
// only and with no credentials carried to another host (file hosts and CDNs answer a download with a
// redirect). A redirect that is not followed (switched off, another scheme, too many) is the answer.
struct HTTPClient {
  std::chrono::milliseconds Timeout{0};  // the whole exchange; zero means none
  bool FollowRedirects = true;
  std::string CAFile;  // trusted roots for tests; empty uses the system's
};

// The address as error texts show it: a password in it reads "***", as the log and the screen must not hold
// it.
std::string redactedURL(const std::string& url);

class HTTPStream {
 public:
  using Sink = std::function<qm::Status(const char* data, std::size_t n)>;

  HTTPStream(const Context& ctx, const HTTPClient& client);
  ~HTTPStream();  // closes the connection when the body was not read to its end
  HTTPStream(const HTTPStream&) = delete;
  HTTPStream& operator=(const HTTPStream&) = delete;

  // Sends the request and waits for the answer's headers. Transport failures and the context's end read
  // "<METHOD> "<url>": <cause>" with the cause kept.
  qm::Status Open(const std::string& method, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers);

  int status() const { return status_; }
  // The header's value (name in lower case), empty when absent.
  std::string header(const std::string& lowerName) const;
  // Content-Length, or -1 when the answer announces none.
  std::int64_t contentLength() const;

  // Hands the body to sink until its end. A sink error stops the transfer and is returned unchanged.
  qm::Status ReadBody(const Sink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
};

}  // namespace qm::download
