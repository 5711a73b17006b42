// Cancellation contexts: a parent/child tree with optional deadlines and typed values.
// A context ends when it is canceled, when its deadline passes, or when its parent ends; the reason is
// ErrCanceled or ErrDeadlineExceeded. Handles are cheap to copy and safe to use from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace qm {

namespace detail {
struct ContextNode;
}

class CancelRegistration;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no values.
  Context();
  static Context background() { return Context(); }

  bool canceled() const;
  // ErrCanceled or ErrDeadlineExceeded once the context has ended; nothing before.
  std::optional<Error> err() const;
  // The error to return from an operation that stopped because the context ended (ErrCanceled when not
  // ended).
  Error errOrCanceled() const;
  std::optional<Clock::time_point> deadline() const;

  // A cancellable sleep: true after the full duration, false as soon as the context ends.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs fn once when the context ends, on the thread that ends it (at once when it already has).
  // Destroying the registration removes fn; when fn is running on another thread, the destructor waits for
  // it, so fn may safely use what the registration's owner owns.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // The value stored under key by withValue in this context or an ancestor; nullptr when none.
  const std::any* value(const std::string& key) const;
  template <typename T>
  const T* valueAs(const std::string& key) const {
    const std::any* v = value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  explicit Context(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
  friend class Canceler;
  friend std::pair<Context, class Canceler> withDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, class Canceler> withCancel(const Context&);
  friend Context withValue(const Context&, std::string, std::any);
};

// Ends the context it was made with (ErrCanceled). Copyable; calling it more than once is harmless.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const { cancel(); }
  void cancel() const;

 private:
  explicit Canceler(std::shared_ptr<detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::ContextNode> node_;
  friend std::pair<Context, Canceler> withCancel(const Context&);
  friend std::pair<Context, Canceler> withDeadline(const Context&, Context::Clock::time_point);
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  // Removes the callback now (waiting for it when it runs on another thread).
  void reset();

 private:
  CancelRegistration(std::shared_ptr<detail::ContextNode> node, std::uint64_t id)
      : node_(std::move(node)), id_(id) {}
  std::shared_ptr<detail::ContextNode> node_;
  std::uint64_t id_ = 0;
  friend class Context;
};

std::pair<Context, Canceler> withCancel(const Context& parent);
std::pair<Context, Canceler> withDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, Canceler> withTimeout(const Context& parent, Context::Clock::duration timeout);
Context withValue(const Context& parent, std::string key, std::any value);

// True when err is a context's end (ErrCanceled or ErrDeadlineExceeded, wrapped or not).
bool isContextEnd(const Error& err);
// True when ctx has ended and err is that end: the work stopped because its caller stopped it, which is no
// failure of the work. A failure the work met on its own stays one, even when its caller stops meanwhile.
bool stoppedBy(const Context& ctx, const Error& err);

}  // namespace qm
