// Our side of an IRC session with the in-process fake peer: a connected IRCConn and its line reader, for the
// DCC tests that play the bot.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "download/irc/irc_conn.h"
#include "download/irc/irc_reader.h"
#include "support/fake_irc_peer.h"

namespace qm::testing {

struct IrcSide {
  FakeIrcPeer peer;
  std::unique_ptr<download::IRCConn> conn;
  std::unique_ptr<download::LineReader> reader;
  // peerReceiveBuffer > 0 shrinks the fake server's receive buffer (FakeIrcPeer::shrinkReceiveBuffer).
  explicit IrcSide(int peerReceiveBuffer = 0) {
    if (peerReceiveBuffer > 0) peer.shrinkReceiveBuffer(peerReceiveBuffer);
    auto c = download::dialTCP(Context::background(), "127.0.0.1", peer.port(), std::chrono::seconds(5));
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE(peer.accept());
    if (!c) return;
    conn = std::move(*c);
    reader = std::make_unique<download::LineReader>(*conn);
  }
};

}  // namespace qm::testing
