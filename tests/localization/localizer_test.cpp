/*
 * Pins down what a Localizer returns for languages, keys, templates, status codes, durations and
 * timestamps, in English and German. New normalises the language name and yields the localizer
 * that the other calls go through, while a default-constructed one acts as English. Lookups and
 * formatting do not fail towards the caller: they return a substitute text, the raw input or an
 * empty string, and some cases also leave a log line that LogCapture lets the tests read. The last
 * test runs the calls from several threads at once.
 */
#include "localization/localizer.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "localization/template.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qm::localization {
namespace {

using namespace std::chrono_literals;

using qm::testing::LogCapture;

// The local time zone for one test; localtime_r only reads TZ again after tzset.
class ScopedZone {
 public:
  // The member env_ is set up before the constructor body runs, so tzset already sees the new TZ.
  explicit ScopedZone(const char* tz) : env_("TZ", tz) { tzset(); }

 private:
  // The second tzset cannot stand in a destructor of ScopedZone itself, because a destructor body
  // runs before the members are destroyed and TZ would still hold the test's value.
  struct Reread {
    ~Reread() { tzset(); }
  } reread_;  // declared first, so destroyed last: after env_ has put TZ back
  qm::testing::ScopedEnv env_;
};

// Surrounding white space, letter case and the choice of "-" or "_" do not matter, but the name
// must then match as a whole: "deu" and "de-at" give English.
TEST(NormalizeLanguage, GermanSpellingsAndEverythingElse) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"de", "de"},          {" DE-de ", "de"}, {"de_DE", "de"}, {"German", "de"},
      {"\tdeutsch\n", "de"}, {"deu", "en"},     {"fr", "en"},    {"", "en"},
      {"en", "en"},          {"english", "en"}, {"de-at", "en"}, {"d e", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeLanguage(c.in), c.want) << '"' << c.in << '"';
  EXPECT_EQ(New(" Deutsch ").Language(), "de");
  EXPECT_EQ(New("english").Language(), "en");
  EXPECT_EQ(Localizer().Language(), "en");  // no localizer given behaves as English
}

TEST(Translate, LooksUpInTheLanguageAndFallsBackForUnknownKeys) {
  LogCapture logs;
  EXPECT_EQ(New("en").T("cli.gui_already_running"), "quillmoss-gui is already running");
  EXPECT_EQ(New("de").T("cli.gui_already_running"), "quillmoss-gui läuft bereits");
  EXPECT_EQ(Localizer().T("notice.client_started"), "Client started.");

  EXPECT_EQ(New("en").T("no.such_key"), "Translation unavailable");
  EXPECT_EQ(New("de").T("no.such_key"), "Übersetzung nicht verfügbar");
  EXPECT_NE(logs.text().find("missing translation key=\"no.such_key\" language=de"), std::string::npos)
      << logs.text();
}

TEST(Translate, FillsTemplatesOnlyWithDataAndKeepsTheTextWhenAFieldIsMissing) {
  LogCapture logs;
  const Localizer en = New("en");
  EXPECT_EQ(en.T("cli.open", {{"URL", "https://example.test/pair"}}), "Open: https://example.test/pair");
  EXPECT_EQ(en.T("time.hours_minutes_short", {{"Hours", 2}, {"Minutes", std::int64_t{5}}}), "2 h 5 min");
  // No data, or an empty map: the text with its placeholder.
  EXPECT_EQ(en.T("cli.open"), "Open: {{.URL}}");
  EXPECT_EQ(en.T("cli.open", Data{}), "Open: {{.URL}}");
  // A text without placeholders ignores data.
  EXPECT_EQ(en.T("notice.log_copied", {{"URL", "x"}}), "Log copied");
  // Extra fields are fine.
  EXPECT_EQ(en.T("cli.open", {{"URL", "u"}, {"Other", 1}}), "Open: u");
  // This must come before the next call, which does log. Up to here it shows that leaving out the
  // data altogether is not reported as a failure.
  EXPECT_TRUE(logs.text().empty()) << logs.text();

  // Nothing is filled in by halves: Hours is given, yet with Minutes missing the whole text comes
  // back unrendered.
  EXPECT_EQ(en.T("time.remaining_hours_minutes", {{"Hours", 1}}), "{{.Hours}} h {{.Minutes}} min remaining");
  EXPECT_NE(logs.text().find("translation render failed key=\"time.remaining_hours_minutes\": "),
            std::string::npos)
      << logs.text();
}

TEST(Template, ParsesFieldsAndRejectsWhatItCannotFill) {
  // Folds parse and execution failures into marked strings, so one comparison shows both the
  // outcome and the stage at which it arose.
  auto filled = [](std::string_view text, const Data& data) -> std::string {
    auto t = Template::Parse("k", text);
    if (!t) return "parse error: " + t.error().text();
    auto out = t->Execute(data);
    return out ? *out : "exec error: " + out.error().text();
  };
  EXPECT_EQ(filled("{{ .A }}+{{.B}}", {{"A", 1}, {"B", "two"}}), "1+two");
  EXPECT_EQ(filled("a  {{- .A -}}  b", {{"A", "x"}}), "axb");
  EXPECT_EQ(filled("{{.A}}{{.A}}", {{"A", true}}), "truetrue");
  EXPECT_EQ(filled("100 %, }} and {", {}), "100 %, }} and {");
  // The field stands after the line break, hence the 2 in "k:2".
  EXPECT_EQ(filled("line\n{{.Missing}}", {}),
            "exec error: template: k:2: executing \"k\" at <.Missing>: map has no entry for key \"Missing\"");
  for (const char* bad : {"{{.A", "{{}}", "{{ A }}", "{{.A.B}}", "{{if .A}}x{{end}}", "{{.}}"}) {
    EXPECT_TRUE(hasPrefix(filled(bad, {{"A", 1}}), "parse error: template: k:1: ")) << bad;
  }
}

// A known code is looked up after trimming. An unknown one is returned trimmed, so a new code
// still shows something, and a blank one gives an empty string.
TEST(Status, CatalogTextOrTheCodeItself) {
  const Localizer en = New("en");
  const Localizer de = New("de");
  EXPECT_EQ(en.Status("download_running"), "in progress");
  EXPECT_EQ(en.Status("  pairing_waiting \n"), "Waiting for approval");
  EXPECT_EQ(de.Status("download_running"), "läuft");
  EXPECT_EQ(en.Status(" custom_code "), "custom_code");
  EXPECT_EQ(en.Status("   "), "");
  EXPECT_EQ(en.Status(""), "");
}

TEST(FormatRemaining, TruncatesToWholeUnits) {
  const Time base = *parseRFC3339("2026-03-01T10:00:00Z");
  const std::string target = "2026-03-01T10:00:00Z";
  // Builds the "now" that lies the given span before the target, since base and target are the
  // same instant. A negative span puts now after the target, which is the expired case.
  auto at = [&](std::chrono::nanoseconds before) { return base - before; };
  struct Case {
    std::chrono::nanoseconds left;
    const char* en;
    const char* de;
  } cases[] = {
      {0s, "expired", "abgelaufen"},
      {-5s, "expired", "abgelaufen"},
      {400ms, "0 s remaining", "noch 0 s"},
      {59900ms, "59 s remaining", "noch 59 s"},
      {60s, "1 min remaining", "noch 1 Min."},
      {3599s, "59 min remaining", "noch 59 Min."},
      {3600s, "1 h remaining", "noch 1 Std."},
      {3659s, "1 h remaining", "noch 1 Std."},
      {3660s, "1 h 1 min remaining", "noch 1 Std. 1 Min."},
      {26h + 30min, "26 h 30 min remaining", "noch 26 Std. 30 Min."},
  };
  // Units are cut, not rounded, and a zero minute part is left out: 3659 s is 1 h with 59 s
  // dropped, while 3660 s gives 1 h 1 min.
  for (const auto& c : cases) {
    EXPECT_EQ(New("en").FormatRemainingAt(target, at(c.left)), c.en) << c.left.count();
    EXPECT_EQ(New("de").FormatRemainingAt(target, at(c.left)), c.de) << c.left.count();
  }
  EXPECT_EQ(New("en").FormatRemainingAt("soon", base), "");
  EXPECT_EQ(New("en").FormatRemainingAt("  ", base), "");
  // The real clock: an hour ahead shows minutes only once the seconds have passed.
  const std::string inAnHour = formatRFC3339Nano(now() + 3600s + 500ms);
  // The extra 500 ms covers the time that passes between the two clock readings. Without it the
  // remainder would already be below 3600 s and read as 59 min.
  EXPECT_EQ(New("en").FormatRemaining(inAnHour), "1 h remaining");
}

// Hours are not split into days: 90061 s is 25 h, 1 min and 1 s, and the last second is dropped.
// Zero and negative values give an empty string.
TEST(FormatDurationSeconds, DropsSecondsOnceHoursShow) {
  struct Case {
    std::int64_t secs;
    const char* en;
    const char* de;
  } cases[] = {
      {0, "", ""},
      {-3, "", ""},
      {1, "1 s", "1 s"},
      {59, "59 s", "59 s"},
      {60, "1 min", "1 Min."},
      {61, "1 min 1 s", "1 Min. 1 s"},
      {3599, "59 min 59 s", "59 Min. 59 s"},
      {3600, "1 h", "1 Std."},
      {3661, "1 h 1 min", "1 Std. 1 Min."},
      {90061, "25 h 1 min", "25 Std. 1 Min."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(New("en").FormatDurationSeconds(c.secs), c.en) << c.secs;
    EXPECT_EQ(New("de").FormatDurationSeconds(c.secs), c.de) << c.secs;
  }
}

TEST(FormatTimestamp, LocalDateAndTimeInTheLanguagesOrder) {
  // The rule is spelled out in POSIX form, one hour ahead of UTC and two in summer, so the test
  // needs no time zone database and ignores the machine's own zone.
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(New("de").FormatTimestamp("2026-01-02T03:04:05Z"), "02.01.2026 04:04:05");
  EXPECT_EQ(New("en").FormatTimestamp(" 2026-01-02T03:04:05Z "), "2026-01-02 04:04:05");
  // 12:00 at +02:00 is 10:00 UTC, which is 12:00 again in local summer time; the fraction .999 is
  // cut off and does not round up to the next second.
  EXPECT_EQ(New("en").FormatTimestamp("2026-07-01T12:00:00.999+02:00"), "2026-07-01 12:00:00");
  EXPECT_EQ(New("de").FormatTimestamp("2026-12-31T23:30:00Z"), "01.01.2027 00:30:00");
  EXPECT_EQ(New("de").FormatTimestamp("  not a time "), "not a time");
  EXPECT_EQ(New("de").FormatTimestamp(" "), "");
}

TEST(Localizer, SafeToUseFromManyThreadsAtOnce) {
  std::vector<std::jthread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &bad] {
      for (int n = 0; n < 200; ++n) {
        const Localizer l = New(i % 2 ? "de" : "en");
        const std::string s = l.UserError("http_503 from mirror");
        if (s.find("503") == std::string::npos) ++bad;
        if (l.T("action.quit").empty()) ++bad;
      }
    });
  }
  // Destroying a jthread joins it, so the count is final when it is read below. It also ends the
  // threads before bad, which they hold by reference and which is destroyed ahead of the vector.
  threads.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qm::localization
