// After the welcome: NickServ identification and the channels the bot requires, joined one at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_session.h"

namespace qm::download {

inline constexpr std::chrono::seconds kIdentifyTimeout{20};

// Sends IDENTIFY to NickServ and waits up to 20 s for its verdict; an outer deadline that lies before the
// verdict's is moved to it. Success is NickServ's acknowledgement or the +r mode set on our nick by the
// server or NickServ; nothing a user writes counts. label names the network in log lines.
qm::Status performNickServIdentifyHandshake(const Context& ctx, IRCSession& s, std::string_view label,
                                            std::string_view password, IRCConn::TimePoint* outerDeadline);

// The identification right after registration: only with NickServ on, a password, and SASL off. A custom
// command is sent after 2 s without waiting for an answer.
qm::Status identifyAfterRegistration(const Context& ctx, IRCSession& s);

// Joins the prerequisite channels and then the main channel, each once per session, one after the other.
qm::Status joinRequiredChannels(const Context& ctx, IRCSession& s);

// Sends JOIN for each channel and waits until the server confirms every one (our own JOIN, or the end of
// the names list), a refusal, an ERROR, a G-line or the time-out (30 s when not positive).
qm::Status waitForChannelJoins(const Context& ctx, IRCSession& s, std::chrono::nanoseconds timeout,
                               const std::vector<std::string>& channels);

}  // namespace qm::download
