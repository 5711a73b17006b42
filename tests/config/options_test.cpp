/*
 * Checks how OptionSet reads a command line, words its errors and prints its usage text, and how
 * parseOptionInt turns text into a 64-bit integer. The parse tests go through run, which binds
 * five fixed options to the fields of a Parsed and returns that record with the outcome. The usage
 * test builds its own set, since it needs other names and defaults.
 */
#include "config/options.h"

#include <gtest/gtest.h>

namespace qm::config {
namespace {

using Outcome = OptionSet::Outcome;

struct Parsed {
  Outcome outcome;
  std::string error;
  std::vector<std::string> rest;
  std::string text = "t0";
  std::string other = "";
  std::int64_t number = 4;
  bool on = false;
  bool off = true;
  std::vector<std::string> passed;
};

// The set writes through pointers into p, so p must exist before the options are registered and
// stay in place until parse has run.
Parsed run(const std::vector<std::string>& args) {
  Parsed p{};
  OptionSet set("prog");
  set.text("text", &p.text, "a text");
  set.text("other", &p.other, "another text");
  set.integer("number", &p.number, "a number");
  set.flag("on", &p.on, "a flag");
  set.flag("off", &p.off, "a flag that starts true");
  auto r = set.parse(args);
  p.outcome = r.outcome;
  p.error = r.error;
  p.rest = r.rest;
  // Names are collected in the order of this list, not of the arguments, so expected lists must
  // follow it.
  for (const char* n : {"text", "other", "number", "on", "off"}) {
    if (set.passed(n)) p.passed.push_back(n);
  }
  return p;
}

TEST(Options, ValuesByEqualsOrNextArgumentWithOneOrTwoDashes) {
  auto p = run({"-text=a=b", "--number", "0x10", "--on", "-other", "-looks-like-an-option"});
  ASSERT_EQ(p.outcome, Outcome::Parsed) << p.error;
  EXPECT_EQ(p.text, "a=b");
  EXPECT_EQ(p.number, 16);
  EXPECT_TRUE(p.on);
  EXPECT_EQ(p.other, "-looks-like-an-option")
      << "a text option takes the next argument whatever it looks like";
  EXPECT_EQ(p.passed, (std::vector<std::string>{"text", "other", "number", "on"}));
  EXPECT_TRUE(p.rest.empty());
}

TEST(Options, FlagsNeverTakeTheNextArgumentAndParsingStopsAtTheFirstNonOption) {
  // A flag takes a value only after an equals sign, so the word false is the first non-option here
  // and goes to rest with the three arguments behind it.
  auto p = run({"-on", "false", "-off=false", "-text", "x"});
  ASSERT_EQ(p.outcome, Outcome::Parsed);
  EXPECT_TRUE(p.on);
  EXPECT_TRUE(p.off) << "options after the first non-option are not parsed";
  EXPECT_EQ(p.text, "t0");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"false", "-off=false", "-text", "x"}));

  p = run({"--off=false", "--", "-on"});
  EXPECT_FALSE(p.off);
  EXPECT_FALSE(p.on);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-on"})) << "\"--\" ends the options and is consumed";

  for (const char* stop : {"-", ""}) {
    p = run({stop, "-on"});
    EXPECT_FALSE(p.on) << "'" << stop << "'";
    EXPECT_EQ(p.rest.size(), 2u);
  }
}

TEST(Options, FlagValues) {
  // The two flags start at opposite values, so a spelling that was not applied would leave the
  // starting value and fail the check.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(run({std::string("-on=") + t}).on) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(run({std::string("-off=") + f}).off) << f;
}

TEST(Options, IntegerForms) {
  // The prefix picks the base: 010 is octal 8 and 0o17 is 1*8+7 = 15. An underscore may stand
  // between digits or right after a prefix, but not doubled or at an end.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"42", 42},
      {"-5", -5},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseOptionInt(text), want) << text;
  for (const char* bad : {"", "-", "abc", "1.5", " 1", "1 ", "08", "0x", "1__0", "_1", "1_", "0b2", "ten"}) {
    EXPECT_FALSE(parseOptionInt(bad)) << bad;
  }
  bool range = false;
  EXPECT_FALSE(parseOptionInt("9223372036854775808", &range));
  EXPECT_TRUE(range);
  // range is still true from the call before, so this shows that a syntax error sets it back to
  // false.
  EXPECT_FALSE(parseOptionInt("12x", &range));
  EXPECT_FALSE(range);
}

TEST(Options, HelpAndErrors) {
  for (const char* help : {"-h", "--h", "-help", "--help", "-help=1"}) {
    EXPECT_EQ(run({help}).outcome, Outcome::Help) << help;
  }
  EXPECT_EQ(run({"-on", "-help", "-nope"}).outcome, Outcome::Help) << "help stops parsing where it stands";

  // An unknown option is reported with one dash however it was typed, while a syntax error repeats
  // the whole argument. In the last case -on takes no value, which leaves -number with nothing
  // after it.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---text"}, "bad flag syntax: ---text"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-number=abc"}, "invalid value \"abc\" for flag -number: parse error"},
      {{"-number", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -number: value out of range"},
      {{"-on=maybe"}, "invalid boolean value \"maybe\" for -on: parse error"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-on", "-number"}, "flag needs an argument: -number"},
  };
  for (const auto& [args, message] : errors) {
    auto p = run(args);
    EXPECT_EQ(p.outcome, Outcome::Error) << args[0];
    EXPECT_EQ(p.error, message);
  }
}

// Registration is out of order so that the sorting shows. Zero, false and empty defaults are left
// out, and so is the default of token, because it is registered as secret.
TEST(Options, ListingIsAlphabeticalWithKindsAndNonZeroDefaults) {
  std::string text = "has \"quotes\"", token = "s3cret", empty;
  std::int64_t zero = 0, twenty = 20;
  bool no = false, yes = true;
  OptionSet set("prog");
  set.text("zeta", &text, "Zeta help");
  set.text("token", &token, "TOKEN", /*secret=*/true);
  set.integer("beta", &twenty, "Beta help");
  set.integer("alpha", &zero, "Alpha help");
  set.flag("x", &no, "one letter");
  set.flag("gamma", &yes, "Gamma help");
  set.text("empty", &empty, "line one\nline two");
  EXPECT_EQ(set.usage(),
            "Usage of prog:\n"
            "  -alpha int\n    \tAlpha help\n"
            "  -beta int\n    \tBeta help (default 20)\n"
            "  -empty string\n    \tline one\n    \tline two\n"
            "  -gamma\n    \tGamma help (default true)\n"
            "  -token string\n    \tTOKEN\n"
            "  -x\tone letter\n"
            "  -zeta string\n    \tZeta help (default \"has \\\"quotes\\\"\")\n");
}

}  // namespace
}  // namespace qm::config
