#include "download/progress.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace qm::download {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A source with an endless supply, or scripted answers (count and error) when given.
class ScriptedReader : public Reader {
 public:
  std::deque<ReadResult> script;
  std::vector<std::size_t> offered;
  ReadResult Read(char* buf, std::size_t len) override {
    offered.push_back(len);
    if (script.empty()) {
      std::fill(buf, buf + len, 'x');
      return {len, std::nullopt};
    }
    ReadResult r = script.front();
    script.pop_front();
    return r;
  }
};

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

TEST(RateLimitedReader, DeliversOneBucketAtOnceThenTheRate) {
  ScriptedReader src;
  RateLimitedReader r(src, 100);
  char buf[32 * 1024];
  auto t0 = Clock::now();
  EXPECT_EQ(r.Read(buf, sizeof buf).n, 100u);  // the bucket starts full
  std::size_t total = 0;
  while (total < 150) total += r.Read(buf, sizeof buf).n;
  // What the limiter guarantees is the lower bound; the upper one only catches a limiter far too slow (a
  // loaded machine may run late, never early).
  EXPECT_GE(secondsSince(t0), 1.45);
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST(RateLimitedReader, LongPauseNeverBanksMoreThanOneSecond) {
  ScriptedReader src;
  RateLimitedReader r(src, 100);
  char buf[1024];
  r.Read(buf, sizeof buf);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(r.Read(buf, sizeof buf).n, 100u);
}

TEST(RateLimitedReader, OneBytePerSecond) {
  ScriptedReader src;
  RateLimitedReader r(src, 1);
  char buf[64];
  auto t0 = Clock::now();
  EXPECT_EQ(r.Read(buf, sizeof buf).n, 1u);
  EXPECT_EQ(r.Read(buf, sizeof buf).n, 1u);
  EXPECT_GE(secondsSince(t0), 0.95);
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST(RateLimitedReader, ShortReadsAndErrorsCostOnlyWhatArrived) {
  ScriptedReader src;
  src.script = {ReadResult{10, std::nullopt}, ReadResult{0, Error("connection reset by peer")}};
  RateLimitedReader r(src, 100);
  char buf[1024];
  EXPECT_EQ(r.Read(buf, sizeof buf).n, 10u);
  ReadResult failed = r.Read(buf, sizeof buf);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->text(), "connection reset by peer");
  // 90 bytes were left in the bucket and the failed read took none of them (a little refill is allowed).
  auto t0 = Clock::now();
  std::size_t n = r.Read(buf, sizeof buf).n;
  EXPECT_GE(n, 90u);
  EXPECT_LE(n, 100u);
  EXPECT_LT(secondsSince(t0), 0.9) << "what was left is taken without waiting for a refill";
  EXPECT_EQ(src.offered[1], 90u);  // never offered more than the bucket held
}

TEST(RateLimitedReader, CanceledContextCutsTheWaitShort) {
  ScriptedReader src;
  auto [ctx, cancel] = withCancel(Context::background());
  RateLimitedReader r(src, 1, &ctx);
  char buf[8];
  r.Read(buf, sizeof buf);
  std::jthread canceler([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto t0 = Clock::now();
  r.Read(buf, sizeof buf);
  EXPECT_LT(secondsSince(t0), 0.9) << "the refill of one byte would take a second";
}

TEST(Progress, TeeReaderCountsWhatArrives) {
  ScriptedReader src;
  src.script = {ReadResult{7, std::nullopt}, ReadResult{3, Error(ErrEOF)}};
  auto p = NewProgress(10);
  TeeReader tee(src, *p);
  char buf[16];
  tee.Read(buf, sizeof buf);
  EXPECT_TRUE(is(*tee.Read(buf, sizeof buf).err, ErrEOF));
  EXPECT_EQ(p->Downloaded.load(), 10);
}

TEST(Progress, BeginTransferKeepsAStartAlreadySet) {
  Time earlier = now() - std::chrono::hours(1);
  Progress given;
  given.Start.store(earlier);
  given.Downloaded.store(99);
  given.beginTransfer(500);
  EXPECT_EQ(given.Start.load(), earlier);
  EXPECT_EQ(given.Expected.load(), 500);
  EXPECT_EQ(given.Downloaded.load(), 0);

  Progress fresh;
  fresh.beginTransfer(1);
  EXPECT_FALSE(isZero(fresh.Start.load()));
  EXPECT_TRUE(now() - fresh.Start.load() < std::chrono::seconds(5));
}

}  // namespace
}  // namespace qm::download
