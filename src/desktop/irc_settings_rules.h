// What the IRC settings dialog and the NickServ dialog decide, as plain functions of their inputs: titles and
// summaries of networks, the credential summary (presence only, never a value), the port rule, storing a
// form into a network, merging the dialog's edits into the stored networks, and the NickServ dialog's status
// and buttons.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "desktop/texts.h"

namespace qm::desktop {

// -1 for an empty list; 0 for an index outside a non-empty one; else the index itself.
int clampNetworkSelection(int index, std::size_t count);

// The trimmed host, else the trimmed name, else "Network <position from 1>".
std::string networkTitle(const Texts& t, std::size_t index, const config::IRCNetwork& n);
// "No channels", the channel, or the first channel and "+<others>".
std::string channelSummary(const Texts& t, const config::IRCNetwork& n);
// Which networks hold a NickServ password or SASL access, as one text; never a value.
std::string buildIRCSecretStatus(const Texts& t, const std::vector<config::IRCNetwork>& networks);
// The credential line of one network: its summary when it holds a secret, else "none for this network".
std::string networkCredentialLine(const Texts& t, const config::IRCNetwork& n);
bool hasNickServPassword(const config::IRCNetwork& n);

// A port typed by the user: an optional sign and digits, reading up to the first other character (with
// saturation); only 1 to 65535 counts, anything else is nothing (the stored value then stands).
std::optional<int> parsePort(std::string_view text);

// Why a port typed by the user cannot be saved, as a catalog key; empty when the text (blanks around it
// aside) is a whole number from 1 to 65535 and nothing else.
std::string portProblem(std::string_view text);
// Why a nick cannot be saved, as a catalog key; empty when it follows the nick rules: letters, digits and
// - _ [ ] \ { } | only, not beginning with a digit, at most 30 bytes; blank only when emptyAllowed. Blanks
// around it are trimmed first.
std::string nickProblem(std::string_view text, bool emptyAllowed);

// Why a NickServ password typed by the user cannot be saved, as a catalog key; empty when it can, or when the
// entry is blank (the stored password then stays). Blanks around it are trimmed first, as storing does.
std::string nickServPasswordProblem(std::string_view text);
// The notice for a network whose stored NickServ password cannot be sent (an older configuration, a file
// edited by hand), as a catalog key; empty otherwise.
std::string savedNickServPasswordProblem(const config::IRCNetwork& n);

// Drops the network's NickServ identity: the nick it belonged to is gone, so downloads on the network wait
// until the new nick is registered or declared unregistered.
void dropNickServIdentity(config::IRCNetwork& n);

// The network form and the NickServ and SASL form as typed.
struct NetworkForm {
  std::string name, host, port;
  bool tls = false;
  std::string nick, username, realname, email;
  bool nickServ = false;
  std::string nickServCommand, nickServPassword;
  bool sasl = false;
  std::string saslUsername, saslPassword;
};
// Stores the form into the network. Returns true when a changed nick dropped the NickServ identity (the
// caller then unticks its NickServ box).
bool storeNetworkForm(config::IRCNetwork& n, const NetworkForm& form);

// Applies the dialog's edits (edited against what it opened with, position by position) to the networks
// stored now: each edited network is found by its opened host and port (and nick, where several share them),
// and only the fields the user changed are written, so channels and nicks recorded meanwhile by downloads
// stay. A nick the user changed drops the stored NickServ identity (a password saved meanwhile belonged to
// the old nick) before the user's own NickServ edits apply. A network no longer stored is added back as
// edited.
std::vector<config::IRCNetwork> mergeNetworkEdits(const std::vector<config::IRCNetwork>& stored,
                                                  const std::vector<config::IRCNetwork>& opened,
                                                  const std::vector<config::IRCNetwork>& edited);

// The NickServ dialog's view of one identity.
struct NickServButtons {
  std::string statusKey;
  // Shown bottom button: none, Register, Verify or Reset.
  enum class Bottom { None, Register, Verify, Reset } bottom = Bottom::None;
  bool registerOn = false, verifyOn = false, resetBottomOn = false;
  bool retryOn = false, resetTroubleOn = false, skipOn = false;
  bool operator==(const NickServButtons&) const = default;
};
// found false: the identity is no longer stored. busy: every button disabled.
NickServButtons nickServButtons(const config::IRCNetwork* identity, bool busy);

// The first stored network (after defaults) whose host and nick equal these, case ignored.
std::optional<config::IRCNetwork> findNickServIdentity(const config::IRCConfig& irc, std::string_view host,
                                                       std::string_view nick);

// The progress line of one event of the exchange.
std::string nickServProgressLine(std::string_view kind, std::string_view message, std::int64_t waitSeconds);
// Adds a line to at most 100 held lines (the oldest dropped); blank lines are ignored. True when added.
bool appendProgressLine(std::vector<std::string>& lines, std::string line);
inline constexpr std::size_t kMaxProgressLines = 100;

}  // namespace qm::desktop
