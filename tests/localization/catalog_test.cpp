/*
 * Guards the English and German text catalogs against drifting apart from each other and from the
 * code that uses them. The built-in catalogs are compared with a generated-style key list, with a
 * table of the fields each text may use, and with the keys found by scanning the program's own
 * sources. Further checks cover template syntax, UTF-8, German quotation marks and untranslated
 * sentences. The last test feeds small JSON texts to ParseCatalog to pin down what it accepts and
 * how it reports failure.
 */
#include "localization/catalog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "expected_keys.h"
#include "localization/template.h"
#include "localization/user_error.h"

namespace qm::localization {
namespace {

// Collects the field names of a text by regular expression, independently of the Template parser.
// Trim markers and inner spaces are allowed for, so "{{- .Hours -}}" yields "Hours". A field used
// twice is listed twice, which makes a repeated placeholder count as a difference.
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(\{\{-?\s*\.(\w+)\s*-?\}\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str());
  }
  // Sorting lets a translation put its placeholders in another order; the expected lists in the
  // test below must therefore be in alphabetical order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Catalogs, HoldExactlyTheListedKeysInOrder) {
  for (const char* lang : {"en", "de"}) {
    SCOPED_TRACE(lang);
    const Catalog& c = CatalogFor(lang);
    // This has to be an ASSERT: the loop indexes both lists by the same position and would run
    // past the shorter one.
    ASSERT_EQ(c.entries.size(), expected::kExpectedKeys.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      ASSERT_EQ(c.entries[i].first, expected::kExpectedKeys[i]) << "at position " << i;
    }
  }
}

TEST(Catalogs, PlaceholdersMatchAcrossLanguagesAndTheFieldsTheCodeFills) {
  // The fields that T is given for these keys; every other text must stand without placeholders.
  const std::map<std::string, std::vector<std::string>> fields = {
      {"pairing.valid_until", {"Expires", "Remaining"}},
      {"pairing.valid_until_no_remaining", {"Expires"}},
      {"status.error", {"Message"}},
      {"irc.selected_network", {"Channels", "Network"}},
      {"irc.saved_credentials", {"Lines"}},
      {"notice.settings_not_saved", {"Reason"}},
      {"time.remaining_seconds", {"Count"}},
      {"time.remaining_minutes", {"Count"}},
      {"time.remaining_hours", {"Hours"}},
      {"time.remaining_hours_minutes", {"Hours", "Minutes"}},
      {"time.seconds_short", {"Count"}},
      {"time.minutes_short", {"Count"}},
      {"time.minutes_seconds_short", {"Minutes", "Seconds"}},
      {"time.hours_short", {"Count"}},
      {"time.hours_minutes_short", {"Hours", "Minutes"}},
      {"cli.open", {"URL"}},
      {"error.reverse_dcc_port_forward_required_port", {"Port"}},
      {"error.technical", {"Detail"}},
      {"error.http_download_failed_status", {"Status"}},
  };
  const Catalog& en = CatalogFor("en");
  const Catalog& de = CatalogFor("de");
  for (const auto& [key, enText] : en.entries) {
    SCOPED_TRACE(key);
    const std::string* deText = de.find(key);
    ASSERT_NE(deText, nullptr);
    auto it = fields.find(key);
    // A key without a row in the table wants an empty list, so a new text with a placeholder fails
    // until its fields are entered there.
    const std::vector<std::string> want = it == fields.end() ? std::vector<std::string>{} : it->second;
    EXPECT_EQ(placeholders(enText), want);
    EXPECT_EQ(placeholders(*deText), want);
  }
}

TEST(Catalogs, EveryTextIsAWellFormedTemplateInCleanUtf8) {
  for (const char* lang : {"en", "de"}) {
    for (const auto& [key, text] : CatalogFor(lang).entries) {
      SCOPED_TRACE(std::string(lang) + " " + key);
      EXPECT_TRUE(Template::Parse(key, text).has_value());
      EXPECT_TRUE(validUtf8(text));
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(trim(text), text) << "surrounding white space";
    }
  }
  // German texts quote with „…“ and never with straight or English quotes.
  for (const auto& [key, text] : CatalogFor("de").entries) {
    SCOPED_TRACE(key);
    EXPECT_EQ(text.find('"'), std::string::npos);
    std::size_t opens = 0, closes = 0;
    // The mark “ closes a German quotation but opens an English one, so it cannot simply be
    // banned. Comparing the two counts catches an English opening mark that has no „ before it.
    for (std::size_t p = text.find("„"); p != std::string::npos; p = text.find("„", p + 1)) ++opens;
    for (std::size_t p = text.find("“"); p != std::string::npos; p = text.find("“", p + 1)) ++closes;
    EXPECT_EQ(opens, closes);
    EXPECT_EQ(text.find("”"), std::string::npos);
  }
}

TEST(Catalogs, GermanIsATranslationNotACopy) {
  // Names and placeholders may stay the same in both languages; whole sentences may not.
  const Catalog& de = CatalogFor("de");
  for (const auto& [key, enText] : CatalogFor("en").entries) {
    const std::string words = std::regex_replace(enText, std::regex(R"(\{\{[^}]*\}\})"), "");
    // Fewer than two spaces means a short label such as "Log copied", which may be alike in both
    // languages. Placeholders were removed first so that spaces inside them do not count.
    if (std::count(words.begin(), words.end(), ' ') < 2) continue;
    EXPECT_NE(*de.find(key), enText) << key;
  }
}

// Every key that the code asks for by name, found in the sources: T("key" ...) calls anywhere in the program,
// plus the keys of the error rules.
std::set<std::string> keysAskedFor() {
  namespace fs = std::filesystem;
  // The word boundary keeps names that merely end in T, such as TEST(, out of the matches. Just
  // literal keys are seen; a key put together at run time does not appear in the result.
  static const std::regex call(R"(\bT\(\s*"([^"\\]+)\")");
  std::set<std::string> keys;
  for (const char* dir : {"src", "cmd", "tools"}) {
    const fs::path root = fs::path(QM_SOURCE_DIR) / dir;
    // The directory iterator throws on a path that does not exist, so an absent folder is skipped
    // here.
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::ifstream in(entry.path());
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string src = ss.str();
      for (auto it = std::sregex_iterator(src.begin(), src.end(), call); it != std::sregex_iterator(); ++it) {
        keys.insert((*it)[1].str());
      }
    }
  }
  for (const auto& rule : ErrorRules()) {
    keys.insert(std::string(rule.key));
    if (!rule.fallbackKey.empty()) keys.insert(std::string(rule.fallbackKey));
  }
  // The fallback text for errors that no rule matches belongs to no rule, so its key is added by
  // hand.
  keys.insert("error.technical");
  return keys;
}

TEST(Catalogs, EveryKeyTheCodeAsksForExists) {
  const auto keys = keysAskedFor();
  // The localizer's own time phrases are among them, so the scan itself is known to work.
  ASSERT_TRUE(keys.count("time.remaining_hours_minutes"));
  for (const auto& key : keys) {
    EXPECT_NE(CatalogFor("en").find(key), nullptr) << key;
    EXPECT_NE(CatalogFor("de").find(key), nullptr) << key;
  }
}

TEST(Catalogs, DecodeFailuresNameTheLanguage) {
  auto broken = ParseCatalog("de", R"({"a": "x",)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(hasPrefix(broken.error().text(), "parse de catalog: ")) << broken.error().text();

  // A catalog is flat: a value that is an object is refused, even though the JSON itself is well
  // formed.
  auto nested = ParseCatalog("en", R"({"a": {"b": "x"}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(hasPrefix(nested.error().text(), "parse en catalog: ")) << nested.error().text();

  EXPECT_FALSE(ParseCatalog("en", R"(["a"])").has_value());

  // The keys stand out of alphabetical order on purpose, to show that entries keep the order of
  // the source and that find does not depend on sorting.
  auto ok = ParseCatalog("en", R"({"b": "2", "a": "1"})");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->entries.size(), 2u);
  EXPECT_EQ(ok->entries[0].first, "b");
  EXPECT_EQ(*ok->find("a"), "1");
}

}  // namespace
}  // namespace qm::localization
