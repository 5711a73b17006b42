// The live byte counter of one transfer and the bandwidth limit shared by HTTP and DCC transfers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace qm::download {

// Written by the transfer task and sampled by download supervision without a lock, so every field is atomic.
// Downloaded counts the bytes present in the partial file, resumed bytes included; Expected is 0 or less when
// no size is known; Start is the zero time until a transfer or its supervision sets it.
struct Progress {
  std::atomic<std::int64_t> Downloaded{0};
  std::atomic<std::int64_t> Expected{0};
  std::atomic<Time> Start{Time{}};

  // What a transfer does once it learns its total: Expected = total, Start = now unless already set,
  // Downloaded = 0 (a resuming transfer then stores its offset).
  void beginTransfer(std::int64_t total);
};

// A fresh counter: nothing downloaded, the given expected size, Start = now.
std::shared_ptr<Progress> NewProgress(std::int64_t expected);

// A finished transfer. Inside this namespace the error-value template must be spelled qm::Result.
struct Result {
  std::string FilePath;
  std::int64_t Bytes = 0;
};

// End of a stream; a reader returns it with a count of 0.
inline constexpr Sentinel ErrEOF{"EOF"};

// One read: a count of bytes and, when the stream failed or ended, an error (ErrEOF at the end).
// Both may be set at once, as with any byte stream.
struct ReadResult {
  std::size_t n = 0;
  std::optional<Error> err;
};

// A source of bytes (an HTTP body, a DCC connection).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(char* buf, std::size_t len) = 0;
};

// The token bucket behind the bandwidth limit. It holds at most one second's worth of bytes and starts full.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TokenBucket(std::int64_t bytesPerSec);

  // Waits until at least one byte may pass and returns how many may pass now (at least 1, at most max).
  // With a context the wait ends early when it is canceled (the caller then checks the context).
  std::size_t Take(std::size_t max, const Context* ctx = nullptr);
  // Takes the bytes actually transferred out of the bucket (never below empty).
  void Spend(std::size_t n);

  std::int64_t bytesPerSec() const { return bytesPerSec_; }

 private:
  std::int64_t bytesPerSec_;
  double allowance_;
  Clock::time_point last_;
};

// Wraps a reader so that it delivers at most bytesPerSec bytes per second on average; a read never returns
// more than the bucket holds, so after a long pause at most one second's worth passes at once.
class RateLimitedReader : public Reader {
 public:
  RateLimitedReader(Reader& r, std::int64_t bytesPerSec, const Context* ctx = nullptr)
      : r_(r), bucket_(bytesPerSec), ctx_(ctx) {}
  ReadResult Read(char* buf, std::size_t len) override;

 private:
  Reader& r_;
  TokenBucket bucket_;
  const Context* ctx_;
};

// Counts every block it is handed into Downloaded; never fails.
class countingWriter {
 public:
  explicit countingWriter(Progress& p) : p_(p) {}
  std::size_t Write(const char*, std::size_t n) {
    p_.Downloaded.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    return n;
  }

 private:
  Progress& p_;
};

// Counts what it reads before handing it on, so bytes are counted when they arrive, before they reach a file.
class TeeReader : public Reader {
 public:
  TeeReader(Reader& r, Progress& p) : r_(r), w_(p) {}
  ReadResult Read(char* buf, std::size_t len) override {
    ReadResult res = r_.Read(buf, len);
    if (res.n > 0) w_.Write(buf, res.n);
    return res;
  }

 private:
  Reader& r_;
  countingWriter w_;
};

std::unique_ptr<RateLimitedReader> NewRateLimitedReader(Reader& r, std::int64_t bytesPerSec);

}  // namespace qm::download
