// An in-process TLS server on a free loopback port for the TLS policy tests: it presents a given certificate
// chain, greets every client that completes the handshake with "hello\n" and records what clients send.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace qm::testing {

class TLSListener {
 public:
  TLSListener(const std::string& chainFile, const std::string& keyFile);
  ~TLSListener();
  TLSListener(const TLSListener&) = delete;
  TLSListener& operator=(const TLSListener&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  std::string received();

 private:
  void serve(std::stop_token stop);
  void* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::string received_;
  std::jthread thread_;
};

// A socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);

}  // namespace qm::testing
