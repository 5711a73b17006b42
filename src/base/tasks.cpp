#include "base/tasks.h"

#include <algorithm>
#include <utility>

namespace qm {

void TaskGroup::spawn(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  tasks_.push_back(Task{std::jthread([this, fn = std::move(fn), finished]() mutable {
                          fn();
                          // What the work owned goes here, on its own thread: a destructor that waits (a
                          // runner joining its archive worker in a flush) must not wait inside reap().
                          fn = nullptr;
                          {
                            std::lock_guard done(finishedMu_);
                            finished->store(true);
                          }
                          finishedCv_.notify_all();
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

bool TaskGroup::waitFinished(const Context& ctx) {
  std::vector<std::shared_ptr<std::atomic<bool>>> flags;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_) flags.push_back(t.finished);
  }
  auto wake = ctx.on_cancel([this] {
    std::lock_guard lock(finishedMu_);
    finishedCv_.notify_all();
  });
  std::unique_lock lock(finishedMu_);
  finishedCv_.wait(lock, [&] {
    return ctx.canceled() || std::all_of(flags.begin(), flags.end(), [](const auto& f) { return f->load(); });
  });
  return std::all_of(flags.begin(), flags.end(), [](const auto& f) { return f->load(); });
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
