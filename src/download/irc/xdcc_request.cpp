#include "download/irc/xdcc_request.h"

#include <algorithm>
#include <charconv>
#include <regex>

#include "base/log.h"
#include "base/saturate.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "download/irc/irc_join.h"
#include "download/irc/irc_notices.h"
#include "download/irc/xdcc_errors.h"
#include "download/irc/xdcc_name_match.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;
using Clock = IRCConn::Clock;

std::string collapseLower(std::string_view text) {
  return toLower(join(fields(text), " "));
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains(text, p); });
}

std::string roundedSeconds(std::chrono::nanoseconds d) {
  return formatDuration(std::chrono::round<std::chrono::seconds>(d));
}

bool isNumericMethod(const XDCCOptions& o) {
  return o.DownloadMethod.empty() || o.DownloadMethod == "xdcc_numeric";
}

// The text of a line that may steer the offer wait: the bot's message to us, NickServ's, or a server
// numeric. Anything else (a user in a channel, a notice from another nick) has no say.
std::optional<std::string> steeringText(const IRCSession& s, std::string_view line, const IRCLine& p) {
  if (BotMessage m = selectedBotDirectMessage(line, s.options.Bot, s.nick); m.found) return m.text;
  if (isNickServSource(line, s.nick)) return nickServText(line);
  if (p.isNumeric() && isServerLine(p)) return stripIRCFormatting(p.hasTrailing ? p.trailing : line);
  return std::nullopt;
}

struct Steering {
  bool identify = false;                                // an identified nick is demanded
  std::optional<std::chrono::nanoseconds> channelTime;  // a waiting time in the channel is demanded
};

Steering readSteering(const IRCSession& s, std::string_view line, const IRCLine& p) {
  Steering out;
  auto text = steeringText(s, line, p);
  if (!text) return out;
  bool authNumeric = isServerLine(p) && (p.command == "477" || p.command == "486");
  out.identify = authNumeric || isAuthRequiredMessage(*text);
  if (!out.identify) {
    std::string lower = lowerUnicode(*text);
    if (contains(lower, "must be in the channel for at least"))
      out.channelTime =
          std::clamp<std::chrono::nanoseconds>(parseWaitDuration(lower, 120s), 0ns, kMaxChannelTimeWait);
  }
  return out;
}

// The bot's word that it still holds a request of ours, one of a session that died before the offer came:
// it will not answer this request until that one is withdrawn or has run out on the bot's side.
bool isPendingRequestNotice(std::string_view text) {
  return containsAny(collapseLower(text), {"already requested", "dcc pending", "pending dcc"});
}

// How often one wait withdraws the bot's pending request and asks again, and the pause between the two, so
// that the bot has dropped the old request before the new one comes.
constexpr int kMaxPendingCancels = 2;
constexpr auto kPendingResendPause = 2s;

// A bot that takes no withdrawal holds the old request until it runs out on its side, minutes after the
// session died. Within the same wait the request is then made again now and then, so that the first one after
// the bot let go gets the offer; far enough apart that a bot's flood guard (which silently ignores a host
// whose requests come more often than about one per 10 s) is not tripped, and without moving the deadline.
std::chrono::nanoseconds pendingRetryPause(std::chrono::nanoseconds offerTimeout) {
  return std::clamp<std::chrono::nanoseconds>(offerTimeout / 4, kPendingResendPause, 30s);
}

struct OfferName {
  NameMatch match;
  std::string expected;
  std::string offered;
};

OfferName judgeOfferName(const XDCCOptions& o, const DCCOffer& offer) {
  bool command = o.DownloadMethod == "irc_command";
  OfferName n{
      .match = {}, .expected = command ? o.Filename : trim(o.Filename), .offered = trim(offer.Filename)};
  n.match = command ? NameMatch{.match = offer.Filename == n.expected, .rule = "exact"}
                    : filenameMatchDetailed(n.expected, n.offered);
  return n;
}

// Decides an offer of the bot whose name matched; every way ends the session.
DownloadOutcome acceptOffer(const Context& ctx, IRCSession& s, const DCCOffer& offer, const OfferName& name,
                            const std::string& destination, std::int64_t bytesPerSec,
                            std::shared_ptr<Progress> progress, const DCCReceiver& receiver) {
  const XDCCOptions& o = s.options;
  DownloadOutcome out;
  out.progress = progress;
  if (name.match.rule != "exact")
    log::printf("XDCC filename accepted via fuzzy match: expected={} offered={} rule={}",
                quote(name.expected), quote(s.secrets(name.offered)), name.match.rule);
  if (!o.SkipDCCDestinationCheck && receiver.validateDestination) {
    if (auto st = receiver.validateDestination(offer); !st) {
      if (auto c = cancelRejectedXDCCOffer(s); !c)
        log::printf("XDCC CANCEL not sent to {}: {}", o.Bot, c.error());
      out.error = st.error();
      return out;
    }
  }
  if (offer.isReverse() && !o.ReverseDCCEnabled) {
    log::printf("reverse dcc offer from {} on {} rejected: reverse dcc is disabled", o.Bot, s.host);
    Error sentinel(ErrReverseDCCDisabled);
    out.error = Error::wrapText(sentinel, fmt::format("{}: reverse_dcc_disabled", sentinel.text()));
    return out;
  }
  // A negative size announces nothing: the counter shows it as unknown, as the resume record does.
  const std::int64_t size = std::max<std::int64_t>(0, offer.Size);
  if (progress) {
    progress->beginTransfer(size);
  } else {
    progress = NewProgress(size);
  }
  out.progress = progress;
  if (!receiver.download) {
    out.error = Error("dcc_receive_unavailable");
    return out;
  }
  auto r = receiver.download(DCCHandOver{.ctx = ctx,
                                         .conn = *s.conn,
                                         .reader = *s.reader,
                                         .nick = s.nick,
                                         .offer = offer,
                                         .progress = progress,
                                         .options = o,
                                         .destination = destination,
                                         .connectTimeout = o.DCCConnectTimeout,
                                         .bytesPerSec = bytesPerSec});
  if (r) {
    out.result = *r;
  } else {
    out.error = r.error();
    // The bot may still hold the offer we did not read; withdrawn, it does not stand in the way of the next
    // attempt's request.
    if (is(r.error(), ErrDCCResumeNotAcknowledged) || is(r.error(), ErrDCCResumeAcceptMismatch) ||
        is(r.error(), ErrDCCResumeInDoubtUnsized))
      (void)cancelRejectedXDCCOffer(s);
  }
  return out;
}

}  // namespace

IRCConn::TimePoint addSat(IRCConn::TimePoint t, std::chrono::nanoseconds d) {
  if (d <= 0ns) return t;
  auto room = IRCConn::TimePoint::max() - t;
  if (d >= room) return IRCConn::TimePoint::max();
  return t + std::chrono::duration_cast<IRCConn::Clock::duration>(d);
}

std::string ircRequestLine(const XDCCOptions& o) {
  if (o.DownloadMethod == "irc_command")
    return fmt::format("PRIVMSG {} :{}", o.CommandTarget, o.DownloadCommand);
  return fmt::format("PRIVMSG {} :XDCC SEND {}", o.Bot, o.Package);
}

IRCOfferWait::IRCOfferWait(std::chrono::nanoseconds base, TimePoint start)
    : start_(start), base_(base > 0ns ? base : kDefaultOfferTimeout) {
  deadline_ = addSat(start_, base_);
}

std::string_view IRCOfferWait::state() const {
  if (queued_) return "queued";
  if (accepted_) return "accepted";
  return "unconfirmed";
}

std::string_view IRCOfferWait::observe(std::string_view line, std::string_view nick, const XDCCOptions& o) {
  BotMessage m = selectedBotDirectMessage(line, o.Bot, nick);
  if (!m.found) return {};
  std::string text = collapseLower(m.text);
  bool queueNotice =
      containsAny(text, {"you are queued", "you have been queued", "you are in queue", "your pack is queued",
                         "added to queue", "queue position", "all slots are full"});
  if (queueNotice) {
    if (queued_) return {};
    queued_ = true;
    // 15/2 of the base, on whole nanoseconds, held at the largest duration.
    auto ext = std::chrono::nanoseconds(mulSat(base_.count(), 15) / 2);
    deadline_ = std::max(deadline_, addSat(start_, ext));
    return "queued";
  }
  if (accepted_ || queued_) return {};
  static const std::regex sendingPack(R"(\bsending\s+you\s+pack\s+#(\d+)\b)", std::regex::icase);
  std::smatch found;
  std::string original = m.text;
  bool accepted = false;
  if (std::regex_search(original, found, sendingPack)) {
    std::int64_t n = 0;
    const std::string digits = found[1].str();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    accepted = o.DownloadMethod != "irc_command" && ec == std::errc() &&
               end == digits.data() + digits.size() && n == o.Package;
  } else if (o.DownloadMethod == "irc_command") {
    accepted = contains(text, "sending you") && !o.Filename.empty() && contains(original, o.Filename);
  }
  if (!accepted) return {};
  accepted_ = true;
  auto ext = std::chrono::nanoseconds(mulSat(base_.count(), 3) / 2);
  deadline_ = std::max(deadline_, addSat(start_, ext));
  return "accepted";
}

qm::Status cancelRejectedXDCCOffer(const IRCSession& s, IRCConn::TimePoint limit) {
  if (!isNumericMethod(s.options) || trimSpace(s.options.Bot).empty()) return ok();
  return s.send(fmt::format("PRIVMSG {} :XDCC CANCEL", s.options.Bot), limit);
}

DownloadOutcome requestAndReceive(const Context& ctx, IRCSession& s, const std::string& destination,
                                  std::int64_t bytesPerSec, std::shared_ptr<Progress> progress,
                                  const DCCReceiver& receiver) {
  const XDCCOptions& o = s.options;
  DownloadOutcome out;
  out.progress = progress;
  const std::string request = ircRequestLine(o);
  auto requestError = [&](const Error& e) {
    return ctx.canceled() ? ctx.errOrCanceled() : Error::wrap(e, "xdcc_request_send_failed: %w");
  };
  if (auto st = s.send(request); !st) {
    out.error = requestError(st.error());
    return out;
  }
  ircDebugf("IRC download request sent: bot={} method={} target={} package={}", o.Bot, o.DownloadMethod,
            o.CommandTarget, o.Package);

  IRCOfferWait wait(o.OfferTimeout);
  auto readDeadline = wait.deadline();
  // While the bot's demanded channel time runs, lines are still read: PINGs, bans and offers go on.
  std::optional<IRCConn::TimePoint> resendAt;
  // Whether the resend at resendAt starts a new wait (a withdrawal, a channel time), or only asks again.
  bool resendRestartsTheWait = true;
  std::string last;
  // An offer of another file: most likely one the bot still owed a session of ours that died. Ours may
  // follow it, so it is only reported when the wait ends without ours.
  std::optional<XDCCFilenameMismatchError> setAside;
  bool pendingSeen = false;
  int pendingCancels = 0;
  ircDebugf("XDCC request sent: awaiting DCC offer (timeout={}, state={})", formatDuration(wait.base()),
            wait.state());

  auto timeout = [&] {
    log::printf("XDCC offer timeout: bot={} state={} waited={}", o.Bot, wait.state(),
                roundedSeconds(Clock::now() - wait.start()));
    // The deadline has passed: the withdrawal goes out if the server takes it now, and waits for nothing.
    (void)cancelRejectedXDCCOffer(s, readDeadline);
    if (pendingSeen) {
      out.error = Error(ErrXDCCRequestPending);
    } else if (setAside) {
      out.progress = nullptr;
      out.error = setAside->error();
    } else {
      out.error = Error(ErrDCCOfferTimeout);
    }
    return out;
  };
  // A failed write in the wait ends it at once; one that ran into the offer deadline is the time-out.
  auto endOnWriteFailure = [&](const Error& e) {
    if (is(e, ErrDCCOfferTimeout)) return timeout();
    out.error = e;
    return out;
  };
  auto resend = [&]() -> qm::Status {
    auto st = s.send(request, readDeadline);
    if (st) return st;
    if (Clock::now() >= readDeadline && is(st.error(), ErrIOTimeout)) return fail(ErrDCCOfferTimeout);
    return fail(requestError(st.error()));
  };

  for (;;) {
    auto now = Clock::now();
    if (resendAt && now >= *resendAt) {
      resendAt.reset();
      if (auto st = resend(); !st) return endOnWriteFailure(st.error());
      if (resendRestartsTheWait) {
        wait = IRCOfferWait(o.OfferTimeout);
        readDeadline = std::max(readDeadline, wait.deadline());
      }
      resendRestartsTheWait = true;
      continue;
    }
    if (now >= readDeadline) return timeout();
    auto line = s.readForPhase(ctx, resendAt ? std::min(readDeadline, *resendAt) : readDeadline, last,
                               kPhaseWaitingForOffer);
    if (!line) {
      if (is(line.error(), ErrDCCOfferTimeout)) continue;  // the loop head tells a resend from the time-out
      out.error = line.error();
      return out;
    }
    logRelevantIRCLine(kPhaseWaitingForOffer, s.secrets(*line), o.Bot);
    if (auto g = s.gLine(*line)) {
      out.error = *g;
      return out;
    }
    if (auto st = s.answerPing(ctx, kPhaseWaitingForOffer, *line, readDeadline)) {
      if (!*st) return endOnWriteFailure(st->error());
      continue;
    }
    IRCLine p = parseIRCLine(*line);
    // A bot offers to the nick we are known by now, not to the one we registered with.
    if (s.followNickChange(p)) continue;
    Steering steer = readSteering(s, *line, p);
    if (steer.identify) {
      if (trimSpace(o.NickServPassword).empty() || o.SASLEnabled ||
          s.reidentifications >= kMaxReidentifications) {
        out.error = joinAuthRequiredError(s.secrets(*line));
        return out;
      }
      // The bot's demand is not the reason then: the password would fail every attempt alike.
      if (auto st = checkNickServPassword(o.NickServPassword); !st) {
        out.error = st.error();
        return out;
      }
      ++s.reidentifications;
      log::printf("bot requires identified nick on {}; retrying nickserv identify", s.host);
      if (auto st = performNickServIdentifyHandshake(ctx, s, s.host, o.NickServPassword, &readDeadline);
          !st) {
        // A connection we can no longer write to says nothing about the nick.
        out.error = s.writeFailed ? st.error() : joinAuthRequiredError(s.secrets(*line));
        return out;
      }
      log::printf("retrying xdcc request after successful identification on {}", s.host);
      resendAt.reset();
      wait = IRCOfferWait(o.OfferTimeout);
      readDeadline = wait.deadline();
      if (auto st = resend(); !st) return endOnWriteFailure(st.error());
      continue;
    }
    if (steer.channelTime) {
      if (s.channelTimeWaits >= kMaxChannelTimeWaits) {
        log::printf("bot on {} demands channel time again; not waiting a further time", s.host);
        continue;
      }
      ++s.channelTimeWaits;
      now = Clock::now();
      resendAt = addSat(now, *steer.channelTime);
      resendRestartsTheWait = true;
      readDeadline = std::max(readDeadline, addSat(*resendAt, 15s));
      log::printf("bot {} requires channel time on {}: requesting again in {}", o.Bot, s.host,
                  roundedSeconds(*steer.channelTime));
      continue;
    }
    if (BotMessage m = selectedBotDirectMessage(*line, o.Bot, s.nick);
        m.found && isPendingRequestNotice(m.text)) {
      pendingSeen = true;
      if (!isNumericMethod(o)) continue;
      if (pendingCancels >= kMaxPendingCancels) {
        if (!resendAt) {
          resendAt = addSat(Clock::now(), pendingRetryPause(wait.base()));
          resendRestartsTheWait = false;
          log::printf("bot {} still holds an earlier request on {}: requesting again in {}", o.Bot, s.host,
                      roundedSeconds(*resendAt - Clock::now()));
        }
        continue;
      }
      ++pendingCancels;
      log::printf("bot {} still holds an earlier request on {}: withdrawing it and requesting again", o.Bot,
                  s.host);
      if (auto st = cancelRejectedXDCCOffer(s, readDeadline); !st)
        return endOnWriteFailure(
            ircWriteError(ctx, kPhaseWaitingForOffer, "PRIVMSG " + o.Bot, st.error(), readDeadline));
      resendAt = addSat(Clock::now(), kPendingResendPause);
      resendRestartsTheWait = true;
      readDeadline = std::max(readDeadline, *resendAt);
      continue;
    }
    if (std::string_view state = wait.observe(*line, s.nick, o); !state.empty()) {
      now = Clock::now();
      // A notice for a request whose wait began long ago must not move the deadline into the past.
      if (wait.deadline() > now) readDeadline = wait.deadline();
      log::printf("XDCC request {}: bot={} waiting for DCC offer (deadline in {})", state, o.Bot,
                  roundedSeconds(readDeadline - now));
      continue;
    }
    if (!contains(*line, "DCC SEND") || !isSelectedDCCOffer(*line, o.Bot, s.nick)) continue;
    auto offer = parseDCCSendLine(*line);
    if (!offer) continue;
    OfferName name = judgeOfferName(o, *offer);
    if (!name.match.match) {
      log::printf("XDCC offer of another file set aside, waiting on: expected={} offered={}",
                  quote(name.expected), quote(s.secrets(name.offered)));
      setAside = XDCCFilenameMismatchError{.Expected = name.expected, .Offered = s.secrets(name.offered)};
      continue;
    }
    return acceptOffer(ctx, s, *offer, name, destination, bytesPerSec, std::move(progress), receiver);
  }
}

}  // namespace qm::download
