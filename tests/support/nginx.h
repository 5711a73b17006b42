// A real nginx for tests: serves one folder on a free loopback port with the static-file behaviour that real
// downloads meet (strong ETags, Last-Modified, Range and If-Range), optionally slowed down, stopped on
// destruction. Needs the nginx binary (package nginx-light).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/ports.h"  // the free-port helpers its users need
#include "support/process.h"
#include "support/temp_dir.h"

namespace qm::testing {

class Nginx {
 public:
  struct Options {
    std::string root;               // the folder served at "/"
    std::string limitRate;          // nginx's limit_rate per connection ("256k", "1m"); empty for no limit
    std::string extraServerConfig;  // more directives for the server block, as nginx reads them
    int port = 0;                   // a fixed port (e.g. to replace a stopped server); 0 picks a free one
  };

  explicit Nginx(Options options);
  explicit Nginx(std::string root) : Nginx(Options{std::move(root), "", "", 0}) {}
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // False when nginx could not be started; error() tells why (its configuration check or log).
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path (which starts with "/").
  std::string url(std::string_view path) const;
  // The access log so far, one line per request in nginx's combined format (request line, status, bytes).
  std::string accessLog() const;

 private:
  bool start(const Options& options, int port);
  TempDir dir_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  std::string error_;
};

}  // namespace qm::testing
