/*
 * Sets up transfer counters and paces reads with a token bucket. A limited read asks Take for its
 * allowance, reads no more than that, then charges Spend with the bytes that arrived, so a short
 * read costs only what it delivered. The bucket has no lock, so calls on it must not overlap.
 */
#include "download/progress.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace qm::download {

void Progress::beginTransfer(std::int64_t total) {
  Expected.store(total);
  Time unset{};
  // Succeeds only while Start is still zero, so an earlier start time survives.
  Start.compare_exchange_strong(unset, now());
  Downloaded.store(0);
}

std::shared_ptr<Progress> NewProgress(std::int64_t expected) {
  auto p = std::make_shared<Progress>();
  p->Expected.store(expected);
  p->Start.store(now());
  return p;
}

// The minimum of 1 keeps the division in Take defined for a zero or negative rate.
TokenBucket::TokenBucket(std::int64_t bytesPerSec)
    : bytesPerSec_(std::max<std::int64_t>(bytesPerSec, 1)),
      allowance_(static_cast<double>(bytesPerSec_)),
      last_(Clock::now()) {}

std::size_t TokenBucket::Take(std::size_t max, const Context* ctx) {
  const double rate = static_cast<double>(bytesPerSec_);
  for (;;) {
    auto t = Clock::now();
    allowance_ += std::chrono::duration<double>(t - last_).count() * rate;
    last_ = t;
    allowance_ = std::min(allowance_, rate);
    if (allowance_ >= 1) break;
    // At 4 bytes per second and an allowance of 0.5, the wait is 0.5 / 4 = 0.125 s.
    auto wait = std::chrono::duration<double>((1 - allowance_) / rate);
    auto d = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait),
                                       std::chrono::milliseconds(1));
    if (ctx != nullptr) {
      if (!ctx->wait_for(d)) return std::min<std::size_t>(1, max);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  auto whole = static_cast<std::int64_t>(std::floor(allowance_));
  if (whole <= 0) whole = 1;
  return std::min(max, static_cast<std::size_t>(whole));
}

void TokenBucket::Spend(std::size_t n) {
  allowance_ = std::max(0.0, allowance_ - static_cast<double>(n));
}

ReadResult RateLimitedReader::Read(char* buf, std::size_t len) {
  if (len == 0) return r_.Read(buf, 0);
  std::size_t n = bucket_.Take(len, ctx_);
  ReadResult res = r_.Read(buf, n);
  bucket_.Spend(res.n);
  return res;
}

std::unique_ptr<RateLimitedReader> NewRateLimitedReader(Reader& r, std::int64_t bytesPerSec) {
  return std::make_unique<RateLimitedReader>(r, bytesPerSec);
}

}  // namespace qm::download
