#include "base/tasks.h"

#include <utility>

namespace qm {

void TaskGroup::spawn(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), finished]() mutable {
                          fn();
                          // What the work owned goes here, on its own thread: a destructor that waits (a
                          // runner joining its archive worker in a flush) must not wait inside reap().
                          fn = nullptr;
                          finished->store(true);
                        }),
                        finished});
}

void TaskGroup::reap() {
  std::vector<Task> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->load()) {
        done.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // their bodies have returned; the joins are immediate
}

void TaskGroup::joinAll() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

}  // namespace qm
