/*
 * Feeds literal IRC text to the parsing, cleaning, checking, error and logging helpers and
 * compares the results with exact expected values; no socket is opened. A raw line is split into
 * its parts first, and the later tests judge whole lines by sender, command, target and text. The
 * error tests hold two promises at once: the message has a fixed wording, and the cause can still
 * be found with is(). Only the logging test touches state shared by the process, the log output
 * and an environment variable, and it puts both back before it checks what was captured.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "download/irc/irc_line.h"
#include "download/irc/irc_reader.h"
#include "download/irc/xdcc_errors.h"

namespace qm::download {
namespace {

TEST(IRCLine, SplitTable) {
  // One raw line and the parts it must split into. The nick is expected in lower case, while the
  // prefix keeps the case it came in.
  struct Row {
    const char* line;
    const char* prefix;
    const char* command;
    std::vector<std::string> params;
    const char* trailing;
    const char* nick;
  };
  // Runs of blanks count as one separator and outer blanks are dropped: the padded 001 line gives
  // the single parameter "bob" and the trailing text "Welcome". The first parameter that starts
  // with a colon opens the trailing text, and later colons belong to it, so "notice x :a :b" ends
  // in "a :b". The two AUTHENTICATE rows differ only in that colon, which moves "+" from params to
  // trailing.
  const Row rows[] = {
      {":alice!al@host.example PRIVMSG #chan :hello world",
       "alice!al@host.example",
       "PRIVMSG",
       {"#chan"},
       "hello world",
       "alice"},
      {"PING :abc", "", "PING", {}, "abc", ""},
      {"PRIVMSG #chan hello", "", "PRIVMSG", {"#chan", "hello"}, "", ""},
      {":server", "", ":SERVER", {}, "", ""},  // a colon and no blank: no prefix
      {"  :Srv.Example  001   bob  :Welcome  ", "Srv.Example", "001", {"bob"}, "Welcome", "srv.example"},
      {":srv 353 bob = #chan :bob @op", "srv", "353", {"bob", "=", "#chan"}, "bob @op", "srv"},
      {"AUTHENTICATE +", "", "AUTHENTICATE", {"+"}, "", ""},
      {"AUTHENTICATE :+", "", "AUTHENTICATE", {}, "+", ""},
      {":op@h KICK #a bob :bye bob", "op@h", "KICK", {"#a", "bob"}, "bye bob", "op"},
      {"notice x :a :b", "", "NOTICE", {"x"}, "a :b", ""},
      {"", "", "", {}, "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    IRCLine p = parseIRCLine(r.line);
    EXPECT_EQ(p.prefix, r.prefix);
    EXPECT_EQ(p.command, r.command);
    EXPECT_EQ(p.params, r.params);
    EXPECT_EQ(p.trailing, r.trailing);
    // The nick is the prefix up to "!" or "@", so "op@h" gives "op"; a prefix with neither is
    // taken whole, as for "srv".
    EXPECT_EQ(p.senderNick(), r.nick);
  }
  // The protocol's numbering of parameters: the trailing one counts last, even when empty.
  EXPECT_EQ(parseIRCLine("AUTHENTICATE :+").arg(0), "+");
  // Counting starts at 0 after the command: "me" is 0, "#ab" is 1 and the trailing "End" would be
  // 2.
  EXPECT_EQ(parseIRCLine(":s 366 me #ab :End").arg(1), "#ab");
  EXPECT_TRUE(parseIRCLine(":s 477 me #a :x").isNumeric());
  // Digits inside channel text are chat, not a numeric.
  EXPECT_FALSE(parseIRCLine(":u!u@h PRIVMSG #c :Total offered: 477 MB").isNumeric());
}

TEST(IRCLine, FormattingAndNoticeText) {
  // The literals are split because a hex escape swallows every hex digit after it: unsplit, the
  // "b" of "bold" and the colour digit 4 would become part of the escape. The colour code goes
  // together with its digit, so "\x03" and "4red" leave "red".
  EXPECT_EQ(stripIRCFormatting("\x02"
                               "bold\x02 \x03"
                               "4red\x0f \x16r\x1di\x1fu"),
            "bold 4red riu");
  EXPECT_EQ(stripIRCFormatting("a\xff"
                               "b"),
            "a\xEF\xBF\xBD"
            "b");  // invalid byte as U+FFFD
  // Valid UTF-8 passes through byte for byte; replacement is for broken sequences.
  EXPECT_EQ(stripIRCFormatting("caf\xC3\xA9"), "caf\xC3\xA9");
  // Takes the trailing text, removes the bold codes and lowers the case, so callers can search for
  // lower-case phrases.
  EXPECT_EQ(
      nickServText(":NickServ!s@services NOTICE bob :\x02Password ACCEPTED\x02 - you are now identified"),
      "password accepted - you are now identified");
  EXPECT_EQ(nickServText("just text"), "just text");  // no trailing text: the whole line
  // Lower-casing reaches past ASCII: the Latin C3 84 becomes C3 A4 and the Cyrillic D0 96 becomes
  // D0 B6.
  EXPECT_EQ(lowerUnicode("\xC3\x84rger \xD0\x96"), "\xC3\xA4rger \xD0\xB6");
}

TEST(IRCLine, OutgoingLinesCannotCarryLineBreaks) {
  EXPECT_TRUE(checkIRCLineOut("PRIVMSG bot :XDCC SEND 1"));
  // One string each for CR LF, a bare LF and a zero byte. The last needs its explicit length of
  // 31: 29 characters up to "pw", the zero and the "x". Without it the string would end at "pw"
  // and hold nothing to refuse.
  for (std::string bad : {std::string("PRIVMSG x :a\r\nQUIT"), std::string("NICK a\nb"),
                          std::string("PRIVMSG NickServ :IDENTIFY pw\0x", 31)}) {
    auto st = checkIRCLineOut(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().find("pw"), std::string::npos);  // never quotes the line
  }
}

TEST(IRCLine, PhaseErrors) {
  Error eof(ErrEOF);
  Error closing = phaseReadError(kPhaseHandshake, "ERROR :Closing Link: x", eof);
  EXPECT_EQ(closing.text(),
            R"(irc_connection_closed_during_handshake: last_message="ERROR :Closing Link: x": EOF)");
  EXPECT_TRUE(is(closing, ErrEOF));
  // Outside text that looks like a placeholder stays as it was.
  EXPECT_EQ(
      phaseReadError(kPhaseChannelJoin, "100%w", Error(ErrConnClosed)).text(),
      R"(irc_connection_closed_during_channel_join: last_message="100%w": use of closed network connection)");
  // With no last message the quoted part is left out altogether, rather than shown empty.
  EXPECT_EQ(phaseReadError(kPhaseHandshake, "", eof).text(), "irc_connection_closed_during_handshake: EOF");
  // A deadline is reported as the phase's time-out alone, without the last message. The next check
  // expects the same from a plain i/o time-out.
  EXPECT_EQ(phaseReadError(kPhaseChannelJoin, "x", Error(ErrReadDeadline)).text(),
            "irc_channel_join_timeout");
  EXPECT_EQ(phaseReadError(kPhaseHandshake, "", Error(ErrIOTimeout)).text(), "irc_handshake_timeout");
  // Running out of time while waiting for the offer has an error of its own, which callers can
  // match with is().
  EXPECT_TRUE(is(phaseReadError(kPhaseWaitingForOffer, "x", Error(ErrReadDeadline)), ErrDCCOfferTimeout));
  // Cancellation is worded as a failure of the phase, not as a closed connection, and "x" is not
  // quoted.
  Error canceled = phaseReadError(kPhaseWaitingForOffer, "x", Error(ErrCanceled));
  EXPECT_EQ(canceled.text(), "irc_waiting_for_offer_failed: context canceled");
  EXPECT_TRUE(is(canceled, ErrCanceled));
}

// A failed write names its phase and what it wrote, never the text of the line (a password, a SASL blob).
TEST(IRCLine, WriteErrors) {
  using namespace std::chrono_literals;
  // The limit decides how a timed-out write is reported, so one lies a second back and the other
  // far enough ahead not to pass during the test.
  const auto past = IRCConn::Clock::now() - 1s;
  const auto future = IRCConn::Clock::now() + 60s;
  struct Case {
    std::string_view phase;
    std::string line;
    Error failure;
    // A default value means that no deadline was set. It must not be read as a moment long past:
    // the identify row times out with {} and still expects the plain write failure.
    IRCConn::TimePoint limit;
    std::string text;
  } cases[] = {
      {kPhaseWaitingForOffer, "PONG :tok", Error(ErrIOTimeout), future,
       "irc_waiting_for_offer_failed: write PONG: i/o timeout"},
      {kPhaseHandshake,
       "AUTHENTICATE c2VjcmV0",
       Error(ErrConnClosed),
       {},
       "irc_handshake_failed: write AUTHENTICATE: use of closed network connection"},
      {"nickserv_identify",
       "PRIVMSG NickServ :IDENTIFY hunter2",
       Error(ErrIOTimeout),
       {},
       "irc_nickserv_identify_failed: write PRIVMSG NickServ: i/o timeout"},
      // The write ran into the phase's own deadline: the phase's time-out, as a read would have.
      {kPhaseChannelJoin, "PONG :tok", Error(ErrIOTimeout), past, "irc_channel_join_timeout"},
      {kPhaseWaitingForOffer, "PONG :tok", Error(ErrIOTimeout), past, "irc_dcc_offer_timeout"},
      {kPhaseChannelJoin, "PONG :tok", Error(ErrEOF), past, "irc_channel_join_failed: write PONG: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The context is live here, so the outcome rests on the failure and the limit. Both must agree
    // for a phase time-out: the last row is past its limit but failed with EOF, and stays a write
    // failure.
    EXPECT_EQ(ircWriteError(Context::background(), c.phase, c.line, c.failure, c.limit).text(), c.text);
  }
  auto [ctx, cancel] = withCancel(Context::background());
  cancel.cancel();
  // Cancelling can close the connection under a write, which then fails with ErrConnClosed; the
  // cancelled context has to win over that symptom.
  EXPECT_TRUE(is(ircWriteError(ctx, kPhaseHandshake, "NICK a", Error(ErrConnClosed)), ErrCanceled));
}

TEST(IRCLine, BotMessages) {
  // The literal is split after "\x01" because the "D" and both "C"s of DCC are hex digits. The
  // target "Me" also checks that our nick is compared without regard to case.
  const char* offer =
      ":Bot!b@h PRIVMSG Me :\x01"
      "DCC SEND f 1 2 3\x01";
  EXPECT_TRUE(isSelectedDCCOffer(offer, "bot", "me"));
  // The same offer is refused as a NOTICE, and below when it is addressed to a channel.
  EXPECT_FALSE(
      isSelectedDCCOffer(":Bot!b@h NOTICE me :\x01"
                         "DCC SEND f 1 2 3\x01",
                         "bot", "me"));
  EXPECT_FALSE(
      isSelectedDCCOffer(":Bot!b@h PRIVMSG #chan :\x01"
                         "DCC SEND f 1 2 3\x01",
                         "bot", "me"));
  EXPECT_FALSE(isSelectedDCCOffer(":Other PRIVMSG me :x", "bot", "me"));
  EXPECT_FALSE(isSelectedDCCOffer(": PRIVMSG me :x", "", "me"));  // a blank bot matches nothing

  // The bot and nick arguments are trimmed and compared without case. The text loses its
  // formatting and outer blanks but keeps its capitals, unlike nickServText.
  auto m = selectedBotDirectMessage(":BOT!b@h NOTICE ME :\x02** Sending you pack #1\x02  ", " bot ", "me ");
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.text, "** Sending you pack #1");
  EXPECT_FALSE(selectedBotDirectMessage(":bot JOIN me :x", "bot", "me").found);
  EXPECT_FALSE(selectedBotDirectMessage(":bot NOTICE #c :x", "bot", "me").found);
}

TEST(IRCLine, LoggedLines) {
  std::string out;
  log::setOutput([&](std::string_view l) { out.append(l); });
  // With debug on, the lines from another user and for a blank bot must still stay out of the log.
  setenv("QUILLMOSS_IRC_DEBUG", "1", 1);
  logRelevantIRCLine(kPhaseHandshake, "ERROR :Closing Link: banned", "bot");
  logRelevantIRCLine(kPhaseHandshake, ":srv 433 * bob :in use", "bot");
  logRelevantIRCLine(kPhaseHandshake, ":Bot PRIVMSG me :hi", " BOT ");
  logRelevantIRCLine(kPhaseHandshake, ":user PRIVMSG me :skip me", "bot");
  logRelevantIRCLine(kPhaseHandshake, ":u PRIVMSG me :blank bot", "");
  // The last line is logged with the variable gone, so it must leave nothing in the output.
  unsetenv("QUILLMOSS_IRC_DEBUG");
  logRelevantIRCLine(kPhaseHandshake, ":s NOTICE me :traced only in debug", "bot");
  // The output callback holds a reference to the local string, so it has to be removed before the
  // test returns.
  log::setOutput(nullptr);
  EXPECT_NE(out.find("IRC ERROR during handshake: Closing Link: banned"), std::string::npos);
  EXPECT_NE(out.find("IRC numeric during handshake: :srv 433 * bob :in use"), std::string::npos);
  // The name is logged trimmed and in lower case, whether it was written "Bot" or " BOT ".
  EXPECT_NE(out.find("IRC PRIVMSG during handshake from bot: hi"), std::string::npos);
  EXPECT_EQ(out.find("skip me"), std::string::npos);
  EXPECT_EQ(out.find("blank bot"), std::string::npos);
  EXPECT_EQ(out.find("traced only"), std::string::npos);
}

}  // namespace
}  // namespace qm::download
