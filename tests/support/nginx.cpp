/*
 * Runs nginx on loopback from a configuration generated in a temporary folder. The constructor
 * picks a port and calls start(), which writes the configuration, has nginx check it, launches the
 * child and polls until that child itself is listening. port_ is set only after that, so a value
 * of 0 means no server is up.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <thread>

namespace qm::testing {

Nginx::Nginx(Options options) {
  // Another process may take the port between the probe and nginx's bind; try a few.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    // A fixed port is tried again unchanged on each attempt; otherwise a new free one is drawn.
    int port = options.port > 0 ? options.port : freeLoopbackPort();
    if (port > 0 && start(options, port)) port_ = port;
  }
}

Nginx::~Nginx() {
  child_.reset();
}

std::string Nginx::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// An access log that does not exist yet reads as an empty string.
std::string Nginx::accessLog() const {
  std::ifstream in(dir_.file("access.log"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Nginx::start(const Options& options, int port) {
  const std::string d = dir_.path();
  // Without daemon and master process, the launched child is itself the server, so its pid can be
  // matched to the listener and its exit means nginx has ended.
  std::string conf =
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" + "error_log " + d +
      "/error.log warn;\n" + "events { worker_connections 256; }\nhttp {\n" + "  access_log " + d +
      "/access.log;\n  default_type application/octet-stream;\n  sendfile on;\n" +
      "  etag on;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n" +
      "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" + "  scgi_temp_path " +
      d + "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + options.root +
      ";\n";
  if (!options.limitRate.empty()) conf += "    limit_rate " + options.limitRate + ";\n";
  conf += options.extraServerConfig + "\n  }\n}\n";
  const std::string confPath = d + "/nginx.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // reads it.
  std::ofstream(confPath) << conf;
  // -e: nginx opens its default error log before it reads the configuration; keep that inside the folder too.
  auto check = runProcess({"nginx", "-t", "-q", "-p", d, "-e", d + "/error.log", "-c", confPath});
  if (check.status != 0) {
    error_ = "nginx -t: " + check.err;
    return false;
  }
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"nginx", "-p", d, "-e", d + "/error.log", "-c", confPath});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero wait only polls: a result of 0 or more is taken as an exit, for instance when the
    // bind failed.
    if (child_->wait(std::chrono::milliseconds(0)) >= 0) {
      std::ifstream log(d + "/error.log");
      error_ = "nginx exited: " + std::string(std::istreambuf_iterator<char>(log), {});
      child_.reset();
      return false;
    }
    // Another test's server on the port would answer a plain connect; only nginx's own listener counts.
    switch (waitForOwnListener(child_->pid(), "127.0.0.1", port, std::chrono::milliseconds(50))) {
      case Listener::Ours:
        return true;
      case Listener::Other:
        error_ = "port " + std::to_string(port) + " is another server's";
        child_.reset();
        return false;
      // No listener yet: go round again, checking first whether the child has exited.
      case Listener::None:
        break;
    }
  }
  error_ = "nginx did not start listening";
  child_.reset();
  return false;
}

}  // namespace qm::testing
