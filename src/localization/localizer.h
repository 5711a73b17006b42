// User-visible texts in English or German: catalog lookups, status texts, user messages for raw error texts,
// and local dates, remaining times and durations.
//
// The catalogs are compiled into the program and loaded once; a Localizer is a small value that never changes
// after New, so it may be copied freely and used from any thread without a lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"

namespace qm::localization {

// One value for a template field. Numbers print in decimal, booleans as true or false.
class Value {
 public:
  Value(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view text) : text_(text) {}        // NOLINT(google-explicit-constructor)
  Value(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  Value(bool b) : text_(b ? "true" : "false") {}       // NOLINT(google-explicit-constructor)
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I n)
      : text_(std::to_string(n)) {}  // NOLINT(google-explicit-constructor)

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The fields of a template text ({{.Name}} is filled from the entry "Name").
using Data = std::map<std::string, Value, std::less<>>;

// "de" for de, de-de, de_de, german and deutsch (trimmed, any case); "en" for everything else.
std::string NormalizeLanguage(std::string_view language);

class Localizer {
 public:
  // An English localizer; it stands for "no localizer given".
  Localizer() = default;

  // "de" or "en".
  const std::string& Language() const { return language_; }

  // The text of key in this language, else in English, else a fixed "unavailable" text (logged).
  // With non-empty data, {{.Name}} placeholders are filled; a placeholder that data lacks leaves the text
  // unfilled (logged). Without data the text comes back as it stands.
  std::string T(std::string_view key) const;
  std::string T(std::string_view key, const Data& data) const;

  // The text of the observed state's status code ("download_running" -> "in progress"); the trimmed code
  // itself when no catalog knows it; empty for a blank code.
  std::string Status(std::string_view code) const;

  // The message to show the user for a raw error text of any component; "Technical error: ..." with the text
  // when no known phrase matches; empty for a blank text.
  std::string UserError(std::string_view errorText) const;
  std::string UserError(const Error& err) const { return UserError(err.text()); }

  // An RFC 3339 time as a local date and time ("31.12.2026 23:59:00" / "2026-12-31 23:59:00"); text that is
  // no time comes back trimmed.
  std::string FormatTimestamp(std::string_view rfc3339) const;
  // The time left until an RFC 3339 time ("5 min remaining", "expired"); empty for text that is no time.
  std::string FormatRemaining(std::string_view rfc3339) const;
  std::string FormatRemainingAt(std::string_view rfc3339, Time now) const;
  // A short duration ("1 min 5 s", "2 h 3 min"); empty for zero or less.
  std::string FormatDurationSeconds(std::int64_t seconds) const;

 private:
  friend Localizer New(std::string_view language);
  explicit Localizer(std::string language) : language_(std::move(language)) {}

  std::string language_ = "en";
};

// A localizer for the language (normalised); loads the compiled-in catalogs on first use.
Localizer New(std::string_view language);

}  // namespace qm::localization
