// A DCC sender of our own for tests and the benchmark: listens on an address, takes one connection and writes
// a deterministic stream as fast as the socket takes it, reading the receiver's 4-byte acknowledgements
// without waiting for them. It can stop after a given number of bytes and stay silent, or close early.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qm::testing {

// The byte stream every sender writes: a fixed pseudo-random MiB repeated, each MiB stamped with its index,
// so a lost, repeated or reordered block changes the result.
void dccPattern(std::int64_t offset, char* buf, std::size_t n);
// SHA-256 (hex) of the first size bytes of the pattern.
std::string dccPatternSha256(std::int64_t size);
// The pattern's first n bytes as a string (small sizes).
std::string dccPatternBytes(std::int64_t from, std::int64_t n);

class DCCSender {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    int port = 0;               // 0: any free port
    std::int64_t from = 0;      // first offset of the stream (a resumed transfer)
    std::int64_t size = 0;      // end of the stream (exclusive)
    std::int64_t stallAt = -1;  // stop sending here and stay connected until the receiver goes (or release)
    bool holdOpen = false;      // after the last byte, stay connected until the receiver goes
    bool readAcks = true;       // false: never read acknowledgements
    int rcvBuf = 0;             // small: unread acknowledgements soon block the receiver
    // Reverse direction: connect to connectHost:connectPort (from bindFrom when set) instead of listening.
    std::string connectHost{};
    int connectPort = 0;
    std::string bindFrom{};
  };
  explicit DCCSender(Options o);
  ~DCCSender();
  DCCSender(const DCCSender&) = delete;
  DCCSender& operator=(const DCCSender&) = delete;

  int port() const { return port_; }
  // A stalled sender goes on to the end of the stream.
  void release() { released_ = true; }
  // Waits until the receiver has acknowledged at least n bytes (unwrapped); false after the limit.
  bool waitAcked(std::int64_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::int64_t acked() const { return acked_.load(); }
  std::uint32_t firstAck() const { return firstAck_.load(); }
  int ackWraps() const { return wraps_.load(); }
  bool accepted() const { return accepted_.load(); }
  std::int64_t sent() const { return sent_.load(); }
  // The connection has ended (or could not be made).
  bool finished() const { return finished_.load(); }

 private:
  void serve(std::stop_token st, int fd);
  void record(std::uint32_t raw);

  Options o_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<std::int64_t> acked_{0};
  std::atomic<std::uint32_t> firstAck_{0};
  std::atomic<int> wraps_{0};
  std::atomic<bool> accepted_{false};
  std::atomic<std::int64_t> sent_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> released_{false};
  bool haveAck_ = false;
  std::uint32_t lastRaw_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::jthread thread_;
};

}  // namespace qm::testing
