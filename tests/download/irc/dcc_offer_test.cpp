/*
 * Checks how one raw IRC line becomes a DCC offer, and how an offered file name is judged against
 * the expected one. The offer tests build a complete server line, mostly through ctcp, pass it to
 * parseDCCSendLine and read the fields of the result; the name tests call the matching functions
 * directly. Table failures show the input of their row. The tests share no state and need no
 * network or files, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "download/irc/dcc_offer.h"
#include "download/irc/xdcc_name_match.h"

namespace qm::download {
namespace {

std::string ctcp(const std::string& text) {
  return ":Bot!b@h PRIVMSG me :\x01" + text + "\x01";
}

TEST(DCCOffer, ParseTable) {
  struct Row {
    std::string line;
    bool ok;
    const char* name;
    const char* ip;  // "" when absent
    std::int64_t port, size;
    const char* token;
  };
  // A decimal address is one 32-bit number with the first octet highest: 3232235777 = 192 * 2^24 +
  // 168 * 2^16 + 1 * 2^8 + 1, which is 192.168.1.1. The fields are not equally strict: an
  // unreadable size such as "abc" becomes 0, while an unreadable port rejects the whole line.
  const Row rows[] = {
      {ctcp("DCC SEND \"my file.mkv\" 3232235777 5000 1048576"), true, "my file.mkv", "192.168.1.1", 5000,
       1048576, ""},
      {ctcp("DCC SEND file.mkv 1.2.3.4 0 734003200 77"), true, "file.mkv", "1.2.3.4", 0, 734003200, "77"},
      {ctcp("DCC SEND file.mkv 1.2.3.4 5000 abc"), true, "file.mkv", "1.2.3.4", 5000, 0, ""},
      {ctcp("DCC SEND f ::ffff:1.2.3.4 +5000 1 t extra"), true, "f", "1.2.3.4", 5000, 1, "t"},
      {ctcp("DCC SEND f ::1.2.3.4 5000 1"), true, "f", "", 5000, 1, ""},  // IPv6: no address, no error
      {ctcp("DCC SEND \" spaced \"   184549377 6000 9"), true, " spaced ", "11.0.0.1", 6000, 9, ""},
      {ctcp("DCC SEND \"a\"b 1.2.3.4 1 2"), false, "", "", 0, 0,
       ""},  // the name ends at its quote: "b" is no address
      {ctcp("DCC SEND \"unterminated 1.2.3.4 1 2"), false, "", "", 0, 0, ""},
      {":Bot PRIVMSG me :\x01"
       "DCC SEND f 1.2.3.4 1 2",
       false, "", "", 0, 0, ""},  // one 0x01
      {ctcp("DCC SEND nameonly"), false, "", "", 0, 0, ""},
      {ctcp("DCC SEND f 1.2.3.4 1"), false, "", "", 0, 0, ""},       // no size field
      {ctcp("DCC SEND f 4294967296 1 2"), false, "", "", 0, 0, ""},  // above 32 bits
      {ctcp("DCC SEND f 4294967295 1 2"), true, "f", "255.255.255.255", 1, 2, ""},
      {ctcp("DCC SEND f -1 1 2"), false, "", "", 0, 0, ""},
      {ctcp("DCC SEND f 1.2.3 1 2"), false, "", "", 0, 0, ""},  // two dots: not a decimal number either
      {ctcp("DCC SEND f 01.2.3.4 1 2"), false, "", "", 0, 0, ""},
      {ctcp("DCC SEND f 1.2.3.4 port 2"), false, "", "", 0, 0, ""},
      {ctcp("DCC SEND f 1.2.3.4 99999999999999999999 2"), false, "", "", 0, 0, ""},
      {ctcp("dcc send f 1.2.3.4 1 2"), false, "", "", 0, 0, ""},  // case matters
      {ctcp("DCC SEND"), false, "", "", 0, 0, ""},
      {ctcp("DCC ACCEPT f 1 2"), false, "", "", 0, 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto got = parseDCCSendLine(r.line);
    // Fatal on purpose: the checks below dereference got, which holds nothing when a line that
    // should parse was rejected.
    ASSERT_EQ(got.has_value(), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(got->Filename, r.name);
    EXPECT_EQ(got->ipText(), r.ip);
    EXPECT_EQ(got->Port, r.port);
    EXPECT_EQ(got->Size, r.size);
    EXPECT_EQ(got->Token, r.token);
  }
}

// An offer is reverse only with both port 0 and a token; the second and third lines each lack one
// of the two.
TEST(DCCOffer, Reverse) {
  EXPECT_TRUE(parseDCCSendLine(ctcp("DCC SEND f 1.2.3.4 0 10 77"))->isReverse());
  EXPECT_FALSE(parseDCCSendLine(ctcp("DCC SEND f 1.2.3.4 0 10"))->isReverse());
  EXPECT_FALSE(parseDCCSendLine(ctcp("DCC SEND f 1.2.3.4 5000 10 77"))->isReverse());
}

// The sender's host as the server shows it, which a reverse transfer compares with the connecting peer.
TEST(DCCOffer, SenderHost) {
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows:
  // joined, the D, C and C of "DCC" would become part of the escape.
  const std::string send =
      " PRIVMSG me :\x01"
      "DCC SEND f 1.2.3.4 0 10 77\x01";
  struct Row {
    std::string prefix;
    const char* host;
  } rows[] = {
      {":Bot!b@203.0.113.9", "203.0.113.9"},
      {":Bot!b@0::ffff:203.0.113.9", "0::ffff:203.0.113.9"},
      {":Bot!b@users/bot", "users/bot"},
      {":Bot", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    // The host is whatever follows the @, kept as written: the mapped IPv6 form is not shortened
    // and a cloak such as users/bot is no error. Without a host, or without any prefix, the offer
    // still parses and BotHost is empty.
    auto got = parseDCCSendLine(r.prefix + send);
    ASSERT_TRUE(got) << r.prefix;
    EXPECT_EQ(got->BotHost, r.host) << r.prefix;
  }
}

// One row per rule, plus the boundaries the rules name.
TEST(FilenameMatch, RuleTable) {
  struct Row {
    const char* expected;
    const char* offered;
    bool match;
    const char* rule;
  };
  // The rule is checked as well as the verdict, since several rules could decide a pair. file.mkv
  // and file.mp4 share a base, so their row also shows that the extension is compared before the
  // base.
  const Row rows[] = {
      {"", "a.mkv", false, "empty"},
      {"a.mkv", "   ", false, "empty"},
      {"a b.mkv", "a_b.mkv", true, "exact"},
      {"File.MKV", "file.mkv", true, "exact"},
      {"file.mkv", "file.mp4", false, "extension_mismatch"},
      {"file.", "file", true, "base_exact"},
      {"Show.Name.S01E02.720p.mkv", "show name s01e02 720p.mkv", true, "core_exact"},
      {"[Group] Title - 05.mkv", "Title - 05 [ABCD1234].mkv", true, "core_exact"},
      {"The.Great.Movie.Title.Extended.mkv", "The Great Movie Title Remastered.mkv", true,
       "token_high_overlap"},
      {"One.Two.Three.Extended.mkv", "One Two Three Remastered.mkv", true,
       "token_high_overlap"},                                                             // m = 4, 3 shared
      {"One.Two.Three.Extended.mkv", "One Two Four Remastered.mkv", false, "different"},  // 2 shared
      {"MovieName2019.mkv", "MovieName2019 Remux.mkv", true, "core_contains"},
      {"abcdefghijk.mkv", "abcdefghijk extra.mkv", false, "different"},       // cores of 11 bytes
      {"abcdefghijkl.mkv", "abcdefghijkl extra.mkv", true, "core_contains"},  // 12 bytes
      {"a.mkv", "b.mkv", false, "different"},
      {"[only brackets].mkv", "[other].mkv", false, "different"},  // empty cores never match
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.expected) + " | " + r.offered);
    auto m = filenameMatchDetailed(r.expected, r.offered);
    EXPECT_EQ(m.match, r.match);
    EXPECT_EQ(m.rule, r.rule);
  }
}

TEST(FilenameMatch, Transforms) {
  // Lower-casing reaches beyond ASCII (C3 84 becomes C3 A4), outer spaces go, and a run of spaces
  // becomes one underscore.
  EXPECT_EQ(cleanFilename("  \xC3\x84 Big  File.MKV "), "\xC3\xA4_big_file.mkv");
  // Here d is still inside the square bracket after the round one closes, e is outside both, and
  // the spare closer after e changes nothing. The final dot is trimmed.
  EXPECT_EQ(stripBracketSegments("a(b[c)d]e){x}_-_f."), "ae_-_f");  // kept only outside every bracket
  EXPECT_EQ(stripBracketSegments("))a(("), "a");                    // closers never go below zero
  EXPECT_EQ(coreFilenameBase("[grp]_title_-_05"), "title05");
  // Pieces of two bytes or less, or half digits or more, are not significant; repeats are dropped.
  EXPECT_EQ(significantFilenameTokens("the.great.movie_1080p_remux_the_2019_ab_x2a"),
            (std::vector<std::string>{"the", "great", "movie", "remux", "x2a"}));
}

}  // namespace
}  // namespace qm::download
