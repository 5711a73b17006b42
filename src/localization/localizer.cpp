/*
 * Turns keys, status codes, raw error texts and times into text for the user. Apart from
 * FormatTimestamp, which prints digits directly, the methods get their wording through T: it looks
 * in the localizer's own language, then in English, and fills placeholders through Template. A bad
 * key, template or time does not come back as an error; the caller gets a raw, fixed or empty text
 * instead, and T logs its reason.
 */
#include "localization/localizer.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "localization/catalog.h"
#include "localization/template.h"
#include "localization/user_error.h"

namespace qm::localization {
namespace {

const std::string* lookup(std::string_view language, std::string_view key) {
  return CatalogFor(language).find(key);
}

}  // namespace

std::string NormalizeLanguage(std::string_view language) {
  const std::string v = toLower(trimSpace(language));
  if (v == "de" || v == "de-de" || v == "de_de" || v == "german" || v == "deutsch") return "de";
  return "en";
}

Localizer New(std::string_view language) {
  CatalogFor("en");  // loads both catalogs now rather than inside the first lookup
  return Localizer(NormalizeLanguage(language));
}

std::string Localizer::T(std::string_view key) const {
  return T(key, Data{});
}

std::string Localizer::T(std::string_view key, const Data& data) const {
  const std::string* text = lookup(language_, key);
  if (text == nullptr) text = lookup("en", key);
  if (text == nullptr) {
    log::printf("missing translation key={} language={}", quote(key), language_);
    return language_ == "de" ? "Übersetzung nicht verfügbar" : "Translation unavailable";
  }
  // Plain texts skip the parser, which would hand them back unchanged anyway.
  if (data.empty() || text->find("{{") == std::string::npos) return *text;

  auto tmpl = Template::Parse(key, *text);
  if (!tmpl) {
    log::printf("invalid translation template key={}: {}", quote(key), tmpl.error().text());
    return *text;
  }
  auto filled = tmpl->Execute(data);
  if (!filled) {
    log::printf("translation render failed key={}: {}", quote(key), filled.error().text());
    // The whole raw text goes out, since Execute gives no partly filled result.
    return *text;
  }
  return std::move(*filled);
}

std::string Localizer::Status(std::string_view code) const {
  const std::string_view trimmed = trimSpace(code);
  if (trimmed.empty()) return {};
  const std::string key = fmt::format("status_code.{}", trimmed);
  // Both catalogs are asked first because T would answer an unknown code with its fixed
  // "unavailable" text and a log line; here the code itself tells the user more.
  if (lookup(language_, key) == nullptr && lookup("en", key) == nullptr) return std::string(trimmed);
  return T(key);
}

std::string Localizer::UserError(std::string_view errorText) const {
  const std::string_view trimmed = trimSpace(errorText);
  if (trimmed.empty()) return {};
  ErrorMessage m = MatchErrorRule(trimmed);
  if (m.fieldName.empty()) return T(m.key);
  return T(m.key, Data{{std::string(m.fieldName), std::move(m.fieldValue)}});
}

std::string Localizer::FormatTimestamp(std::string_view rfc3339) const {
  const std::string_view trimmed = trimSpace(rfc3339);
  if (trimmed.empty()) return {};
  auto t = parseRFC3339(trimmed);
  if (!t) return std::string(trimmed);
  const std::time_t secs = static_cast<std::time_t>(unixSeconds(*t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (language_ == "de") {
    // tm_mon counts from 0 and tm_year from 1900: 11 and 126 print as 12 and 2026.
    return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Localizer::FormatRemaining(std::string_view rfc3339) const {
  return FormatRemainingAt(rfc3339, now());
}

std::string Localizer::FormatRemainingAt(std::string_view rfc3339, Time at) const {
  const std::string_view trimmed = trimSpace(rfc3339);
  if (trimmed.empty()) return {};
  auto t = parseRFC3339(trimmed);
  if (!t) return {};
  const auto d = *t - at;
  // Exactly zero counts as expired, while half a second left passes this test and shows a count of
  // 0.
  if (d <= decltype(d)::zero()) return T("time.expired");
  // Whole units, truncated: 59.9 s is 59 s, 1 h 0 min 59 s is 1 h.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return T("time.remaining_seconds", {{"Count", secs}});
  if (secs < 3600) return T("time.remaining_minutes", {{"Count", secs / 60}});
  const auto hours = secs / 3600;
  // 7500 s is 125 minutes in all, so 2 hours and 125 % 60 = 5 minutes. Without the remainder the
  // full 125 would stand beside the hours.
  const auto minutes = (secs / 60) % 60;
  if (minutes != 0) return T("time.remaining_hours_minutes", {{"Hours", hours}, {"Minutes", minutes}});
  return T("time.remaining_hours", {{"Hours", hours}});
}

std::string Localizer::FormatDurationSeconds(std::int64_t seconds) const {
  if (seconds <= 0) return {};
  if (seconds < 60) return T("time.seconds_short", {{"Count", seconds}});
  if (seconds < 3600) {
    const auto minutes = seconds / 60;
    const auto rest = seconds % 60;
    // 65 s gives 1 and 5; 120 s gives 2 with no rest and takes the shorter text.
    if (rest != 0) return T("time.minutes_seconds_short", {{"Minutes", minutes}, {"Seconds", rest}});
    return T("time.minutes_short", {{"Count", minutes}});
  }
  const auto hours = seconds / 3600;
  // Seconds are dropped from one hour on: 3725 s is 1 hour and 62 % 60 = 2 minutes, and the last 5
  // s do not show.
  const auto minutes = (seconds / 60) % 60;
  if (minutes != 0) return T("time.hours_minutes_short", {{"Hours", hours}, {"Minutes", minutes}});
  return T("time.hours_short", {{"Count", hours}});
}

}  // namespace qm::localization
