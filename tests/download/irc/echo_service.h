// A public-address echo service on a local address: each path answers with a fixed status and body, and
// every request is counted.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>

namespace qm::testing {

class EchoService {
 public:
  // path -> (status, body)
  EchoService(std::map<std::string, std::pair<int, std::string>> answers,
              const std::string& address = "127.0.0.1")
      : answers_(std::move(answers)), address_(address) {
    svr_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "text/plain");
    });
    port_ = svr_.bind_to_any_port(address_);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EchoService() {
    svr_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  int hits() const { return hits_.load(); }

 private:
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::string address_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> hits_{0};
};

}  // namespace qm::testing
