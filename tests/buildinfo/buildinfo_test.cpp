/*
 * Feeds build values through their clean-up and checks the texts made from the result. Missing
 * values become fallbacks first, so the version text and the start lines have something to show
 * for each field.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace qm::buildinfo {
namespace {

TEST(BuildInfo, EmptyValuesTakeFallbacks) {
  Info info = FromValues({}, "amd64");
  EXPECT_EQ(info.Version, "dev");
  EXPECT_EQ(info.Platform, "linux") << "the platform compiled for";
  EXPECT_EQ(info.Arch, "amd64");
  EXPECT_EQ(info.Variant, "unknown");
  EXPECT_EQ(info.BuildCommit, "unknown");
  EXPECT_EQ(info.BuildDate, "unknown");
  EXPECT_EQ(info.Language, "en");
  // An architecture passed by the caller is trimmed and put in lower case too.
  EXPECT_EQ(FromValues({}, " ARM ").Arch, "arm");
}

TEST(BuildInfo, Normalisation) {
  struct Case {
    std::string version, language, wantVersion, wantLanguage;
  } cases[] = {
      {" v2.0.1 ", " DE ", "2.0.1", "de"},
      {"V2", "german", "V2", "en"},
      {"vv2", "de-de", "v2", "en"},
      {"v", "de", "dev", "de"},
  };
  // Just one lower-case "v" is removed: "vv2" keeps one, "V2" stays whole, and "v" ends up empty
  // and so becomes "dev". Languages other than exact codes, such as "de-de", fall back to "en".
  for (const auto& c : cases) {
    BuildValues values;
    values.version = c.version;
    values.language = c.language;
    Info info = FromValues(values, "amd64");
    EXPECT_EQ(info.Version, c.wantVersion) << c.version;
    EXPECT_EQ(info.Language, c.wantLanguage) << c.language;
  }
}

TEST(BuildInfo, VersionTextAndStartLines) {
  // The values are positional: version, platform, architecture, variant, language, commit, date.
  Info info = FromValues({"1.4.0", "windows", "amd64", "gui", "en", "abc", "2026-01-01T00:00:00Z"}, "amd64");
  EXPECT_EQ(info.VersionText(),
            "quillmoss 1.4.0\ncommit abc\nbuilt 2026-01-01T00:00:00Z\nwindows/amd64\ngui\nlanguage en");
  auto lines = info.StartLogLines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "quillmoss client starting");
  EXPECT_EQ(lines[3], "build_date=2026-01-01T00:00:00Z");
  EXPECT_EQ(lines[7], "language=en");
}

}  // namespace
}  // namespace qm::buildinfo
