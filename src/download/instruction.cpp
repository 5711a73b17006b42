/*
 * Turns a job's API instruction into plain structs, stopping at the first rule that fails.
 * ParseDownloadInstruction settles mode and output, then either asks for a video URL ("single") or
 * hands the same input to BuildIRCXDCCPlan ("xdcc") and takes over its result. The IRC path picks
 * a download method, and that choice decides which further checks run. The functions keep no
 * shared state, so the order of checks inside them alone decides which error text the caller gets.
 */
#include "download/instruction.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "download/irc/rules/tls_policy.h"

namespace qm::download {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A UUID of any version, hexadecimal digits in either case.
bool validSourceID(std::string_view s) {
  // The length test comes first, so the fixed dash positions of the 8-4-4-4-12 layout are in
  // range.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// The instruction's own directory wins; download_path steps in only when that one is blank after
// trimming. File names have no such fallback, and an empty result is not refused here, so callers
// test FilenameVideo themselves.
InstructionOutput outputOf(const std::optional<std::string>& downloadPath,
                           const api::DownloadInstruction& in) {
  InstructionOutput out;
  if (in.output) {
    out.Dir = trim(in.output->dir);
    out.FilenameVideo = trim(in.output->filename_video);
    out.FilenameSubtitle = trim(in.output->filename_subtitle);
  }
  if (out.Dir.empty() && downloadPath) out.Dir = trim(*downloadPath);
  return out;
}

// from_chars takes a minus but no plus, so one leading plus is stripped by hand and "+-5" is
// refused. The end test rejects "12x", yet out may already hold 12 by then: use out only when the
// result is true.
bool parseWholeDecimal(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Lexical clean of a slash-separated path: separators merged, "." dropped, ".." resolved.
std::string cleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  for (const auto& seg : split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the part before it. With nothing left to remove, a relative path keeps it
      // ("../a" stays "../a") and a rooted one drops it ("/../a" becomes "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  out += join(parts, "/");
  // A relative path that cancels itself out, such as "a/..", becomes "." and not an empty string.
  return out.empty() ? "." : out;
}

std::string slashes(std::string s) {
  for (auto& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

// A letter, then at most 29 letters, digits or _[]{}|`^-.
bool validBotName(std::string_view s) {
  if (s.empty() || s.size() > 30 || !isLetter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isLetter(c) && !isDigit(c) && std::string_view("_[]{}|`^-").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

// The bytes are read as unsigned char because plain char may be signed; UTF-8 bytes from 0x80 up
// would then be negative and count as controls.
bool hasIRCControls(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// At most 81 bytes, the "#" included. A blank or comma would split the name in an IRC command, and
// a line break among the controls would end the line.
bool validIRCChannel(std::string_view name) {
  return !name.empty() && name[0] == '#' && name.size() < 82 && !hasIRCControls(name) &&
         name.find_first_of(" ,") == std::string_view::npos;
}

// Accepts the pack number as a JSON integer, a whole float or decimal text, and returns 1 to
// INT64_MAX. 3.0, " 12 " and "+7" pass; 3.5, 0 and "7a" do not. Null and blank text count as
// missing, everything else unusable as invalid.
qm::Result<std::int64_t> parseRequiredPackage(const Json& v) {
  if (v.is_null()) return fail("missing irc.package");
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      // Unsigned values are compared before the cast, since one above INT64_MAX would come out
      // negative.
      auto u = v.get<std::uint64_t>();
      if (u == 0 || u > static_cast<std::uint64_t>(INT64_MAX)) return fail("invalid irc.package");
      return static_cast<std::int64_t>(u);
    }
    auto n = v.get<std::int64_t>();
    if (n <= 0) return fail("invalid irc.package");
    return n;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 itself no longer fits.
    if (!std::isfinite(d) || d != std::trunc(d) || d <= 0 || d >= 9223372036854775808.0)
      return fail("invalid irc.package");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    if (s.empty()) return fail("missing irc.package");
    std::int64_t n = 0;
    if (!parseWholeDecimal(s, n) || n <= 0) return fail("invalid irc.package");
    return n;
  }
  return fail("invalid irc.package");
}

// Works on the values as given and trims nothing, so the caller must pass host, channel and bot
// already trimmed. Source, file name, command and target are checked in that order, each with its
// own error text.
qm::Status validateIRCCommandSource(std::string_view sourceID, std::string_view host, std::int64_t port,
                                    std::string_view channel, std::string_view bot, std::string_view filename,
                                    std::string_view targetKind, std::string_view target,
                                    std::string_view command) {
  if (!validSourceID(sourceID) || host.empty() || host.find_first_of("\r\n \t") != std::string_view::npos ||
      port < 1 || port > 65535 || !validBotName(bot) || !validIRCChannel(channel))
    return fail("invalid irc_command source");

  bool nameOk = !filename.empty() && filename.size() <= 255 && validUtf8(filename) &&
                !hasIRCControls(filename) && filename.find_first_of("/\\") == std::string_view::npos &&
                filename != "." && filename != "..";
  if (nameOk && trimSpace(filename) != filename) {
    // Exactly one leading blank is tolerated; nothing else around the name.
    std::string_view rest = filename.substr(1);
    // " a.mkv" passes; "  a.mkv" and "a.mkv " fail.
    nameOk = filename[0] == ' ' && trimSpace(rest) == rest;
  }
  if (!nameOk) return fail("invalid irc_command filename");

  if (command.size() > 512 || !validUtf8(command) || hasIRCControls(command))
    return fail("invalid irc_command command");

  // The command must read "!<bot> <filename>". In "!MyBot Show 01.mkv" the first blank is at 6, so
  // characters 1 to 5 are the bot, compared without case, and all that follows must equal the file
  // name exactly. Splitting at the first blank is enough because a valid bot name holds none. A
  // file name with a leading blank therefore needs two blanks here.
  auto blank = command.find(' ');
  if (blank == std::string_view::npos || blank < 2 || command[0] != '!' ||
      !equalFold(command.substr(1, blank - 1), bot) || command.substr(blank + 1) != filename)
    return fail("irc_command must match selected bot and filename");

  if (targetKind != "channel" || !equalFold(target, channel)) return fail("unsupported irc_command target");
  return ok();
}

qm::Status validateCommandOutput(std::string_view dir, std::string_view filename, std::string_view) {
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of("/\\:") != std::string_view::npos || hasIRCControls(filename))
    return fail("unsafe irc_command output filename");
  // Backslashes are turned first, so that "a\..\b" is split and its ".." found. Only a whole
  // segment counts: "a..b" is accepted.
  std::string d = slashes(std::string(dir));
  // An empty directory is allowed, and returning here keeps d[0] below valid.
  if (d.empty()) return ok();
  bool bad = d[0] == '/' || d.find(':') != std::string::npos || hasIRCControls(d);
  for (const auto& seg : split(d, "/")) bad = bad || seg == "..";
  if (bad) return fail("unsafe irc_command output directory");
  return ok();
}

// Builds the whole IRC part or returns the first error. Values are trimmed into the plan before
// the checks that use them; the port and the command fields are checked straight from the input
// and copied at the end.
qm::Result<IRCXDCCPlan> BuildIRCXDCCPlan(const std::optional<std::string>& downloadPath,
                                         const api::DownloadInstruction& in) {
  if (trim(in.mode) != "xdcc") return fail("instruction.mode is not xdcc");
  if (!in.irc) return fail("missing instruction.irc");
  const api::IRCXDCCInfo& irc = *in.irc;
  IRCXDCCPlan plan;
  plan.Output = outputOf(downloadPath, in);
  if (plan.Output.FilenameVideo.empty()) return fail("missing output.filename_video");

  IRCInstruction& r = plan.IRC;
  r.Host = trim(irc.host);
  r.Network = trim(irc.network);
  r.Channel = trim(irc.channel);
  r.Bot = trim(irc.bot);
  // A name that is present keeps its blanks, because the irc_command check compares it exactly
  // with the text of the command.
  r.Filename = trimSpace(irc.filename).empty() ? plan.Output.FilenameVideo : irc.filename;
  if (r.Channel.empty()) return fail("missing irc.channel");
  if (r.Bot.empty()) return fail("missing irc.bot");
  if (auto st = validateIRCTLSPolicy(irc.tls, irc.tls_verification, irc.tls_spki_pin_sha256); !st)
    return fail(st.error());

  r.DownloadMethod = trim(in.download_method);
  if (r.DownloadMethod.empty()) r.DownloadMethod = "xdcc_numeric";
  if (r.DownloadMethod == "xdcc_numeric") {
    auto pack = parseRequiredPackage(irc.package);
    if (!pack) return fail(pack.error());
    r.Package = *pack;
  } else if (r.DownloadMethod == "irc_command") {
    // The two methods exclude each other's data: a command names its file by text, so the package
    // must be JSON null, and even 0 is refused.
    if (!irc.package.is_null()) return fail("irc_command cannot carry pack number");
    if (auto st = validateIRCCommandSource(in.source_id, r.Host, irc.port, r.Channel, r.Bot, r.Filename,
                                           irc.command_target_kind, irc.command_target, irc.download_command);
        !st)
      return fail(st.error());
    if (auto st =
            validateCommandOutput(plan.Output.Dir, plan.Output.FilenameVideo, plan.Output.FilenameSubtitle);
        !st)
      return fail(st.error());
    // Zero means no pack number; the numeric method yields at least 1.
    r.Package = 0;
  } else {
    return fail(fmt::format("unsupported irc download_method: {}", r.DownloadMethod));
  }

  // The limit counts the list as sent, before duplicates are removed.
  if (irc.prerequisite_channels.size() > 12) return fail("too many prerequisite channels");
  for (const auto& ch : irc.prerequisite_channels)
    if (!validIRCChannel(ch)) return fail("invalid prerequisite channel");

  // A host needs a port, while a network name alone is enough without one. Only xdcc_numeric can
  // use that fallback, as irc_command has already refused an empty host.
  if (!r.Host.empty()) {
    if (irc.port <= 0) return fail("missing irc.port");
  } else if (r.Network.empty()) {
    return fail("missing irc.host and no legacy network fallback");
  }

  // Duplicates are found by lower-cased name and the first spelling is kept: "#A", "#a", "#b" with
  // main channel "#C" gives "#A", "#b", "#C". A main channel already listed keeps its earlier
  // place.
  std::unordered_set<std::string> seen;
  r.PrerequisiteChannels.reserve(irc.prerequisite_channels.size() + 1);
  for (const auto& ch : irc.prerequisite_channels) {
    std::string t = trim(ch);
    if (t.empty()) continue;
    if (seen.insert(toLower(t)).second) r.PrerequisiteChannels.push_back(t);
  }
  if (!seen.contains(toLower(r.Channel))) r.PrerequisiteChannels.push_back(r.Channel);

  r.Port = irc.port;
  r.TLS = irc.tls;
  r.TLSVerification = irc.tls_verification;
  r.TLSSPKIPinSHA256 = irc.tls_spki_pin_sha256;
  r.SourceID = trim(in.source_id);
  r.CommandTargetKind = irc.command_target_kind;
  r.CommandTarget = irc.command_target;
  r.DownloadCommand = irc.download_command;
  return plan;
}

// The video file name is checked before the mode is, so an instruction with both wrong reports the
// missing name.
qm::Result<ParsedInstruction> ParseDownloadInstruction(const std::optional<std::string>& downloadPath,
                                                       const api::DownloadInstruction& in) {
  ParsedInstruction p;
  p.Mode = trim(in.mode);
  if (p.Mode.empty()) p.Mode = "single";
  p.Output = outputOf(downloadPath, in);
  if (p.Output.FilenameVideo.empty()) return fail("missing output.filename_video");
  p.VideoURL = trim(in.video_url);
  p.DedupeKey = trim(in.dedupe_key);
  p.Provider = trim(in.provider);
  p.CandidateID = trim(in.candidate_id);
  p.WebsiteURL = trim(in.website_url);
  p.ExpectedSize = in.expected_size;
  p.Quality = in.quality;
  if (p.Mode == "xdcc") {
    // The plan is built from the untouched input, not from p, and repeats the output step itself;
    // its Output then replaces the one set above.
    auto plan = BuildIRCXDCCPlan(downloadPath, in);
    if (!plan) return fail(plan.error());
    p.IRC = std::move(plan->IRC);
    p.Output = std::move(plan->Output);
    return p;
  }
  if (p.Mode == "single") {
    // This tests the untrimmed field, so even a blank download_method is refused for a plain HTTP
    // download.
    if (!in.download_method.empty()) return fail("invalid http download_method");
    if (p.VideoURL.empty()) return fail("missing instruction.video_url");
    return p;
  }
  return fail(fmt::format("unsupported instruction.mode: {}", p.Mode));
}

// Without a directory the file name only has its separators turned. With one, the joined path is
// also cleaned: "Shows\A\" and "e1.mkv" give "Shows/A/e1.mkv".
std::string RelativeOutputPath(const InstructionOutput& output) {
  std::string dir = trim(output.Dir);
  std::string file = trim(output.FilenameVideo);
  if (dir.empty()) return slashes(file);
  // The platform this is shown for also separates with "\", so both count before joining.
  return cleanPath(slashes(dir) + "/" + slashes(file));
}

}  // namespace qm::download
