#include "desktop/background.h"

#include <atomic>

namespace qm::desktop {

Background::Background(Poster post, std::size_t limit) : post_(std::move(post)), limit_(limit) {
  std::tie(life_, end_) = withCancel(Context::background());
}

Background::~Background() {
  state_->alive = false;
  end_.cancel();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

bool Background::startErased(std::function<std::function<void()>(const Context&)> work) {
  if (limit_ > 0 && state_->running >= limit_) return false;
  reap();
  ++state_->running;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  tasks_.push_back(
      Task{std::jthread([work = std::move(work), finished, state = state_, post = post_, ctx = life_] {
             std::function<void()> deliver = work(ctx);
             post([state, deliver = std::move(deliver)] {
               if (!state->alive) return;
               --state->running;
               deliver();
             });
             finished->store(true);
           }),
           finished});
  return true;
}

void Background::reap() {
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

}  // namespace qm::desktop
