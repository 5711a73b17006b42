// The keep-alive watch's reading of the IRC lines it sees during a DCC transfer: which KICK loses a required
// channel, the nick it follows, and what its log line lets out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "download/irc/irc_watch.h"
#include "irc_side.h"
#include "support/log_capture.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

TEST(KickedFromRequiredChannel, OnlyTheKicksChannelAndTargetDecide) {
  const std::vector<std::string> watched = {"#pre", "#main"};
  struct Row {
    const char* line;
    bool lost;
  } rows[] = {
      {":op!o@h KICK #pre alice :bye", true},
      {":op!o@h KICK #PRE Alice :bye", true},
      {":op!o@h KICK #main alice", true},
      {":op!o@h KICK #pre :alice", true},
      // Our nick and a watched channel in the reason only: someone else was kicked.
      {":op!o@h KICK #pre victim :see KICK #pre alice", false},
      {":op!o@h KICK #other victim :KICK #pre alice", false},
      {":op!o@h KICK #pre victim", false},
      {":op!o@h KICK #other alice :bye", false},
      // Words that look like a KICK in anything else.
      {":mallory!m@h PRIVMSG #pre :KICK #pre alice", false},
      {":mallory!m@h NOTICE alice :x KICK #pre alice", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(kickedFromRequiredChannel(r.line, "alice", watched), r.lost);
  }
  EXPECT_FALSE(kickedFromRequiredChannel(":op!o@h KICK #pre alice :bye", "alice", {}));
}

// One watch over the fake peer's connection; the data connection is a second one that the watch closes when
// the channel is lost.
struct Watched {
  testing::IrcSide irc;
  testing::IrcSide data;

  // Lines fed before a PING have been read once its PONG is back.
  void settle() {
    irc.peer.feed("PING :settle");
    EXPECT_TRUE(irc.peer.expectSent("PONG :settle"));
  }
};

TEST(DCCWatchNick, FollowsOurRenameAndLogsKicksWithoutSecrets) {
  testing::LogCapture log;
  Watched w;
  SecretRedactor secrets;
  secrets.add("hunter2");
  DCCIRCWatch watch(Context::background(), *w.irc.reader, *w.data.conn, "alice", {"#pre"}, secrets);
  w.irc.peer.feed(":op!o@h KICK #pre victim :see KICK #pre alice");
  w.irc.peer.feed(":bob!b@h NICK alice2");  // another user's change is not ours
  w.irc.peer.feed(":op!o@h KICK #pre alice2 :bye");
  w.irc.peer.feed(":alice!q@h NICK :Guest31337");
  w.irc.peer.feed(":op!o@h KICK #pre alice :an old nick is nobody");
  w.settle();
  EXPECT_FALSE(w.data.conn->closedByUs());
  w.irc.peer.feed(":op!o@h KICK #pre Guest31337 :your password hunter2 is weak");
  // The kick ends the transfer by closing its connection; the watch is stopped once it has, since a stop
  // that comes first ends the watch before it reads the line.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!w.data.conn->closedByUs() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto err = watch.stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "irc_required_channel_lost: kicked_from_prerequisite");
  EXPECT_TRUE(w.data.conn->closedByUs());
  EXPECT_EQ(log.count("IRC required channel kicked during DCC: "), 1) << log.text();
  EXPECT_EQ(log.count(":op!o@h KICK #pre Guest31337 :your password [redacted] is weak"), 1) << log.text();
  EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace qm::download
