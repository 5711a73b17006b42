/*
 * Builds the start-up record in layers, a later one replacing an earlier one: built-in defaults,
 * the default client.json with its IRC secrets, environment variables, then command-line options.
 * A file named by an option is the exception: it is read into a separate record and merged last,
 * filling gaps and replacing certain settings that neither an option nor a variable set. Read
 * failures are logged and start-up goes on, while help and option errors end it through an exit
 * code. Final checks bring the extraction values and the IRC part into range.
 */
#include "config/load.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/env.h"
#include "config/irc_word.h"
#include "config/options.h"
#include "config/save.h"

namespace qm::config {
namespace {

constexpr const char* kProgramName = "quillmoss-gui";

// The web UI address stays empty here; applyEnvironment supplies its default once the file has had
// its turn.
Config builtInDefaults() {
  Config c;
  c.ConfigPath = defaultConfigPath();
  c.ServerBaseURL = kDefaultServerBaseURL;
  c.ClientName = kDefaultClientName;
  c.DownloadDir = kDefaultDownloadDir;
  return c;
}

void logUnreadable(const std::string& path, const Error& err) {
  log::printf("configuration file {} could not be read; its values are not used: {}", path, err);
}

// A stored NickServ password that a NickServ command cannot carry (an older configuration, a file edited by
// hand) is kept as it is, so that nothing the user stored is lost, and the program starts: the job runner
// refuses it on its own network only. Said once here, so that the reason shows before any job fails.
void warnUnusableNickServPasswords(const IRCConfig& irc) {
  for (const IRCNetwork& n : irc.Networks) {
    // An empty password means that none is stored. It must be skipped, because
    // nickServPasswordFault would report it as Empty.
    if (n.NickServ.Password.empty()) continue;
    if (WordFault fault = nickServPasswordFault(n.NickServ.Password); fault != WordFault::None)
      log::printf(
          "irc network {}: the saved NickServ password {}, which NickServ cannot receive; it is never sent, "
          "and downloads that identify on this network fail until it is entered again in the IRC settings",
          printableName(n.Host), describeWordFault(fault));
  }
}

// Must run after the default file is loaded, since the file's values serve as fallbacks, and
// before the options are registered, since they list and overwrite what this leaves.
void applyEnvironment(Config& c) {
  // An empty variable counts as unset, so it cannot blank a value from the file.
  auto takeText = [](const char* name, std::string& field) {
    if (std::string v = getEnv(name); !v.empty()) field = v;
  };
  takeText("SERVER_BASE_URL", c.ServerBaseURL);
  takeText("CLIENT_NAME", c.ClientName);
  takeText("CLIENT_ID", c.ClientID);
  takeText("CLIENT_TOKEN", c.ClientToken);
  takeText("DOWNLOAD_DIR", c.DownloadDir);
  c.ExtractArchives = boolEnv("QUILLMOSS_EXTRACT_ARCHIVES", c.ExtractArchives);
  if (c.ExtractLayout.empty()) c.ExtractLayout = "separate";
  takeText("QUILLMOSS_EXTRACT_LAYOUT", c.ExtractLayout);
  c.ExtractDeleteOriginal = boolEnv("QUILLMOSS_EXTRACT_DELETE_ORIGINAL", c.ExtractDeleteOriginal);
  // A depth outside 0 to 3 is ignored and not clamped: with 7 in the variable, the depth from the
  // file stays.
  if (auto d = parseDecimal(getEnv("QUILLMOSS_EXTRACT_NESTED_DEPTH")); d && *d >= 0 && *d <= 3) {
    c.ExtractNestedDepth = *d;
  }
  // Never from the file: environment or built-in default only.
  c.HeartbeatInterval = secondsToDuration(atoiEnv("HEARTBEAT_INTERVAL_SECONDS", kDefaultHeartbeatSeconds));
  c.HeartbeatExtendSeconds = atoiEnv("HEARTBEAT_EXTEND_SECONDS", kDefaultHeartbeatExtendSeconds);
  c.DedupeClaimTTLSeconds = atoiEnv("DEDUPE_CLAIM_TTL_SECONDS", kDefaultDedupeClaimTTLSeconds);
  c.MaxConcurrentDownloads = atoiEnv("MAX_CONCURRENT_DOWNLOADS", kDefaultMaxConcurrentDownloads);
  c.LogLevel = getEnv("LOG_LEVEL");
  if (c.LogLevel.empty()) c.LogLevel = kDefaultLogLevel;
  c.EnableWebUI = boolEnv("QUILLMOSS_WEBUI", true);
  c.OpenBrowser = boolEnv("QUILLMOSS_OPEN_BROWSER", false);
  c.NoBrowser = boolEnv("QUILLMOSS_NO_BROWSER", false);
  takeText("QUILLMOSS_WEBUI_ADDR", c.WebUIListenAddr);
  if (c.WebUIListenAddr.empty()) c.WebUIListenAddr = kDefaultWebUIListenAddr;
  takeText("QUILLMOSS_WEBUI_PASSWORD_FILE", c.WebUIPasswordFile);
  c.WebUILANNoPassword = boolEnv("QUILLMOSS_WEBUI_LAN_NO_PASSWORD", c.WebUILANNoPassword);
  // No file or variable sets these three; each is false until its option is given.
  c.RePair = false;
  c.PrintCodeOnly = false;
  c.Headless = false;
}

// Values the user set explicitly, by option or variable, are not replaced by the named file.
bool setExplicitly(const OptionSet& opts, const char* option, const char* variable) {
  return opts.passed(option) || !getEnv(variable).empty();
}

// Three kinds of merge meet here: texts and times fill gaps in c, the instance id is replaced
// outright, and the extraction and web UI settings are replaced unless set explicitly.
void takeNamedFile(Config& c, const Config& f, const OptionSet& opts) {
  // Server, name and download folder begin with built-in defaults, so they are empty here only if
  // an option blanked them. A client id or token known from an earlier layer stays as well.
  auto fillText = [](std::string& field, const std::string& v) {
    if (field.empty()) field = v;
  };
  fillText(c.ClientID, f.ClientID);
  fillText(c.ClientToken, f.ClientToken);
  fillText(c.KeptClientToken, f.KeptClientToken);
  fillText(c.ServerBaseURL, f.ServerBaseURL);
  fillText(c.ClientName, f.ClientName);
  fillText(c.DownloadDir, f.DownloadDir);
  if (!c.PairedAt) c.PairedAt = f.PairedAt;
  if (!c.RevokedAt) c.RevokedAt = f.RevokedAt;
  if (!c.AuthPausedAt) c.AuthPausedAt = f.AuthPausedAt;
  // Replaced even by an empty id, so naming a file that does not exist clears the id taken from
  // the default file.
  c.InstanceID = f.InstanceID;
  if (!setExplicitly(opts, "extract-archives", "QUILLMOSS_EXTRACT_ARCHIVES"))
    c.ExtractArchives = f.ExtractArchives;
  if (!setExplicitly(opts, "extract-nested-depth", "QUILLMOSS_EXTRACT_NESTED_DEPTH"))
    c.ExtractNestedDepth = f.ExtractNestedDepth;
  if (!setExplicitly(opts, "extract-layout", "QUILLMOSS_EXTRACT_LAYOUT")) c.ExtractLayout = f.ExtractLayout;
  if (!setExplicitly(opts, "extract-delete-original", "QUILLMOSS_EXTRACT_DELETE_ORIGINAL"))
    c.ExtractDeleteOriginal = f.ExtractDeleteOriginal;
  if (!setExplicitly(opts, "webui-addr", "QUILLMOSS_WEBUI_ADDR"))
    c.WebUIListenAddr = f.WebUIListenAddr.empty() ? kDefaultWebUIListenAddr : f.WebUIListenAddr;
  if (!setExplicitly(opts, "webui-password-file", "QUILLMOSS_WEBUI_PASSWORD_FILE"))
    c.WebUIPasswordFile = f.WebUIPasswordFile;
  if (!setExplicitly(opts, "webui-lan-no-password", "QUILLMOSS_WEBUI_LAN_NO_PASSWORD"))
    c.WebUILANNoPassword = f.WebUILANNoPassword;
  // The IRC part is taken whole or not at all; a single network or a default nick from the default
  // file is enough to keep it.
  if (c.IRC.DefaultNick.empty() && c.IRC.Networks.empty()) c.IRC = f.IRC.WithDefaults();
}

}  // namespace

// Decodes into a record of its own, so r is first written when decoding has succeeded. Texts
// replace r's values when they are not empty; switches, times and the instance id are copied even
// when unset.
Status loadFromFile(Config& r, const std::string& path, SecretNotes* notes, bool* fileTaken) {
  if (fileTaken) *fileTaken = false;
  auto text = readConfigFile(path);
  if (!text) return fail(text.error());
  if (!*text) return ok();
  SecretNotes fileNotes;
  auto file = decodeClientFile(**text, path, &fileNotes);
  if (!file) return fail(Error::wrap(file.error(), fmt::format("decode {}: %w", path)));
  // Added with |= because Load passes one notes object through two files, and a finding from the
  // first must survive the second.
  if (notes) notes->plainFound |= fileNotes.plainFound;
  const Config& f = *file;
  auto takeText = [](std::string& field, const std::string& v) {
    if (!v.empty()) field = v;
  };
  takeText(r.ServerBaseURL, f.ServerBaseURL);
  takeText(r.ClientName, f.ClientName);
  takeText(r.ClientID, f.ClientID);
  takeText(r.ClientToken, f.ClientToken);
  takeText(r.KeptClientToken, f.KeptClientToken);
  takeText(r.DownloadDir, f.DownloadDir);
  r.ExtractArchives = f.ExtractArchives;
  r.ExtractDeleteOriginal = f.ExtractDeleteOriginal;
  if (f.ExtractNestedDepth >= 0 && f.ExtractNestedDepth <= 3) r.ExtractNestedDepth = f.ExtractNestedDepth;
  r.ExtractLayout = f.ExtractLayout == "same" ? "same" : "separate";
  r.InstanceID = f.InstanceID;
  r.PairedAt = f.PairedAt;
  r.RevokedAt = f.RevokedAt;
  r.AuthPausedAt = f.AuthPausedAt;
  r.WebUIListenAddr = f.WebUIListenAddr;
  r.WebUIPasswordFile = f.WebUIPasswordFile;
  r.WebUILANNoPassword = f.WebUILANNoPassword;
  r.IRC = f.IRC.WithDefaults();
  // Set before the secrets are read, so that a failure there still reports the file's own values
  // as taken.
  if (fileTaken) *fileTaken = true;

  SecretNotes secretNotes;
  auto secrets = loadIRCSecrets(path, &secretNotes);
  if (!secrets) return fail(Error::wrap(secrets.error(), fmt::format("read {}: %w", secretsPath(path))));
  if (notes) notes->plainFound |= secretNotes.plainFound;
  // Normalised a second time, since the secrets bring in values that the first pass has not seen.
  r.IRC = mergeIRCSecrets(*secrets, r.IRC).WithDefaults();
  return ok();
}

LoadResult Load(const localization::Localizer* loc, const std::vector<std::string>& args, std::ostream& err) {
  localization::Localizer english;
  const localization::Localizer& l = loc ? *loc : english;
  LoadResult out;
  Config& c = out.config;
  c = builtInDefaults();
  SecretNotes notes;
  // After a failure start-up goes on with what c holds: the defaults, or the file's own values
  // when just the secrets failed.
  if (auto st = loadFromFile(c, c.ConfigPath, &notes); !st) logUnreadable(c.ConfigPath, st.error());
  applyEnvironment(c);

  std::int64_t heartbeatSeconds = c.HeartbeatInterval / std::chrono::seconds(1);
  // The options keep pointers into c, and the values found at registration are the ones the
  // listing shows as defaults, so the default file and the environment must be applied before this
  // point.
  OptionSet opts(kProgramName);
  opts.text("config", &c.ConfigPath, l.T("flag.config"));
  opts.text("server", &c.ServerBaseURL, "SERVER_BASE_URL");
  opts.text("name", &c.ClientName, "CLIENT_NAME");
  opts.text("client-id", &c.ClientID, "CLIENT_ID (uuid)");
  // Marked secret so that neither the listing nor a syntax error prints the token.
  opts.text("token", &c.ClientToken, "CLIENT_TOKEN (X-Client-Token)", /*secret=*/true);
  opts.text("dir", &c.DownloadDir, "DOWNLOAD_DIR");
  opts.flag("extract-archives", &c.ExtractArchives,
            "DEPRECATED (ignored): set extraction in the quillmoss portal");
  opts.integer("extract-nested-depth", &c.ExtractNestedDepth,
               "DEPRECATED (ignored): nested archive depth BETA is configured in the portal");
  opts.text("extract-layout", &c.ExtractLayout,
            "DEPRECATED (ignored): extraction layout is configured in the portal");
  opts.flag("extract-delete-original", &c.ExtractDeleteOriginal,
            "DEPRECATED (ignored): original deletion is configured in the portal");
  opts.flag("re-pair", &c.RePair, l.T("flag.repair"));
  opts.flag("print-code-only", &c.PrintCodeOnly, l.T("flag.print_code_only"));
  opts.flag("webui", &c.EnableWebUI, l.T("flag.webui"));
  opts.flag("headless", &c.Headless, l.T("flag.headless"));
  opts.flag("open-browser", &c.OpenBrowser, l.T("flag.open_browser"));
  opts.flag("no-browser", &c.NoBrowser, l.T("flag.no_browser"));
  opts.text("webui-addr", &c.WebUIListenAddr, l.T("flag.webui_addr"));
  opts.text("webui-password-file", &c.WebUIPasswordFile,
            "File containing Web UI Basic Auth password (mode 0600)");
  opts.flag("webui-lan-no-password", &c.WebUILANNoPassword,
            "Explicitly allow LAN Web UI without password (trusted LAN only)");
  opts.integer("heartbeat-interval", &heartbeatSeconds, "HEARTBEAT_INTERVAL_SECONDS");
  opts.integer("heartbeat-extend", &c.HeartbeatExtendSeconds, "HEARTBEAT_EXTEND_SECONDS");
  opts.integer("dedupe-ttl", &c.DedupeClaimTTLSeconds, "DEDUPE_CLAIM_TTL_SECONDS");
  opts.integer("max-concurrent", &c.MaxConcurrentDownloads, "MAX_CONCURRENT_DOWNLOADS");
  opts.text("log-level", &c.LogLevel, "LOG_LEVEL (info|debug)");

  auto parsed = opts.parse(args);
  // On both early returns the record has not had its final checks, so a caller must look at
  // exitCode before using config.
  if (parsed.outcome == OptionSet::Outcome::Help) {
    err << opts.usage() << std::flush;
    out.exitCode = 0;
    return out;
  }
  if (parsed.outcome == OptionSet::Outcome::Error) {
    err << parsed.error << "\n" << opts.usage() << std::flush;
    out.exitCode = 2;
    return out;
  }

  // Only an option changes it: converting a saturated value back and forth would lose the saturation.
  if (opts.passed("heartbeat-interval")) c.HeartbeatInterval = secondsToDuration(heartbeatSeconds);
  // Headless turns the web UI off unless an option or variable spoke for it, so "-headless -webui"
  // keeps it. Opening a browser is dropped in either case.
  if (c.Headless) {
    if (!opts.passed("webui") && getEnv("QUILLMOSS_WEBUI").empty()) c.EnableWebUI = false;
    c.OpenBrowser = false;
  }
  if (c.NoBrowser) c.OpenBrowser = false;

  if (opts.passed("config")) {
    // Starts empty and not from builtInDefaults, so that the merge sees what the file holds and
    // does not mistake a default for it.
    Config named;
    named.ConfigPath = c.ConfigPath;
    bool taken = false;
    auto st = loadFromFile(named, named.ConfigPath, &notes, &taken);
    if (!st) logUnreadable(named.ConfigPath, st.error());
    // A named client.json that cannot be read contributes nothing, not even an empty instance id; the next
    // save keeps it aside before writing the record there. A missing one reads as empty.
    if (st || taken) takeNamedFile(c, named, opts);
  }

  // Options are parsed without these limits, so -extract-nested-depth=9 ends up as 0 here.
  if (c.ExtractNestedDepth < 0 || c.ExtractNestedDepth > 3) c.ExtractNestedDepth = 0;
  if (c.ExtractLayout != "separate" && c.ExtractLayout != "same") c.ExtractLayout = "separate";
  c.IRC = c.IRC.WithDefaults();
  warnUnusableNickServPasswords(c.IRC);
  out.plainSecretsRead = notes.plainFound;
  return out;
}

std::string LoadClientsConfig() {
  std::string nick;
  if (auto text = readConfigFile(defaultClientsConfigPath()); text && *text) {
    if (auto j = parseJson(**text); j) {
      JsonReader r(*j);
      std::string v;
      // The status is checked after the read, so a failed read leaves nick empty for IRC_NICK to
      // fill.
      r.str("irc_nick", v);
      if (r.status()) nick = v;
    }
  }
  if (std::string env = getEnv("IRC_NICK"); !env.empty()) nick = env;
  return nick;
}

}  // namespace qm::config
