// The client's local configuration record and its IRC part.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qm::config {

inline constexpr const char* kDefaultServerBaseURL = "https://quillmoss.example";
inline constexpr const char* kDefaultClientName = "quillmoss";
inline constexpr const char* kDefaultDownloadDir = "./downloads";
inline constexpr const char* kDefaultWebUIListenAddr = "127.0.0.1:23324";
inline constexpr const char* kDefaultLogLevel = "info";
inline constexpr int kDefaultReverseDCCPortMin = 36080;
inline constexpr int kReverseDCCPortSpan = 10;
inline constexpr std::int64_t kDefaultHeartbeatSeconds = 20;
inline constexpr std::int64_t kDefaultHeartbeatExtendSeconds = 600;
inline constexpr std::int64_t kDefaultDedupeClaimTTLSeconds = 1800;
inline constexpr std::int64_t kDefaultMaxConcurrentDownloads = 1;

struct IRCNickServ {
  bool RegistrationPending = false;  // a registration was started and awaits confirmation
  bool RequiresRegistration = false;
  bool Enabled = false;
  std::string Password;  // secret
  // The stored form of a protected password that does not open here; written back while Password is empty
  // (see Config::KeptClientToken).
  std::string KeptPassword = {};
  std::string Command;  // "IDENTIFY" by default
  bool operator==(const IRCNickServ&) const = default;
};

struct IRCSASL {
  bool Enabled = false;
  std::string Username;
  std::string Password;           // secret
  std::string KeptPassword = {};  // as IRCNickServ::KeptPassword
  bool operator==(const IRCSASL&) const = default;
};

struct IRCNetwork {
  std::string Name;
  std::string Host;
  int Port = 0;
  bool TLS = false;
  std::vector<std::string> Channels;
  std::string Nick;
  std::string Username;
  std::string Realname;
  std::string RegistrationEmail;  // kept in irc-secrets.json, never in client.json
  IRCNickServ NickServ;
  IRCSASL SASL;
  bool operator==(const IRCNetwork&) const = default;
};

struct IRCConfig {
  std::string DefaultNick;
  std::vector<IRCNetwork> Networks;
  bool ReverseDCCEnabled = false;
  int ReverseDCCPortMin = 0;
  int ReverseDCCPortMax = 0;
  bool AutoRegister = false;      // kept in irc-secrets.json
  std::string RegistrationEmail;  // kept in irc-secrets.json

  // The normalised copy: trimmed texts, default ports and NickServ command, an ordered reverse-DCC port
  // range.
  IRCConfig WithDefaults() const;
  bool operator==(const IRCConfig&) const = default;
};

// The deprecated extraction settings; stored, without effect.
struct ArchiveOptions {
  bool Enabled = false;
  std::string Layout;
  bool DeleteOriginal = false;
  std::int64_t NestedDepth = 0;
  Status Validate() const;
};

struct Config {
  std::string ConfigPath;
  std::string ServerBaseURL;
  std::string ClientName;
  std::string ClientID;
  std::string ClientToken;  // secret
  // The stored form of a protected token that does not open here (another key: another data folder, a
  // restored backup). It is written back as it stands while ClientToken is empty, so the credentials are not
  // lost until the user pairs again or gives a new token.
  std::string KeptClientToken;
  std::string InstanceID;
  std::optional<Time> PairedAt;
  std::optional<Time> RevokedAt;
  std::optional<Time> AuthPausedAt;
  std::string DownloadDir;
  bool ExtractArchives = false;
  std::int64_t ExtractNestedDepth = 0;
  std::string ExtractLayout;
  bool ExtractDeleteOriginal = false;
  IRCConfig IRC;
  std::chrono::nanoseconds HeartbeatInterval{0};
  std::int64_t HeartbeatExtendSeconds = 0;
  std::int64_t DedupeClaimTTLSeconds = 0;
  std::int64_t MaxConcurrentDownloads = 0;
  std::string LogLevel;
  bool RePair = false;
  bool Headless = false;
  bool PrintCodeOnly = false;
  bool EnableWebUI = false;
  bool OpenBrowser = false;
  bool NoBrowser = false;
  std::string WebUIListenAddr;
  std::string WebUIPasswordFile;
  bool WebUILANNoPassword = false;
  bool operator==(const Config&) const = default;
};

// The settings the user changes while the client runs, as one value: the download folder and the IRC part
// (its automatic registration and registration e-mail included).
struct LocalSettings {
  std::string DownloadDir;
  IRCConfig IRC;
};
// A change of the local settings, made on what is stored at the moment of the save; an error refuses it and
// nothing is stored.
using LocalSettingsEdit = std::function<Status(LocalSettings&)>;

// <user config folder>/quillmoss/client.json, else ./client.json.
std::string defaultConfigPath();
// <user config folder>/quillmoss/clients.json, else ./clients.json.
std::string defaultClientsConfigPath();
// irc-secrets.json beside the configuration file (beside the default one when path is blank).
std::string secretsPath(const std::string& configPath);

// Whole seconds as a duration, saturated at the limits of the duration type instead of overflowing.
std::chrono::nanoseconds secondsToDuration(std::int64_t seconds);

}  // namespace qm::config
