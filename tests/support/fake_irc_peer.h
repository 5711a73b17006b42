// A scripted IRC server in the test process, on a free loopback port, plain or TLS, for what no real server
// produces (a G-line, a hostile bot, a line cut in half, a silent server). A case reads like a conversation:
//
//   FakeIrcPeer peer;
//   ... the client connects to peer.port() ...
//   ASSERT_TRUE(peer.accept());
//   EXPECT_TRUE(peer.expectSent("NICK alice"));          // the exact line the client wrote
//   peer.feed(":srv 433 * alice :Nickname is in use");    // a line the client will read (CR LF added)
//   EXPECT_TRUE(peer.expectSent("NICK alice_"));
//
// One client connection per peer. Lines the client writes are collected by a task of the peer from the
// moment it connects, so nothing is missed between two expectations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace qm::testing {

class FakeIrcPeer {
 public:
  struct TLSFiles {
    std::string chain;  // the server's certificate, then its issuers (PEM)
    std::string key;    // its private key (PEM)
  };

  FakeIrcPeer();
  explicit FakeIrcPeer(TLSFiles tls);
  ~FakeIrcPeer();
  FakeIrcPeer(const FakeIrcPeer&) = delete;
  FakeIrcPeer& operator=(const FakeIrcPeer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

  // Waits until a client has connected (and, with TLS, finished its handshake). False after the limit or when
  // the handshake failed (a client that refused our certificate).
  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // A small receive buffer for the client's connection (call before it connects), so that a peer that stops
  // reading soon leaves the client's writes waiting.
  void shrinkReceiveBuffer(int bytes);
  // From now on nothing the client writes is read: it piles up in the socket buffers, as with a server that
  // has stopped reading.
  void stopReading();

  // A line for the client to read: CR LF is added.
  void feed(std::string_view line);
  // The same, giving up after the limit: false when the line (or part of it) could not be written by then,
  // as when the client has stopped reading, or when the connection has gone.
  bool feedWithin(std::string_view line, std::chrono::milliseconds limit);
  // Bytes for the client exactly as given (a line in pieces, no line end, a huge line).
  void feedRaw(std::string_view bytes);

  // The next line the client wrote (without CR LF), or nothing after the limit.
  std::optional<std::string> nextSent(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next line the client wrote is exactly want.
  ::testing::AssertionResult expectSent(std::string_view want,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The client ended its side of the connection (end of stream) within the limit.
  bool waitClientClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Ends the connection from the server's side (after a TLS close notify).
  void closeConnection();

 private:
  void serve(std::stop_token stop);
  bool handshake(std::stop_token stop);
  void readLoop(std::stop_token stop);
  bool writeBytes(std::string_view bytes,
                  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  void* sslCtx_ = nullptr;
  void* ssl_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  int fd_ = -1;

  std::mutex mu_;
  std::mutex ioMu_;  // one TLS call at a time (the collecting task reads while the test writes)
  std::condition_variable cv_;
  bool connected_ = false;
  bool failed_ = false;
  bool clientClosed_ = false;
  std::atomic<bool> stopReading_{false};
  std::deque<std::string> lines_;
  std::string partial_;
  std::jthread thread_;
};

}  // namespace qm::testing
