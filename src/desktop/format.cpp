/*
 * Pure helpers that turn a byte count, an optional text or an error code into display text.
 */
#include "desktop/format.h"

#include <fmt/format.h>

#include "base/text.h"

namespace qm::desktop {

std::string formatBytes(std::int64_t n) {
  if (n <= 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(n);
  int unit = 0;
  // Stopping at 4 keeps unit inside kUnits; 1536 is divided once and gives 1.5 KB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", n);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string orDash(std::string_view text) {
  std::string t = trim(text);
  return t.empty() ? "—" : t;
}

std::string activityErrorSuffix(std::string_view code) {
  return code.empty() ? std::string() : " · " + std::string(code);
}

}  // namespace qm::desktop
