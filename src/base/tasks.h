// Threads owned by one object: each piece of work runs on a std::jthread of its own, finished threads are
// joined the next time the owner reaps, and every thread left is joined by joinAll() or the destructor.
// Joins always happen outside the list's lock, so a task body may itself call spawn() or reap(). A task
// counts as finished only once its work has returned and everything the work held is gone, so reap() never
// waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace qm {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own.
  void spawn(std::function<void()> fn);
  // Joins the threads whose work has returned; the others keep running.
  void reap();
  // Joins every thread started so far; the owner ends their work first (usually by cancelling a context).
  void joinAll();
  // Waits until the work of every thread started so far has returned and let go of what it held, or until
  // ctx ends; true when all had. Joins nothing, so a caller that must end by a deadline can learn whether
  // the joins to come would wait.
  bool waitFinished(const Context& ctx);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
  // Signalled whenever a task finishes; taken after mu_, never while holding it.
  std::mutex finishedMu_;
  std::condition_variable finishedCv_;
};

}  // namespace qm
