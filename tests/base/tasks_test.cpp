#include "base/tasks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace qm {
namespace {

// reap() runs on the GUI thread and in Service::Start: it must never wait for work that is still running.
TEST(TaskGroup, ReapLeavesRunningWorkAndJoinAllWaitsForIt) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished = 0;
  TaskGroup tasks;
  tasks.spawn([gate, &finished] {
    gate.wait();
    ++finished;
  });
  tasks.spawn([&finished] { ++finished; });
  tasks.reap();  // would hang here if it joined the task held at the gate
  EXPECT_LE(finished.load(), 1);
  release.set_value();
  tasks.joinAll();
  EXPECT_EQ(finished.load(), 2);
}

// What the work captured goes on the task's own thread, before the task counts as finished: an owner whose
// destructor waits (a runner joining an archive worker held in a flush) keeps reap() from joining it.
TEST(TaskGroup, ReapDoesNotWaitForWhatAReturnedTaskStillDestroys) {
  std::promise<void> release, dying;
  struct Owned {
    std::shared_future<void> gate;
    std::promise<void>* dying;
    ~Owned() {
      dying->set_value();
      gate.wait();
    }
  };
  auto owned = std::make_shared<Owned>(release.get_future().share(), &dying);
  TaskGroup tasks;
  tasks.spawn([owned = std::move(owned)] {});
  ASSERT_EQ(dying.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto reaping = std::async(std::launch::async, [&] { tasks.reap(); });
  EXPECT_EQ(reaping.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "reap() waited";
  release.set_value();
  reaping.wait();
  tasks.joinAll();
}

// A quit learns, by its own deadline, whether joining would wait: waitFinished counts a task as running
// while what it captured is still being destroyed (a runner joining its archive worker), and joins nothing.
TEST(TaskGroup, WaitFinishedEndsWithItsContextAndCountsTheTeardown) {
  std::promise<void> release;
  struct Owned {
    std::shared_future<void> gate;
    ~Owned() { gate.wait(); }
  };
  auto owned = std::make_shared<Owned>(release.get_future().share());
  TaskGroup tasks;
  tasks.spawn([owned = std::move(owned)] {});
  tasks.spawn([] {});
  auto [soon, expire] = withTimeout(Context::background(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tasks.waitFinished(soon));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  release.set_value();
  EXPECT_TRUE(tasks.waitFinished(Context::background()));
  tasks.joinAll();
}

}  // namespace
}  // namespace qm
