#include "base/tasks.h"

#include <atomic>
#include <future>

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

}  // namespace
}  // namespace qm
