/*
 * Exercises contexts as a tree: withCancel and withTimeout each give a child and a handle that
 * ends it, and an end travels down to descendants, not up to the parent. Waits, callbacks and
 * err() all observe that same end, so the tests cancel in one place and look in another, some of
 * them across threads. wait_for returns true when its time runs out and false when the context
 * ends first. Callbacks capture locals of the test by reference, so a thread that may run them has
 * to be joined before those locals go.
 */
#include "base/context.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);

  cancelChild();
  EXPECT_TRUE(child.canceled());
  EXPECT_TRUE(grandchild.canceled());
  EXPECT_TRUE(is(*grandchild.err(), ErrCanceled));
  EXPECT_FALSE(parent.canceled());

  cancelParent();
  auto [late, cancelLate] = withCancel(parent);
  EXPECT_TRUE(late.canceled()) << "a child of an ended context starts ended";
}

TEST(Context, DeadlineEndsContextAndWakesWaiters) {
  auto [ctx, cancel] = withTimeout(Context::background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.wait_for(10s));
  auto waited = std::chrono::steady_clock::now() - start;
  // The 50 ms deadline has to cut the 10 s wait short; the 2 s bound leaves room for a slow
  // scheduler.
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));

  auto [inner, cancelInner] = withTimeout(ctx, 1h);
  EXPECT_TRUE(is(*inner.err(), ErrDeadlineExceeded)) << "the parent's end is inherited with its reason";
  EXPECT_TRUE(Context::background().wait_for(1ms));
}

// Durations from outside can be as long as the type allows: such a wait or time-out lasts until
// cancellation instead of wrapping around into the past and ending at once.
TEST(Context, LongestDurationsNeverEndEarly) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto [forever, cancelForever] = withTimeout(ctx, Context::Clock::duration::max());
  EXPECT_FALSE(forever.canceled());
  EXPECT_TRUE(forever.wait_for(20ms)) << "a short sleep runs out as usual";
  EXPECT_FALSE(forever.canceled());

  // Timed from before the canceler starts: its 100 ms sleep can begin before this thread runs on.
  const auto t0 = Context::Clock::now();
  std::jthread canceler([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c.cancel();
  });
  EXPECT_FALSE(ctx.wait_for(Context::Clock::duration::max())) << "ended by the cancellation, not run out";
  EXPECT_GE(Context::Clock::now() - t0, 100ms);
  EXPECT_TRUE(forever.canceled()) << "only its parent ends it";
}

// A waiter woken by a cancellation must find the whole subtree ended, whichever thread cancels and however
// the threads are scheduled: the children are ended before anyone is woken.
TEST(Context, WaitersWakeOnlyAfterChildrenEnded) {
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = withCancel(Context::background());
    auto [child, cancelChild] = withTimeout(ctx, Context::Clock::duration::max());
    auto [grandchild, cancelGrandchild] = withCancel(child);
    std::atomic<bool> closerRan{false};
    // Declared before the canceler, whose jthread destructor therefore joins first at the end of a
    // round; only then do reg and the closerRan it refers to go away.
    auto reg = grandchild.on_cancel([&] { closerRan = true; });
    std::jthread canceler([c = cancel] { c(); });
    ctx.wait();
    ASSERT_TRUE(child.canceled()) << "round " << round;
    ASSERT_TRUE(grandchild.canceled()) << "round " << round;
    ASSERT_TRUE(closerRan.load()) << "round " << round;
  }
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> ran{0}, removed{0};
  auto keep = ctx.on_cancel([&] { ++ran; });
  {
    // The inner scope destroys this registration before cancel() is called, which takes the
    // callback out, so removed stays 0.
    auto dropped = ctx.on_cancel([&] { ++removed; });
  }
  cancel();
  // A second cancel must not run the callbacks again: ran stays at 1.
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  auto after = ctx.on_cancel([&] { ++ran; });
  EXPECT_EQ(ran.load(), 2) << "registering on an ended context runs at once";
}

TEST(Context, RemovingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // The loop above makes sure the callback has begun, so reset() cannot simply drop it unrun;
  // finished is sure to be true afterwards only if reset() blocks until the 100 ms sleep is over
  // and the callback has returned.
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(Context, ValuesAreFoundThroughDescendants) {
  Context ctx = withValue(Context::background(), "quillmoss.stop_mode_getter",
                          std::function<std::string()>([] { return std::string("pause"); }));
  auto [child, cancel] = withCancel(ctx);
  auto* getter = child.valueAs<std::function<std::string()>>("quillmoss.stop_mode_getter");
  ASSERT_NE(getter, nullptr);
  EXPECT_EQ((*getter)(), "pause");
  EXPECT_EQ(child.value("missing"), nullptr);
  // The name is present but holds a std::function, so asking for another type gives null, just as
  // a missing name does.
  EXPECT_EQ(child.valueAs<int>("quillmoss.stop_mode_getter"), nullptr);
}

}  // namespace
}  // namespace qm
