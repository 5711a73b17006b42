// The request to the bot and the wait for its DCC offer: a deadline that the bot's queue and acceptance
// notices move later, identification and channel time when the bot demands them, the check of the offered
// file, and the hand-over to the DCC receive.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "download/irc/irc_session.h"

namespace qm::download {

std::string ircRequestLine(const XDCCOptions& options);

// One wait for an offer after one request.
class IRCOfferWait {
 public:
  using Clock = IRCConn::Clock;
  using TimePoint = IRCConn::TimePoint;

  // Starts now; a base that is not positive means 120 s.
  explicit IRCOfferWait(std::chrono::nanoseconds base, TimePoint start = Clock::now());

  // "queued", "accepted" or "unconfirmed".
  std::string_view state() const;
  // A notice of the bot to nick that queues or accepts the request moves the deadline later and returns the
  // new state; anything else returns empty text.
  std::string_view observe(std::string_view line, std::string_view nick, const XDCCOptions& options);

  TimePoint start() const { return start_; }
  TimePoint deadline() const { return deadline_; }
  std::chrono::nanoseconds base() const { return base_; }

 private:
  TimePoint start_;
  TimePoint deadline_;
  bool accepted_ = false;
  bool queued_ = false;
  std::chrono::nanoseconds base_;
};

// t + d, held at the latest representable time.
IRCConn::TimePoint addSat(IRCConn::TimePoint t, std::chrono::nanoseconds d);

// Withdraws a numeric request ("XDCC CANCEL"); a command request has nothing to withdraw. The write waits
// no later than limit when one is given.
qm::Status cancelRejectedXDCCOffer(const IRCSession& s, IRCConn::TimePoint limit = {});

// Sends the request and waits for an acceptable offer, which it hands to the receiver.
DownloadOutcome requestAndReceive(const Context& ctx, IRCSession& s, const std::string& destination,
                                  std::int64_t bytesPerSec, std::shared_ptr<Progress> progress,
                                  const DCCReceiver& receiver);

}  // namespace qm::download
