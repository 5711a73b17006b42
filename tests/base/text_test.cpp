#include "base/text.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00a0\u3000name\u2003", "name"},
      {"\u200bx", "\u200bx"},  // a zero-width space is no white space
      {"", ""},
      {" \t ", ""},
      {"ä", "ä"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
}

TEST(Text, QuoteEscapesLikeTheLogExpects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\t", "\"line\\nbreak\\t\""},
      {"Grüße", "\"Grüße\""},
      {std::string("\x01\xff", 2), "\"\\x01\\xff\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, SplitAndFields) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(fields("  PRIVMSG  #chan :hi "), (std::vector<std::string>{"PRIVMSG", "#chan", ":hi"}));
  EXPECT_TRUE(equalFold("NickServ", "nickserv"));
}

}  // namespace
}  // namespace qm
