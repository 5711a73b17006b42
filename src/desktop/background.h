// Work the GUI thread hands off: disk reads, service actions, saves. Each piece of work runs on a thread of
// its own and its result comes back through the poster (the toolkit's hand-off to the GUI thread), so no
// frame ever waits for it. With a limit, no more than that many run at once and start() refuses the rest:
// a read stuck on a dead disk then holds one thread, not one more every refresh.
//
// start(), busy() and the result callbacks run on the GUI thread. The destructor cancels the context every
// piece of work was given and joins the threads; results that arrive after it are dropped.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/tasks.h"

namespace qm::desktop {

class Background {
 public:
  using Poster = std::function<void(std::function<void()>)>;

  // limit 0: no limit.
  Background(Poster post, std::size_t limit);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs work(ctx) off the GUI thread and then done(result) on it; false (and nothing runs) at the limit.
  template <class R>
  bool start(std::function<R(const Context&)> work, std::function<void(R)> done) {
    return startErased([work = std::move(work), done = std::move(done)](const Context& ctx) {
      auto result = std::make_shared<R>(work(ctx));
      return std::function<void()>([done, result] { done(std::move(*result)); });
    });
  }
  // Pieces of work started and not yet handed back.
  std::size_t busy() const { return state_->running; }

 private:
  struct State {
    bool alive = true;        // GUI thread only
    std::size_t running = 0;  // GUI thread only
  };
  bool startErased(std::function<std::function<void()>(const Context&)> work);

  Poster post_;
  std::size_t limit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Context life_;
  Canceler end_;
  TaskGroup tasks_;
};

}  // namespace qm::desktop
