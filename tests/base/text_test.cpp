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

// Names in log lines: every character a terminal or a log reader would act on becomes an escape, in the form
// the log already used for C0 controls; text around it, and printable characters of any script, stay.
TEST(Text, PrintableNameEscapesWhatALogReaderActsOn) {
  struct Case {
    std::string in, name, text;  // printableName and printableText of in
  } cases[] = {
      {"Grüße 名前 ok", "Grüße 名前 ok", "Grüße 名前 ok"},
      {"a\nb\x1b[31m\x7f\\ü", "a\\x0ab\\x1b[31m\\x7f\\\\ü", "a\\x0ab\\x1b[31m\\x7f\\ü"},
      {std::string("nul\0\a\r\t", 7), "nul\\x00\\x07\\x0d\\x09", "nul\\x00\\x07\\x0d\\x09"},
      {"nel\u0085 csi\u009b2J c1\u0080\u009f", "nel\\u0085 csi\\u009b2J c1\\u0080\\u009f",
       "nel\\u0085 csi\\u009b2J c1\\u0080\\u009f"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029", "ls\\u2028ps\\u2029"},
      {"\u202a\u202e\u2066\u2069\u200e\u200f\u061c", "\\u202a\\u202e\\u2066\\u2069\\u200e\\u200f\\u061c",
       "\\u202a\\u202e\\u2066\\u2069\\u200e\\u200f\\u061c"},
      // Neighbours of the ranges stay; bytes that are no UTF-8 (a lone C1 byte among them) do not.
      {"\u00a0\u2027\u202f\u2065\u206a\u200d", "\u00a0\u2027\u202f\u2065\u206a\u200d",
       "\u00a0\u2027\u202f\u2065\u206a\u200d"},
      {"raw\x85\x9b\xff", "raw\\x85\\x9b\\xff", "raw\\x85\\x9b\\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printableName(c.in), c.name) << quote(c.in);
    EXPECT_EQ(printableText(c.in), c.text) << quote(c.in);
    EXPECT_EQ(printableText(printableName(c.in)), printableName(c.in)) << "an escaped name passes unchanged";
  }
}

TEST(Text, SplitAndFields) {
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(fields("  PRIVMSG  #chan :hi "), (std::vector<std::string>{"PRIVMSG", "#chan", ":hi"}));
  EXPECT_TRUE(equalFold("NickServ", "nickserv"));
}

}  // namespace
}  // namespace qm
