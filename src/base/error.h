// Error values: failures travel as values, never as exceptions across component boundaries.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace qm {

// A fixed error identity. Callers compare by address (qm::is), never by text.
struct Sentinel {
  const char* text;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // The error of a sentinel; its text is the sentinel's text.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): sentinels read like errors

  // An error with a typed payload that qm::as<T> finds again; with an identity, qm::is finds that sentinel
  // too (an error type that unwraps to its sentinel).
  template <typename T>
  static Error typed(T payload, std::string text, const Sentinel* identity = nullptr) {
    Error e(std::move(text));
    e.impl_->payload = std::make_shared<std::any>(std::move(payload));
    e.impl_->sentinel = identity;
    return e;
  }

  // Wraps cause under a message whose "%w" stands for the cause's text ("open lock file: %w").
  // Without "%w" the message is followed by ": " and the cause's text.
  static Error wrap(const Error& cause, std::string_view message);
  // Wraps cause under a text given whole (the caller has put the cause's text in it). For messages that
  // quote outside text, which may itself contain "%w".
  static Error wrapText(const Error& cause, std::string text);
  // A sentinel identity carried by an error whose text is free ("irc_gline: banned" with identity ErrGLine).
  static Error withIdentity(const Sentinel& sentinel, std::string text);

  const std::string& text() const { return impl_->text; }
  const char* what() const { return impl_->text.c_str(); }
  const Sentinel* sentinel() const { return impl_->sentinel; }
  const Error* cause() const { return impl_->cause.get(); }
  const std::any* payload() const { return impl_->payload.get(); }

 private:
  struct Impl {
    std::string text;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<std::any> payload;
  };
  std::shared_ptr<Impl> impl_;
};

// True when err or any error it wraps carries the sentinel.
bool is(const Error& err, const Sentinel& sentinel);

// The first payload of type T in the chain, or nullptr.
template <typename T>
const T* as(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const std::any* p = e->payload()) {
      if (const T* v = std::any_cast<T>(p)) return v;
    }
  }
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status ok() {
  return {};
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Sentinel& s) {
  return std::unexpected<Error>(Error(s));
}

// An error from a {fmt} format string.
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Cancellation and deadlines.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace qm

template <>
struct fmt::formatter<qm::Error> : fmt::formatter<std::string_view> {
  auto format(const qm::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
