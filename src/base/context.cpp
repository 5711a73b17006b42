/*
 * Implements cancellable contexts as a tree of shared nodes. A child holds its parent strongly for
 * value lookups, while a parent holds its children weakly and passes cancellation down to them.
 * Cancelling a node records the reason, runs its callbacks, cancels the children and finally
 * releases waiters, in that order. Deadlines are served by a single timer thread that cancels
 * nodes in the same way. key, value, deadline and parent are set before a node is shared and are
 * read without the lock; the changing state is guarded by mu.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <vector>

namespace qm {
namespace detail {

struct ContextNode : std::enable_shared_from_this<ContextNode> {
  std::shared_ptr<ContextNode> parent;
  std::optional<Context::Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool hasValue = false;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  // Set once the callbacks ran and every child is cancelled too: only then are waiters released, so a waiter
  // that wakes on a cancellation finds the whole subtree below it ended.
  bool settled = false;
  // Weak, so that a long-lived parent does not keep finished children alive.
  std::vector<std::weak_ptr<ContextNode>> children;
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t runningId = 0;
  std::thread::id runningThread;
  std::uint64_t parentRegistration = 0;

  // The first reason wins. A later call returns at once, even while the first is still running
  // callbacks. A callback must not call wait() on its own context: settled is set only after the
  // callback returns.
  void cancel(const Error& reason) {
    std::vector<std::weak_ptr<ContextNode>> kids;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = reason;
      // err is set and the children are taken under one lock, so a child is either in this list or
      // sees err in adopt.
      kids.swap(children);
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu);
        if (callbacks.empty()) {
          runningId = 0;
          break;
        }
        auto it = callbacks.begin();
        // Marked as running under the same lock that removes it from the map, so reset() finds the
        // callback either pending or running and never misses it in between.
        runningId = it->first;
        runningThread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      // Called without the lock, so the callback may use the context or register and reset
      // callbacks.
      fn();
      {
        std::lock_guard lk(mu);
        runningId = 0;
      }
      // Wakes a reset() that waits for this callback to finish.
      cv.notify_all();
    }
    for (auto& w : kids) {
      if (auto kid = w.lock()) kid->cancel(reason);
    }
    {
      std::lock_guard lk(mu);
      settled = true;
    }
    cv.notify_all();
  }

  void adopt(const std::shared_ptr<ContextNode>& child) {
    std::optional<Error> ended;
    {
      std::lock_guard lk(mu);
      if (err) {
        ended = err;
      } else {
        // Expired children are dropped at each adoption, or the list would grow with every context
        // ever derived.
        std::erase_if(children, [](const std::weak_ptr<ContextNode>& w) { return w.expired(); });
        children.push_back(child);
      }
    }
    // The parent had already ended, so the child ends at once with the same reason.
    if (ended) child->cancel(*ended);
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }
  void add(Context::Clock::time_point at, const std::shared_ptr<ContextNode>& node) {
    {
      std::lock_guard lk(mu_);
      queue_.push(Entry{at, node});
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<ContextNode> node;
    // With std::greater the earliest deadline is at the top of the queue.
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  DeadlineTimer() : thread_([this](std::stop_token st) { loop(st); }) {}
  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        // Wakes early only for a nearer deadline or a stop request.
        cv_.wait_until(lk, st, at, [&] { return !queue_.empty() && queue_.top().at < at; });
        continue;
      }
      // An entry stays queued until its time even if the context is gone by then; the weak pointer
      // makes it a no-op.
      auto node = queue_.top().node.lock();
      queue_.pop();
      if (node) {
        // Callbacks run inside cancel and may create deadlines, which needs mu_. They run on this
        // one thread, so a slow callback delays the deadlines behind it.
        lk.unlock();
        node->cancel(Error(ErrDeadlineExceeded));
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  // Declared last, so it starts after the other members exist and is stopped and joined before
  // they are destroyed.
  std::jthread thread_;
};

}  // namespace
}  // namespace detail

using detail::ContextNode;

Context::Context() : node_(std::make_shared<ContextNode>()) {}

bool Context::canceled() const {
  std::lock_guard lk(node_->mu);
  return node_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(node_->mu);
  return node_->err;
}

Error Context::errOrCanceled() const {
  if (auto e = err()) return *e;
  return Error(ErrCanceled);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return node_->deadline;
}

// True if the time was reached, false if the context ended first.
bool Context::wait_until(Clock::time_point t) const {
  std::unique_lock lk(node_->mu);
  return !node_->cv.wait_until(lk, t, [&] { return node_->settled; });
}

bool Context::wait_for(Clock::duration d) const {
  const auto start = Clock::now();
  // A duration that reaches past the clock's range would wrap into the past and end the sleep at once.
  if (d > Clock::duration::zero() && start.time_since_epoch() > Clock::duration::max() - d) {
    wait();
    return false;
  }
  return wait_until(start + d);
}

void Context::wait() const {
  std::unique_lock lk(node_->mu);
  node_->cv.wait(lk, [&] { return node_->settled; });
}

CancelRegistration Context::on_cancel(std::function<void()> fn) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(node_->mu);
    if (!node_->err) {
      id = node_->nextId++;
      node_->callbacks.emplace(id, std::move(fn));
    }
  }
  // Ids start at 1, so 0 means the context had already ended. fn was not moved in that case and
  // runs right here, on the caller's thread.
  if (id == 0) {
    fn();
    return {};
  }
  return CancelRegistration(node_, id);
}

// The nearest node wins, so a child's value hides its parent's. The pointer leads into a node and
// is valid only while a context keeps that node alive.
const std::any* Context::value(const std::string& key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->hasValue && n->key == key) return &n->value;
  }
  return nullptr;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// On return the callback is not running and will not start. The caller must not hold a lock the
// callback needs, or both wait forever. On the thread running the callbacks the wait is skipped,
// because a callback that resets its own registration would wait for itself.
void CancelRegistration::reset() {
  if (!node_) return;
  std::unique_lock lk(node_->mu);
  node_->callbacks.erase(id_);
  if (node_->runningThread != std::this_thread::get_id()) {
    node_->cv.wait(lk, [&] { return node_->runningId != id_; });
  }
  lk.unlock();
  node_.reset();
  id_ = 0;
}

void Canceler::cancel() const {
  if (node_) node_->cancel(Error(ErrCanceled));
}

static std::shared_ptr<ContextNode> childOf(const Context& parent,
                                            const std::shared_ptr<ContextNode>& pnode) {
  (void)parent;
  auto node = std::make_shared<ContextNode>();
  node->parent = pnode;
  node->deadline = pnode->deadline;
  return node;
}

std::pair<Context, Canceler> withCancel(const Context& parent) {
  auto node = childOf(parent, parent.node_);
  parent.node_->adopt(node);
  return {Context(node), Canceler(node)};
}

std::pair<Context, Canceler> withDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto node = childOf(parent, parent.node_);
  // A parent ending in 5 seconds keeps that deadline for a child that asks for 10. No timer entry
  // is needed then, as the parent's end reaches the child.
  bool earlier = !node->deadline || deadline < *node->deadline;
  if (earlier) node->deadline = deadline;
  // Comes before the deadline check so that a parent that has already ended passes on its own
  // reason; the cancel below then has no effect.
  parent.node_->adopt(node);
  if (earlier) {
    if (Context::Clock::now() >= deadline) {
      node->cancel(Error(ErrDeadlineExceeded));
    } else {
      detail::DeadlineTimer::instance().add(deadline, node);
    }
  }
  return {Context(node), Canceler(node)};
}

std::pair<Context, Canceler> withTimeout(const Context& parent, Context::Clock::duration timeout) {
  const auto start = Context::Clock::now();
  // A time-out beyond the clock's range never runs out; computing its deadline would wrap into the past.
  if (timeout > Context::Clock::duration::zero() &&
      start.time_since_epoch() > Context::Clock::duration::max() - timeout)
    return withCancel(parent);
  return withDeadline(parent, start + timeout);
}

Context withValue(const Context& parent, std::string key, std::any value) {
  auto node = childOf(parent, parent.node_);
  node->key = std::move(key);
  node->value = std::move(value);
  node->hasValue = true;
  // Adopted so that it ends with its parent; there is no Canceler to end it separately.
  parent.node_->adopt(node);
  return Context(node);
}

bool isContextEnd(const Error& err) {
  return is(err, ErrCanceled) || is(err, ErrDeadlineExceeded);
}

// Needs both: a cancellation error from some other context does not count while ctx is still
// running, nor does an unrelated error after it ended.
bool stoppedBy(const Context& ctx, const Error& err) {
  return ctx.canceled() && isContextEnd(err);
}

}  // namespace qm
