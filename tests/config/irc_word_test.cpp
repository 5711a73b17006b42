// The rule for a word of a NickServ command: what a password or an e-mail must be to reach NickServ whole.
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "config/irc_word.h"

namespace qm::config {
namespace {

TEST(IRCWord, OnlyOneWholeWordOfPrintableCharactersTravels) {
  const struct {
    const char* name;
    std::string word;
    WordFault want;
  } cases[] = {
      {"plain", "Hunter2-Pw", WordFault::None},
      {"symbols and a colon", "a:b!@#$%_-\"'", WordFault::None},
      {"non-ASCII letters", "p\u00e4ssw\u00f6rd\u00df", WordFault::None},
      {"bytes that are not UTF-8",
       "\xff\xfe"
       "abc",
       WordFault::None},
      {"empty", "", WordFault::Empty},
      {"blank inside", "alpha beta", WordFault::WhiteSpace},
      {"tab", "alpha\tbeta", WordFault::WhiteSpace},
      {"CR", "alpha\rbeta", WordFault::WhiteSpace},
      {"LF", "alpha\nbeta", WordFault::WhiteSpace},
      {"leading blank", " alpha", WordFault::WhiteSpace},
      {"trailing blank", "alpha ", WordFault::WhiteSpace},
      {"no-break space", "alpha\u00a0beta", WordFault::WhiteSpace},
      {"ideographic space", "alpha\u3000beta", WordFault::WhiteSpace},
      {"next line (C1 and white space)", "alpha\u0085beta", WordFault::WhiteSpace},
      {"NUL", std::string("alpha\0beta", 10), WordFault::Control},
      {"CTCP marker", "alpha\x01", WordFault::Control},
      {"bold", "al\x02pha", WordFault::Control},
      {"DEL", "alpha\x7f", WordFault::Control},
      {"C1 control", "alpha\u0090", WordFault::Control},
      {"the first fault decides", "a\x01 b", WordFault::Control},
      {"at the limit", std::string(kMaxNickServPasswordBytes, 'x'), WordFault::None},
      {"one byte over", std::string(kMaxNickServPasswordBytes + 1, 'x'), WordFault::TooLong},
      {"over, with a blank", std::string(kMaxNickServPasswordBytes, 'x') + " y", WordFault::WhiteSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nickServPasswordFault(c.word), c.want);
    // Whatever the trimming removes is refused inside a word, so a stored value is kept whole or refused.
    if (c.want == WordFault::None) {
      EXPECT_EQ(trimSpace(c.word), c.word);
    }
  }
  EXPECT_EQ(serviceWordFault("a@example.org", 5), WordFault::TooLong);
}

}  // namespace
}  // namespace qm::config
