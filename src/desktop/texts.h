// The texts the shell shows, behind a small interface so that its rules can be tested without the catalogs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "localization/localizer.h"

namespace qm::desktop {

// Each call returns its own std::string, so a result does not depend on the string_view it was
// made from.
class Texts {
 public:
  virtual ~Texts() = default;
  virtual std::string T(std::string_view key) const = 0;
  virtual std::string T(std::string_view key, const localization::Data& data) const = 0;
  // Takes a status code such as pairing_failed rather than a catalog key.
  virtual std::string Status(std::string_view code) const = 0;
  // The result is shown by itself as a pairing failure, or set into the Message placeholder of
  // status.error.
  virtual std::string UserError(std::string_view errorText) const = 0;
  // pairingView reads an empty result as no known expiry and shows the checking text instead.
  virtual std::string FormatTimestamp(std::string_view rfc3339) const = 0;
  virtual std::string FormatRemaining(std::string_view rfc3339) const = 0;
  // An empty result makes the status line leave out the whole ETA part, prefix included.
  virtual std::string FormatDurationSeconds(std::int64_t seconds) const = 0;
  virtual std::string Language() const = 0;
};

// The catalog texts of a localizer.
class LocalizerTexts final : public Texts {
 public:
  // The localizer is taken by value and moved in, so the adapter holds its own Localizer object.
  explicit LocalizerTexts(localization::Localizer l) : l_(std::move(l)) {}
  std::string T(std::string_view key) const override { return l_.T(key); }
  std::string T(std::string_view key, const localization::Data& data) const override {
    return l_.T(key, data);
  }
  std::string Status(std::string_view code) const override { return l_.Status(code); }
  std::string UserError(std::string_view text) const override { return l_.UserError(text); }
  std::string FormatTimestamp(std::string_view t) const override { return l_.FormatTimestamp(t); }
  std::string FormatRemaining(std::string_view t) const override { return l_.FormatRemaining(t); }
  std::string FormatDurationSeconds(std::int64_t s) const override { return l_.FormatDurationSeconds(s); }
  std::string Language() const override { return l_.Language(); }

 private:
  localization::Localizer l_;
};

}  // namespace qm::desktop
