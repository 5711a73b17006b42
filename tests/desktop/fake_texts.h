// Texts that show which catalog entry was asked for: "[key]" or "[key Name=value ...]".
#pragma once

#include <fmt/format.h>

#include "desktop/texts.h"

namespace qm::desktop::testing {

class FakeTexts final : public Texts {
 public:
  std::string T(std::string_view key) const override { return fmt::format("[{}]", key); }
  // Appends each entry in the order data yields it: key k with n=2 gives "[k n=2]", and empty data
  // gives the same text as the plain overload.
  std::string T(std::string_view key, const localization::Data& data) const override {
    std::string out = fmt::format("[{}", key);
    for (const auto& [k, v] : data) out += fmt::format(" {}={}", k, v.text());
    return out + "]";
  }
  std::string Status(std::string_view code) const override { return fmt::format("<status {}>", code); }
  std::string UserError(std::string_view text) const override { return fmt::format("<user {}>", text); }
  std::string FormatTimestamp(std::string_view t) const override {
    return t.empty() || t == "bad" ? "" : fmt::format("at({})", t);
  }
  // The text "no-remaining" comes out empty here but not from FormatTimestamp, so a test can have
  // a time shown with no time left beside it.
  std::string FormatRemaining(std::string_view t) const override {
    return t.empty() || t == "bad" || t == "no-remaining" ? "" : "5 min";
  }
  // Zero and below give an empty text; 90 gives "90s".
  std::string FormatDurationSeconds(std::int64_t s) const override {
    return s <= 0 ? "" : fmt::format("{}s", s);
  }
  std::string Language() const override { return "en"; }
};

}  // namespace qm::desktop::testing
