#include "localization/localizer.h"

namespace qm::localization {

std::string NormalizeLanguage(std::string_view language) {
  return language == "de" ? "de" : "en";
}

Localizer New(std::string_view language) {
  return Localizer(NormalizeLanguage(language));
}

std::string Localizer::T(std::string_view key) const {
  return std::string(key);
}
std::string Localizer::T(std::string_view key, const Data&) const {
  return std::string(key);
}
std::string Localizer::Status(std::string_view code) const {
  return std::string(code);
}
std::string Localizer::UserError(std::string_view errorText) const {
  return std::string(errorText);
}
std::string Localizer::FormatTimestamp(std::string_view rfc3339) const {
  return std::string(rfc3339);
}
std::string Localizer::FormatRemaining(std::string_view rfc3339) const {
  return FormatRemainingAt(rfc3339, now());
}
std::string Localizer::FormatRemainingAt(std::string_view, Time) const {
  return {};
}
std::string Localizer::FormatDurationSeconds(std::int64_t) const {
  return {};
}

}  // namespace qm::localization
