/*
 * Builds errors as a chain: wrapping makes a new Error holding a shared copy of its cause, and
 * is() walks from the outermost error inwards. Sentinels are kept by address, so a sentinel must
 * outlive every error that carries it.
 */
#include "base/error.h"

namespace qm {

Error::Error(std::string text) : impl_(std::make_shared<Impl>()) {
  impl_->text = std::move(text);
}

Error::Error(const Sentinel& sentinel) : Error(std::string(sentinel.text)) {
  impl_->sentinel = &sentinel;
}

Error Error::wrap(const Error& cause, std::string_view message) {
  std::string text;
  if (auto pos = message.find("%w"); pos != std::string_view::npos) {
    // Only the first "%w" is replaced: "open: %w" around "denied" gives "open: denied".
    text.append(message.substr(0, pos)).append(cause.text()).append(message.substr(pos + 2));
  } else {
    text.append(message).append(": ").append(cause.text());
  }
  Error e(std::move(text));
  e.impl_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::wrapText(const Error& cause, std::string text) {
  Error e(std::move(text));
  e.impl_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withIdentity(const Sentinel& sentinel, std::string text) {
  Error e(std::move(text));
  e.impl_->sentinel = &sentinel;
  return e;
}

bool is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
  }
  return false;
}

}  // namespace qm
