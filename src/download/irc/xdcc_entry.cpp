/*
 * Takes an IRC download job from raw options to a finished outcome. DownloadXDCCToFile normalises
 * and checks the options, prepares the destination directory, clears leftover temporary files and
 * hands over to runXDCCSession; a failed session is logged with the normalised values. The
 * receiver passed along supplies the destination check and the actual transfer, and the shorter
 * overload fills in the default one. Failures travel in the outcome's error field, together with
 * the caller's progress object.
 */
#include "download/irc/xdcc_entry.h"

#include <charconv>
#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "download/instruction.h"
#include "download/irc/dcc_destination.h"
#include "download/irc/dcc_partial.h"
#include "download/irc/dcc_receive.h"
#include "download/irc/rules/network.h"
#include "download/irc/rules/nick.h"

namespace qm::download {
namespace {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and a blank one look the same to the callers: both give empty text.
  return v == nullptr ? std::string() : trim(v);
}

void applyEnvironment(XDCCOptions& o) {
  std::string reverse = toLower(envTrimmed("QUILLMOSS_DCC_REVERSE_ENABLED"));
  // This switch overrides the option in both directions, while the variables below only fill in
  // what the options leave blank. Any other word, or none, keeps the option as it was.
  if (reverse == "1" || reverse == "on" || reverse == "yes" || reverse == "true") o.ReverseDCCEnabled = true;
  if (reverse == "0" || reverse == "no" || reverse == "off" || reverse == "false")
    o.ReverseDCCEnabled = false;
  if (trimSpace(o.PublicIP).empty()) {
    if (auto v = envTrimmed("QUILLMOSS_DCC_PUBLIC_IP"); !v.empty()) o.PublicIP = v;
  }
  if (trimSpace(o.ListenHost).empty()) {
    if (auto v = envTrimmed("QUILLMOSS_DCC_LISTEN_HOST"); !v.empty()) o.ListenHost = v;
  }
  auto port = [](const char* name, int& field) {
    // A limit already set in the options wins over the environment.
    if (field >= 1) return;
    std::string v = envTrimmed(name);
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be a number that fits an int: "6000" is taken, while "6000x" and an
    // overflowing value leave the field alone. Zero and negative numbers do get through, but
    // listenReverseDCC uses the range only when both limits are above 0.
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) field = n;
  };
  port("QUILLMOSS_DCC_PORT_MIN", o.ReverseDCCPortMin);
  port("QUILLMOSS_DCC_PORT_MAX", o.ReverseDCCPortMax);
}

void logFailure(const XDCCOptions& o, const DownloadOutcome& out) {
  // The progress object may be absent, in which case the counts are logged as 0. The error must be
  // present, because it is dereferenced below.
  std::int64_t downloaded = out.progress ? out.progress->Downloaded.load() : 0;
  std::int64_t expected = out.progress ? out.progress->Expected.load() : 0;
  if (o.DownloadMethod == "irc_command") {
    log::printf("IRC command session failed: host={} channel={} bot={} downloaded={} expected={} err={}",
                o.Host, o.Channel, o.Bot, downloaded, expected, *out.error);
  } else {
    log::printf("XDCC session failed: host={} channel={} bot={} package={} downloaded={} expected={} err={}",
                o.Host, o.Channel, o.Bot, o.Package, downloaded, expected, *out.error);
  }
}

}  // namespace

qm::Result<XDCCOptions> normalizeXDCCOptions(XDCCOptions o) {
  // The nick is settled first because an empty user name falls back to it.
  o.Nick = irc::SanitizeNick(trim(o.Nick));
  if (o.Nick.empty()) o.Nick = "guest";
  o.Username = trim(o.Username);
  if (o.Username.empty()) o.Username = o.Nick;
  o.Realname = trim(o.Realname);
  if (o.Realname.empty()) o.Realname = "client";
  o.Host = trim(o.Host);
  o.Network = trim(o.Network);
  o.Channel = trim(o.Channel);
  o.Bot = trim(o.Bot);
  // For "irc_command" the file name reaches validateIRCCommandSource with its blanks intact.
  if (o.DownloadMethod != "irc_command") o.Filename = trim(o.Filename);

  if (o.Channels.empty() && !o.Channel.empty()) o.Channels.push_back(o.Channel);
  // Makes sure the job's own channel is in the list even when the caller gave other channels.
  if (!o.Channel.empty() && !irc::containsString(o.Channels, o.Channel)) o.Channels.push_back(o.Channel);
  for (auto& ch : o.Channels) ch = irc::NormalizeChannel(ch);
  o.Channel = irc::NormalizeChannel(o.Channel);

  if (o.DownloadMethod.empty()) o.DownloadMethod = "xdcc_numeric";
  // Either a host or a network name is enough, but the bot and the file name are required for both
  // methods.
  if ((o.Host.empty() && o.Network.empty()) || o.Bot.empty() || o.Filename.empty())
    return fail("xdcc_missing_fields");
  if (o.DownloadMethod == "xdcc_numeric") {
    if (o.Package < 1) return fail("xdcc_missing_fields");
    // The bot goes into PRIVMSG and every channel into JOIN: a blank or a comma would change those commands.
    if (!validBotName(o.Bot)) return fail("xdcc_invalid_bot");
  } else if (o.DownloadMethod == "irc_command") {
    if (auto st = validateIRCCommandSource(o.SourceID, o.Host, o.Port, o.Channel, o.Bot, o.Filename,
                                           o.CommandTargetKind, o.CommandTarget, o.DownloadCommand);
        !st)
      return fail(st.error());
  } else {
    return fail("unsupported irc download_method");
  }
  if (!o.Channel.empty() && !validIRCChannel(o.Channel)) return fail("xdcc_invalid_channel");
  for (const auto& ch : o.Channels) {
    // Blank entries normalise to empty text and are tolerated; one malformed channel refuses the
    // whole job.
    if (!ch.empty() && !validIRCChannel(ch)) return fail("xdcc_invalid_channel");
  }
  o.applyTimeoutDefaults();
  applyEnvironment(o);
  return o;
}

// Binds the two steps of a DCC transfer to this program's own functions. The hand-over must carry
// a progress object, since it is dereferenced without a test.
DCCReceiver defaultDCCReceiver() {
  return {.validateDestination = [](const DCCOffer& offer) { return validateDCCDestination(&offer); },
          .download =
              [](const DCCHandOver& h) {
                return dccDownload(h.ctx, h.reader, h.nick, h.offer, *h.progress, h.options, h.destination,
                                   h.bytesPerSec);
              }};
}

DownloadOutcome DownloadXDCCToFile(const Context& ctx, const std::string& destination,
                                   std::int64_t bytesPerSec, std::shared_ptr<Progress> progress,
                                   XDCCOptions options) {
  return DownloadXDCCToFile(ctx, destination, bytesPerSec, std::move(progress), std::move(options),
                            defaultDCCReceiver());
}

DownloadOutcome DownloadXDCCToFile(const Context& ctx, const std::string& destination,
                                   std::int64_t bytesPerSec, std::shared_ptr<Progress> progress,
                                   XDCCOptions options, const DCCReceiver& receiver) {
  // Runs before the disk is touched, so refused options leave no directory behind. This early
  // return and the next one do not write the failure log line.
  auto normalized = normalizeXDCCOptions(std::move(options));
  if (!normalized) return {.result = std::nullopt, .progress = progress, .error = normalized.error()};
  // Creates the parent directory of the destination, not the destination itself.
  if (auto st = makeDirs(dirName(destination), 0755); !st)
    return {.result = std::nullopt, .progress = progress, .error = st.error()};
  // A kill while a checkpoint was written leaves its temporary record file beside the download.
  sweepDCCMetaTemps(destination);
  DownloadOutcome out =
      runXDCCSession(ctx, destination, bytesPerSec, std::move(progress), *normalized, receiver);
  // The progress pointer was moved into the session, so the log reads the counts from the outcome.
  if (out.error) logFailure(*normalized, out);
  return out;
}

}  // namespace qm::download
