// One IRC download is one session on one connection: connect, register (nick collisions, SASL PLAIN),
// identify and join (irc_join.h), request the file and wait for the bot's offer (xdcc_request.h), then hand
// the connection to the DCC receive. The session never reconnects; a new job starts a new session.
//
// Whoever may steer the session is decided by the sender of a line: bans come only from the server,
// identification from NickServ or the server, demands of the bot only from the bot's own messages to us. A
// user in a channel can write anything and must never fail, delay or ban a job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "download/http_download.h"
#include "download/irc/dcc_offer.h"
#include "download/irc/irc_conn.h"
#include "download/irc/irc_line.h"
#include "download/irc/irc_reader.h"
#include "download/irc/secret_redactor.h"
#include "download/irc/xdcc_errors.h"
#include "download/irc/xdcc_options.h"
#include "download/progress.h"

namespace qm::download {

// What the offer wait hands to the DCC receive once it has accepted an offer.
struct DCCHandOver {
  const Context& ctx;
  IRCConn& conn;
  LineReader& reader;
  const std::string& nick;
  const DCCOffer& offer;
  const std::shared_ptr<Progress>& progress;
  const XDCCOptions& options;
  const std::string& destination;
  std::chrono::nanoseconds connectTimeout;
  std::int64_t bytesPerSec;
};

// The DCC side of a session, given at construction so that a test can stand in for it: the destination
// check of an offer and the receive itself.
struct DCCReceiver {
  std::function<qm::Status(const DCCOffer&)> validateDestination;
  std::function<qm::Result<Result>(const DCCHandOver&)> download;
};

// A line from the server itself: no prefix, or one without the "!" of a user's nick!user@host.
bool isServerLine(const IRCLine& line);

// A ban by the network: a NOTICE, ERROR or 465 from the server whose text says "g-lined", "g:line", or
// "banned" together with "closing link". Anything a user writes is an ordinary line.
std::optional<IRCGLineError> parseIRCGLine(std::string_view line);

// The bound on how often one session identifies again or waits for channel time on a bot's demand.
inline constexpr int kMaxReidentifications = 3;
inline constexpr int kMaxChannelTimeWaits = 3;
// The longest channel time a bot may make us wait before requesting again.
inline constexpr std::chrono::nanoseconds kMaxChannelTimeWait = std::chrono::minutes(15);

// The state of one session on its connection, shared by its phases.
struct IRCSession {
  XDCCOptions options;  // normalised
  std::string host;     // resolved server host, names the network in log lines
  std::unique_ptr<IRCConn> conn;
  std::unique_ptr<LineReader> reader;
  // The nick the session is known by: the nick last sent, or the one the server renamed us to. Offers,
  // notices and mode lines are matched against it; the nick stored for the network stays as selected.
  std::string nick;
  std::vector<std::string> candidates;
  std::size_t candidate = 0;
  bool saslStarted = false;
  std::set<std::string> handledChannels;  // lower case
  int reidentifications = 0;
  int channelTimeWaits = 0;
  // Cleared from the network's text where it enters a log line, a trace or an error.
  SecretRedactor secrets;

  // Set by the first write of write() that failed: the connection is then of no more use.
  bool writeFailed = false;

  // Every write waits at most kIRCWriteTimeout, and not past limit when given (the deadline of the phase that
  // writes), so that a server that stopped reading cannot hold a phase past its deadline.
  qm::Status send(std::string_view line, IRCConn::TimePoint limit = {}) const {
    return writeIRCLine(*conn, line, limit);
  }
  // send for a line of a phase that cannot go on without it: a failure ends the phase at once with
  // ircWriteError, rather than leaving it to wait on a server that will never hear us.
  qm::Status write(const Context& ctx, std::string_view phase, std::string_view line,
                   IRCConn::TimePoint limit = {});
  // Takes the new nick of a NICK line whose source is our nick (services that rename a nick left
  // unidentified, a server that resolves a collision); false for any other line.
  bool followNickChange(const IRCLine& line);
  // Answers a PING line with its token through write; nothing for any other line.
  std::optional<qm::Status> answerPing(const Context& ctx, std::string_view phase, std::string_view line,
                                       IRCConn::TimePoint limit = {});
  // The ban of a G-line (parseIRCGLine), its message cleared of the secrets; nothing for any other line.
  std::optional<Error> gLine(std::string_view line) const;
  // readIRCLineForPhase on the session's reader.
  qm::Result<std::string> readForPhase(const Context& ctx, IRCConn::TimePoint deadline, std::string& last,
                                       std::string_view phase) const {
    return readIRCLineForPhase(ctx, *reader, deadline, last, phase, secrets);
  }
};

// The phase of the NickServ identification, in the error of a failed write.
inline constexpr std::string_view kPhaseIdentify = "nickserv_identify";
// How many other nicks registration tries when the server refuses ours, before it gives up with
// ErrNickUnavailable.
inline constexpr int kMaxNickCollisions = 10;

// Registration up to the server's welcome: NICK and USER, collisions, SASL PLAIN, PINGs and G-lines. Calls
// OnNickSelected with the nick the server accepted.
qm::Status registerIRCSession(const Context& ctx, IRCSession& s);

// The whole session with normalised options. The progress returned is the one the transfer counted into
// (made here when none was given); none after a file-name mismatch.
DownloadOutcome runXDCCSession(const Context& ctx, const std::string& destination, std::int64_t bytesPerSec,
                               std::shared_ptr<Progress> progress, XDCCOptions options,
                               const DCCReceiver& receiver);

}  // namespace qm::download
