/*
 * Runs each piece of work as its own task and posts its result back, with the count and the alive
 * flag in a state that the posted callbacks share.
 */
#include "desktop/background.h"

namespace qm::desktop {

Background::Background(Poster post, std::size_t limit) : post_(std::move(post)), limit_(limit) {
  std::tie(life_, end_) = withCancel(Context::background());
}

Background::~Background() {
  // Callbacks still queued may run after this object is gone; they hold the state themselves and
  // find it dead.
  state_->alive = false;
  end_.cancel();
  tasks_.joinAll();
}

bool Background::startErased(std::function<std::function<void()>(const Context&)> work) {
  if (limit_ > 0 && state_->running >= limit_) return false;
  tasks_.reap();
  ++state_->running;
  tasks_.spawn([work = std::move(work), state = state_, post = post_, ctx = life_] {
    std::function<void()> deliver = work(ctx);
    post([state, deliver = std::move(deliver)] {
      if (!state->alive) return;
      // Lowered before deliver(), so a result callback can start the next piece of work even at a
      // limit of 1.
      --state->running;
      deliver();
    });
  });
  return true;
}

}  // namespace qm::desktop
