/*
 * Checks how a nick is cleaned, generated, chosen from several sources and varied when
 * alternatives are wanted. Generated nicks and numbered candidates are random, so they are judged
 * by shape and range over many rounds instead of by exact value. numberIn() and isGeneratedNick()
 * describe that shape, and the tests of the default and effective nick reuse them wherever a
 * generated nick is expected.
 */
#include "download/irc/rules/nick.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace qm::irc {
namespace {

// Both lists must hold every word the generator can draw; one missing here makes the tests fail
// only in the runs that happen to draw it.
const std::array<std::string, 16> kAdjectives = {"silent", "blue",   "lunar",  "pixel", "crystal", "rapid",
                                                 "mellow", "solar",  "misty",  "brisk", "amber",   "cobalt",
                                                 "frozen", "gentle", "shadow", "bright"};
const std::array<std::string, 16> kNouns = {"Falcon", "Tiger", "Panda", "Nova",  "River",   "Wolf",
                                            "Leaf",   "Stone", "Otter", "Comet", "Sparrow", "Harbor",
                                            "Forest", "Echo",  "Raven", "Meadow"};

// Whether text is a whole number from lo to hi written without leading zeros.
bool numberIn(std::string_view text, int lo, int hi) {
  // The length limit also keeps std::stoi below from overflowing. "0" passes, "07" does not.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  // std::stoi alone would accept a sign or stop quietly at trailing letters, so every character is
  // checked first.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int n = std::stoi(std::string(text));
  return n >= lo && n <= hi;
}

// adjective + noun + 0..99, from the word lists.
bool isGeneratedNick(const std::string& nick) {
  // A failed pair only moves the search on to the next one. For "blueNova7", removing "blue" and
  // "Nova" leaves "7", which lies within 0 to 99.
  for (const std::string& adj : kAdjectives) {
    if (!hasPrefix(nick, adj)) continue;
    std::string_view rest = std::string_view(nick).substr(adj.size());
    for (const std::string& noun : kNouns) {
      if (hasPrefix(rest, noun) && numberIn(rest.substr(noun.size()), 0, 99)) return true;
    }
  }
  return false;
}

TEST(SanitizeNickTest, Table) {
  const std::string forty = "abcdefghijABCDEFGHIJ0123456789klmnopqrst";
  // These are exactly 30 characters, so the added "u" pushes the last one out: the prefix counts
  // towards the limit of 30.
  const std::string thirtyDigit = "9bcdefghijABCDEFGHIJ0123456789";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"9lives", "u9lives"},
      {"J\xC3\xBCrgen^", "Jrgen"},  // umlaut and caret dropped
      {forty, forty.substr(0, 30)},
      {thirtyDigit, "u" + thirtyDigit.substr(0, 29)},
      {"  bob \t", "bob"},
      {"a b.c!d@e", "abcde"},
      {"[x]\\{y}|-_", "[x]\\{y}|-_"},
      {"", ""},
      {" \xC3\xA4\xC3\xB6 ", ""},
      {"\xC3\xA4"
       "7",
       "u7"},  // the digit leads once the umlaut is gone
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeNick(c.in), c.want) << quote(c.in);
}

TEST(GenerateDefaultNickTest, WordsAndNumberFromTheLists) {
  // There are 16 * 16 * 100 = 25600 possible nicks, so the rounds sample them and do not cover
  // them all.
  for (int i = 0; i < 300; ++i) {
    std::string nick = GenerateDefaultNick();
    EXPECT_TRUE(isGeneratedNick(nick)) << nick;
    // Cleaning must leave a generated nick alone, or a later pass over the stored default would
    // change it again.
    EXPECT_EQ(SanitizeNick(nick), nick);
    EXPECT_LE(nick.size(), 30u);
  }
}

TEST(EnsureDefaultNickTest, Table) {
  struct Case {
    const char* name;
    std::string defaultNick, clientName;
    bool changed;
    std::string want;  // "*" = a generated nick
  };
  // The sources are tried in order: the cleaned default nick, then the cleaned client name unless
  // it is the product's own, then a generated nick. A source that cleans to nothing is passed
  // over.
  const Case cases[] = {
      {"ProductNameGenerates", "", "quillmoss", true, "*"},
      {"ProductNameAnyCase", "", "  QuillMoss ", true, "*"},
      {"EmptyNameGenerates", "", "", true, "*"},
      {"UncleanNameGenerates", "", "\xC3\xA4!", true, "*"},
      {"NameCleaned", "", "My Box", true, "MyBox"},
      {"NameWithDigit", "", " 42 ", true, "u42"},
      {"CleanNickKept", "bob", "My Box", false, "bob"},
      {"NickCleaned", " bob ", "x", true, "bob"},
      {"NickDigit", "9x", "x", true, "u9x"},
      {"UncleanNickFallsToName", "\xC3\xA4\xC3\xB6", "box", true, "box"},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.IRC.DefaultNick = c.defaultNick;
    cfg.ClientName = c.clientName;
    EXPECT_EQ(EnsureDefaultNick(&cfg), c.changed) << c.name;
    if (std::string(c.want) == "*") {
      EXPECT_TRUE(isGeneratedNick(cfg.IRC.DefaultNick)) << c.name << ": " << cfg.IRC.DefaultNick;
    } else {
      EXPECT_EQ(cfg.IRC.DefaultNick, c.want) << c.name;
    }
    // For the generated cases this also shows that the nick was stored and is not drawn anew on
    // each call.
    EXPECT_FALSE(EnsureDefaultNick(&cfg)) << c.name << ": a second pass changes nothing";
  }
  EXPECT_FALSE(EnsureDefaultNick(nullptr));
}

TEST(EffectiveNickTest, Table) {
  config::Config cfg;
  cfg.IRC.DefaultNick = " dflt ";
  config::IRCNetwork own;
  own.Nick = " 1own ";
  config::IRCNetwork unclean;
  unclean.Nick = "\xC3\xA4";

  // The network's own nick wins, yet the call still writes the cleaned default back to the config.
  EXPECT_EQ(EffectiveNick(&cfg, &own), "u1own");
  EXPECT_EQ(cfg.IRC.DefaultNick, "dflt");  // made sure of on the way
  EXPECT_EQ(EffectiveNick(&cfg, &unclean), "dflt");
  EXPECT_EQ(EffectiveNick(&cfg, nullptr), "dflt");
  EXPECT_EQ(EffectiveNick(nullptr, &own), "u1own");
  // Without a config there is no default to fall back on and none is generated, so the result is
  // empty.
  EXPECT_EQ(EffectiveNick(nullptr, &unclean), "");
  EXPECT_EQ(EffectiveNick(nullptr, nullptr), "");

  config::Config bare;
  bare.ClientName = "quillmoss";
  EXPECT_TRUE(isGeneratedNick(EffectiveNick(&bare, nullptr)));
}

TEST(NickCandidatesTest, ShapesAndRanges) {
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> got = NickCandidates(" bob ");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "bob");
    EXPECT_EQ(got[1], "bob_");
    // The prefix is asserted before substr(4), which throws if the text is shorter than that.
    ASSERT_TRUE(hasPrefix(got[2], "bob_"));
    EXPECT_TRUE(numberIn(got[2].substr(4), 10, 99)) << got[2];
    EXPECT_EQ(got[3], "bob|2");
    ASSERT_TRUE(hasPrefix(got[4], "bob|"));
    // The random number starts at 3 because "bob|2" is already the candidate before it.
    EXPECT_TRUE(numberIn(got[4].substr(4), 3, 11)) << got[4];
  }
}

TEST(NickCandidatesTest, EdgeNicks) {
  const std::string thirty(30, 'n');
  // At 30 bytes no suffix fits, so every variant would equal the nick itself, and it is listed
  // once.
  EXPECT_EQ(NickCandidates(thirty), std::vector<std::string>{thirty});

  // A nick that is blank or cleans to nothing is replaced by "guest", which gets the full set of
  // variants.
  std::vector<std::string> guest = NickCandidates("  ");
  ASSERT_EQ(guest.size(), 5u);
  EXPECT_EQ(guest[0], "guest");
  EXPECT_EQ(NickCandidates("\xC3\xA4^")[0], "guest");

  std::vector<std::string> digit = NickCandidates("7");
  EXPECT_EQ(digit[0], "u7");
  EXPECT_EQ(digit[1], "u7_");

  // 28 bytes: "_" fits, the numbered forms are cut back to a form already listed or to a new one.
  const std::string twentyEight(28, 'a');
  for (int i = 0; i < 50; ++i) {
    // For example, "_42" would make 31 bytes and is cut to "_4", while "|2" fits exactly.
    std::vector<std::string> got = NickCandidates(twentyEight);
    for (const std::string& c : got) EXPECT_LE(c.size(), 30u);
    // Sorting puts equal entries side by side for adjacent_find; it works on a copy because the
    // order of got is checked below.
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "repeated candidate";
    EXPECT_EQ(got[0], twentyEight);
    EXPECT_EQ(got[1], twentyEight + "_");
  }
}

}  // namespace
}  // namespace qm::irc
