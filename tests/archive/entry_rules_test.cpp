/*
 * Pins down which archive entries may be unpacked and under what name. validName() cleans a raw
 * name or refuses it; an Extractor then reserves names within its folder and turns down repeats,
 * case conflicts and entries beyond its limit. Refusals are told apart by error kind, not by
 * message text. The defaults for limits and the escaping of names for display are checked
 * separately.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive/entry_name.h"
#include "archive/errors.h"
#include "archive/extractor.h"
#include "support/temp_dir.h"

namespace qm::archive {
namespace {

// Both "./" and "." clean to the empty name, which stands for the root folder. "com0", "COM10" and
// "console" only resemble the refused device names, and 220 bytes is the longest component
// allowed.
TEST(ValidName, CleansLeadingDotsAndOneTrailingSlash) {
  struct Case {
    std::string in, out;
  } cases[] = {{"./a/b", "a/b"},
               {"a/b/", "a/b"},
               {"././a/b", "a/b"},
               {"./", ""},
               {".", ""},
               {"com0", "com0"},
               {"COM10", "COM10"},
               {"console", "console"},
               {std::string(220, 'x'), std::string(220, 'x')},
               {"grüße/naïve.txt", "grüße/naïve.txt"}};
  for (const auto& c : cases) {
    auto r = validName(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ValidName, RefusesNamesThatLeaveOrConfuseTheFolder) {
  // 20 components of 200 bytes and one of 76: 4096 bytes after the leading "./" pairs.
  std::string name4096;
  for (int i = 0; i < 20; ++i) name4096 += std::string(200, 'a') + "/";
  name4096 += std::string(76, 'b');
  // Without its "./" this is 4097 bytes, and its last component has only 77, so the total length
  // alone is what gets it refused.
  std::string nameOf4097 = "./" + name4096 + "c";
  // An empty input is refused although "./" may clean to empty, and "a//" fails because only one
  // trailing slash is dropped. The name with a zero byte needs its explicit length, or it would
  // end at "a".
  const std::string refused[] = {"",
                                 "/etc/x",
                                 "a\\b",
                                 "a/../b",
                                 "a//b",
                                 "a/./b",
                                 "a./b",
                                 "a /b",
                                 "c:x",
                                 "con",
                                 "Con.txt",
                                 "aux.tar.gz",
                                 "com1",
                                 "LPT9.log",
                                 std::string(221, 'x'),
                                 nameOf4097,
                                 "..",
                                 "../x",
                                 std::string("a\0b", 3),
                                 "a//"};
  for (const auto& n : refused) {
    auto r = validName(n);
    ASSERT_FALSE(r) << "accepted: " << n;
    EXPECT_TRUE(is(r.error(), ErrUnsafePath)) << n;
  }
  // 4096 bytes after the leading "./" pairs are removed is still fine.
  EXPECT_TRUE(validName("././" + name4096));
}

TEST(Limits, ZeroAndNegativeTakeTheDefaults) {
  // Each field is replaced on its own when it is zero or less.
  Limits d = Limits{0, -1, 0, 0}.withDefaults();
  EXPECT_EQ(d, (Limits{25000, 17179869184, 25769803776, 300}));
  EXPECT_EQ((Limits{7, 8, 9, 10}.withDefaults()), (Limits{7, 8, 9, 10}));
}

class Reservations : public ::testing::Test {
 protected:
  qm::testing::TempDir dir;
  // Room for three entries, the other limits at their defaults. Declared after dir, whose path it
  // needs.
  Extractor ex{dir.path(), Limits{3, 0, 0, 0}.withDefaults(), Context()};
};

TEST(ReservationConflicts, FoldersRepeatFilesDoNotCaseAndKindConflict) {
  qm::testing::TempDir dir;
  Extractor ex{dir.path(), Limits{}.withDefaults(), Context()};
  ASSERT_TRUE(ex.writeDir("d/"));
  ASSERT_TRUE(ex.writeDir("d"));
  ASSERT_TRUE(ex.reserve("d/f", false));
  EXPECT_TRUE(is(ex.reserve("d/f", false).error(), ErrDuplicatePath));    // a file once only
  EXPECT_TRUE(is(ex.reserve("D/g", false).error(), ErrDuplicatePath));    // case differs in a prefix
  EXPECT_TRUE(is(ex.reserve("d/f/x", false).error(), ErrDuplicatePath));  // a file used as a folder
}

TEST_F(Reservations, RootFolderIsFreeRootFileIsUnsafeAndCountIsLimited) {
  // The root reserves as an empty name and takes no place in the count: a, b and c still fit after
  // it, and the fourth name is one too many.
  EXPECT_EQ(*ex.reserve("./", true), "");
  EXPECT_TRUE(is(ex.reserve(".", false).error(), ErrUnsafePath));
  ASSERT_TRUE(ex.reserve("a", true));
  ASSERT_TRUE(ex.reserve("b", true));
  ASSERT_TRUE(ex.reserve("c", true));
  EXPECT_TRUE(is(ex.reserve("e", true).error(), ErrTooManyEntries));
}

TEST(Reservations2, UnicodeCaseConflicts) {
  qm::testing::TempDir dir;
  Extractor ex{dir.path(), Limits{}.withDefaults(), Context()};
  ASSERT_TRUE(ex.reserve("ÄRGER.txt", false));
  // Case folding must go beyond ASCII, as Ä and ä differ here too.
  EXPECT_TRUE(is(ex.reserve("ärger.TXT", false).error(), ErrDuplicatePath));
}

TEST(PrintableName, EscapesControlCharacters) {
  // The backslash is doubled so that a name holding a literal \x0a cannot be mistaken for an
  // escaped line break; ü passes unchanged.
  EXPECT_EQ(printableName("a\nb\x1b[31m\x7f\\ü"), "a\\x0ab\\x1b[31m\\x7f\\\\ü");
}

}  // namespace
}  // namespace qm::archive
