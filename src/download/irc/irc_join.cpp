/*
 * Takes a registered session into its channels: it proves the nick to NickServ, then joins one
 * channel at a time. identifyAfterRegistration runs the full handshake or sends a custom command;
 * joinRequiredChannels hands single channels to waitForChannelJoins. Both waiting loops read a
 * line, answer a PING, follow a rename of our nick and then judge the line, because the judging
 * compares names with s.nick. The session also keeps the set of channels already handled, so a
 * second call skips them.
 */
#include "download/irc/irc_join.h"

#include <map>

#include "base/log.h"
#include "base/text.h"
#include "download/irc/irc_notices.h"
#include "download/irc/xdcc_errors.h"
#include "download/irc/xdcc_request.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

bool isRefusal(const IRCLine& p) {
  static constexpr std::string_view refusals[] = {"403", "405", "471", "473", "474", "475", "477", "486"};
  for (auto r : refusals) {
    if (p.command == r) return true;
  }
  return false;
}

// The text a refusal explains itself with.
std::string_view reasonText(const IRCLine& p, std::string_view line) {
  return p.hasTrailing ? std::string_view(p.trailing) : line;
}

// The pending channel a server line names among its parameters, or pending.end().
std::map<std::string, std::string>::iterator namedChannel(std::map<std::string, std::string>& pending,
                                                          const IRCLine& p) {
  // arg gives empty text both for an empty parameter and past the end, so the loop stops only when
  // i has also reached params.size(). In "477 me #chan :text" it looks up "me", then "#chan" at i
  // = 1.
  for (std::size_t i = 0;; ++i) {
    std::string_view a = p.arg(i);
    if (a.empty() && i >= p.params.size()) return pending.end();
    auto it = pending.find(toLower(a));
    if (it != pending.end()) return it;
  }
}

}  // namespace

qm::Status performNickServIdentifyHandshake(const Context& ctx, IRCSession& s, std::string_view label,
                                            std::string_view password, IRCConn::TimePoint* outerDeadline) {
  // Services would read a piece of it as the account and echo it back: it never leaves.
  if (auto st = checkNickServPassword(password); !st) return st;
  log::printf("attempting nickserv identify for {}", label);
  if (auto st = s.write(ctx, kPhaseIdentify, fmt::format("PRIVMSG NickServ :IDENTIFY {}", password)); !st)
    return st;
  auto deadline = IRCConn::Clock::now() + kIdentifyTimeout;
  // The outer deadline only moves later: one 5 s away becomes about 20 s, one 60 s away stays.
  if (outerDeadline != nullptr && *outerDeadline < deadline) *outerDeadline = deadline;
  for (;;) {
    auto line = readIRCLineWithDeadline(ctx, *s.reader, deadline);
    if (!line) return fail(line.error());
    // answerPing gives a value only for a PING; the value is the result of the answer, and a
    // failed one ends the handshake.
    if (auto st = s.answerPing(ctx, kPhaseIdentify, *line, deadline)) {
      if (!*st) return *st;
      continue;
    }
    // Services rename a nick left unidentified too long; what they say next goes to the new nick.
    if (s.followNickChange(parseIRCLine(*line))) continue;
    if (isNickServSource(*line, s.nick))
      ircDebugf("nickserv handshake line from {}: {}", label, nickServText(s.secrets(*line)));
    if (isNickServIdentifySuccess(*line, s.nick)) {
      log::printf("nickserv identify acknowledged for {}", label);
      return ok();
    }
    if (isIdentifiedModeLine(*line, s.nick)) {
      log::printf("nickserv marked nick as identified for {}", label);
      return ok();
    }
    // Before the prompt test: "identify failed" contains "identify".
    if (isNickServIdentifyFailure(*line, s.nick))
      return fail(Error::withIdentity(ErrNickServIdentifyFailed,
                                      "nickserv identify failed: " + s.secrets(trim(*line))));
  }
}

qm::Status identifyAfterRegistration(const Context& ctx, IRCSession& s) {
  const XDCCOptions& o = s.options;
  if (!identifiesAfterRegistration(o)) return ok();
  // A custom command carries the password as its last word, as IDENTIFY does.
  if (auto st = checkNickServPassword(o.NickServPassword); !st) return st;
  std::string command = trim(o.NickServCommand);
  if (command.empty() || equalFold(command, "IDENTIFY")) {
    if (auto st = performNickServIdentifyHandshake(ctx, s, s.host, o.NickServPassword, nullptr); !st)
      return st;
    log::printf("initial nickserv identify succeeded for {}", s.host);
    return ok();
  }
  // The pause ends early when ctx ends, and then the password is not sent.
  if (!ctx.wait_for(2s)) return fail(ctx.errOrCanceled());
  // Success here means just that the line was written; a wrong password shows up later, if at all.
  return s.write(ctx, kPhaseIdentify, fmt::format("PRIVMSG NickServ :{} {}", command, o.NickServPassword));
}

qm::Status joinRequiredChannels(const Context& ctx, IRCSession& s) {
  std::vector<std::string> list = s.options.Channels;
  if (!trimSpace(s.options.Channel).empty()) list.push_back(s.options.Channel);
  for (const auto& entry : list) {
    std::string ch = trim(entry);
    // insert tests and records in one step, before the join. With Channels {"#A", "#b"} and
    // Channel "#a", the last one meets the key "#a" left by "#A", and no third JOIN goes out.
    if (ch.empty() || !s.handledChannels.insert(toLower(ch)).second) continue;
    if (auto st = waitForChannelJoins(ctx, s, s.options.ConnectTimeout, {ch}); !st) return st;
  }
  return ok();
}

qm::Status waitForChannelJoins(const Context& ctx, IRCSession& s, std::chrono::nanoseconds timeout,
                               const std::vector<std::string>& channels) {
  std::map<std::string, std::string> pending;  // lower case -> as sent
  for (const auto& entry : channels) {
    std::string ch = trim(entry);
    if (ch.empty() || pending.contains(toLower(ch))) continue;
    ircDebugf("Joining channel: {}", ch);
    if (auto st = s.send("JOIN " + ch); !st) {
      // A send that fails once ctx is canceled reports the cancellation, so the caller does not
      // take it for a network failure.
      if (ctx.canceled()) return fail(ctx.errOrCanceled());
      return fail(Error::wrap(st.error(), fmt::format("irc_join_send_failed: channel={}: %w", ch)));
    }
    pending.emplace(toLower(ch), ch);
  }
  if (pending.empty()) return ok();
  if (timeout <= 0ns) timeout = 30s;
  // One deadline covers every channel of this call; joinRequiredChannels passes one channel per
  // call, so there each gets the full time.
  auto deadline = addSat(IRCConn::Clock::now(), timeout);
  std::string last;
  while (!pending.empty()) {
    auto line = s.readForPhase(ctx, deadline, last, kPhaseChannelJoin);
    if (!line) return fail(line.error());
    if (auto g = s.gLine(*line)) return fail(*g);
    if (auto st = s.answerPing(ctx, kPhaseChannelJoin, *line, deadline)) {
      if (!*st) return *st;
      continue;
    }
    logRelevantIRCLine(kPhaseChannelJoin, s.secrets(*line), s.options.Bot);
    IRCLine p = parseIRCLine(*line);
    if (s.followNickChange(p)) continue;
    bool ours = p.command == "JOIN" && equalFold(p.senderNick(), s.nick);
    // 366 (end of the names list) follows our own JOIN; its channel is the second parameter.
    bool namesEnd = p.command == "366" && isServerLine(p);
    if (ours || namesEnd) {
      // arg(0) finds the channel in both "JOIN #c" and "JOIN :#c". Once our JOIN has removed it,
      // the later 366 finds nothing and is ignored.
      auto it = pending.find(toLower(ours ? p.arg(0) : p.arg(1)));
      if (it != pending.end()) {
        ircDebugf("Joined channel: {}", it->second);
        pending.erase(it);
      }
      continue;
    }
    if (isRefusal(p) && isServerLine(p)) {
      // These two numerics count as a missing identification only when their text says so;
      // otherwise they are a plain rejection like the rest.
      if ((p.command == "477" || p.command == "486") && isAuthRequiredMessage(reasonText(p, *line))) {
        Error err = joinAuthRequiredError(s.secrets(*line));
        auto it = namedChannel(pending, p);
        if (it != pending.end()) err = Error::wrapText(err, err.text() + "; channel=" + it->second);
        return fail(err);
      }
      // One refusal ends the whole call, even while other channels are pending.
      return fail("irc_join_rejected: " + s.secrets(trim(*line)));
    }
    if (p.command == "ERROR" && isServerLine(p))
      return fail("irc_error_during_channel_join: " + s.secrets(trim(*line)));
  }
  return ok();
}

}  // namespace qm::download
