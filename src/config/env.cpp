/*
 * Reads environment variables as text, whole numbers or switches, with the caller's default
 * standing in for values that cannot be used. An unset variable and an empty one look the same to
 * callers.
 */
#include "config/env.h"

#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace qm::config {

// std::from_chars takes no plus sign, so the sign is cut off first and a minus put back. A leading
// zero does not mean octal: "010" gives 10.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value is in range.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), v);
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return v;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The text is not trimmed, so " 20" gives def, whereas boolEnv trims before it compares.
std::int64_t atoiEnv(const char* name, std::int64_t def) {
  std::string v = getEnv(name);
  if (v.empty()) return def;
  return parseDecimal(v).value_or(def);
}

bool boolEnv(const char* name, bool def) {
  std::string v = toLower(trim(getEnv(name)));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return def;
}

}  // namespace qm::config
