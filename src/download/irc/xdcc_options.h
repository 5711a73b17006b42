// The settings of one IRC download, the resolution of its server address and the IRC debug trace switch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace qm::download {

inline constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::nanoseconds kDefaultOfferTimeout = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds kDefaultDCCConnectTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::nanoseconds kDefaultResumeAcceptTimeout = std::chrono::seconds(8);

// Passed by value: the entry and the session work on their own copy. The passwords are never logged.
struct XDCCOptions {
  std::string Nick;
  std::string Host;
  std::int64_t Port = 0;
  bool TLS = false;
  std::string TLSVerification;
  std::string TLSSPKIPinSHA256;
  std::string Network;
  std::vector<std::string> Channels;
  std::string Channel;
  std::string Bot;
  std::int64_t Package = 0;
  std::string DownloadMethod;
  std::string SourceID;
  std::string CommandTargetKind;
  std::string CommandTarget;
  std::string DownloadCommand;
  std::string Filename;
  std::string Username;
  std::string Realname;
  bool NickServEnabled = false;
  std::string NickServPassword;
  std::string NickServCommand;
  bool SASLEnabled = false;
  std::string SASLUsername;
  std::string SASLPassword;
  std::function<void(const std::string&)> OnNickSelected;
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds OfferTimeout{0};
  std::chrono::nanoseconds DCCConnectTimeout{0};
  bool SkipDCCDestinationCheck = false;
  std::chrono::nanoseconds ResumeAcceptTimeout{
      0};  // the DCC receive uses kDefaultResumeAcceptTimeout when <= 0
  bool ReverseDCCEnabled = false;
  std::string PublicIP;
  std::string ListenHost;
  int ReverseDCCPortMin = 0;
  int ReverseDCCPortMax = 0;

  // Fills the connect, offer and DCC connect time-outs that are not positive with their defaults.
  void applyTimeoutDefaults();
};

// Whether the session identifies with NickServ right after registration: NickServ on, a password that is
// not blank, and SASL off (SASL has authenticated the connection already).
bool identifiesAfterRegistration(const XDCCOptions& options);
// Refuses a NickServ password that a NickServ command cannot carry (config::nickServPasswordFault) with
// ErrNickServPasswordUnusable, naming what is wrong with it and never any part of it.
qm::Status checkNickServPassword(std::string_view password);

struct IRCAddress {
  std::string Host;
  std::int64_t Port = 0;
  bool TLS = false;
};

// Host, Port and TLS when Host is set ("missing irc.port" without a positive port); otherwise the legacy
// Network address, whose TLS flag then replaces TLS.
qm::Result<IRCAddress> resolveIRCAddress(const XDCCOptions& options);
// "ircs://host[:port][/]" (TLS, default 6697), "irc://host[:port][/]" or a bare "host[:port]" (default 6667).
// Fails with "empty_network" or "invalid_port"; the port is not range-checked.
qm::Result<IRCAddress> parseNetwork(std::string_view address);

// True when QUILLMOSS_IRC_DEBUG (trimmed, lower case) is "1", "true", "yes" or "debug"; read at every call.
bool ircDebugEnabled();

// The IRC protocol trace: a log line only while the debug variable is on.
template <typename... Args>
void ircDebugf(fmt::format_string<Args...> format, Args&&... args) {
  if (ircDebugEnabled()) log::line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qm::download
