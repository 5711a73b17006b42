// The saved IRC networks: normalised names, finding or adding the network of a job, remembering channels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::irc {

// Lower-cased and trimmed, without a leading "irc://" or "ircs://" and without one trailing "/".
std::string NormalizeHost(std::string_view host);
// Trimmed, with "#" in front unless it starts with "#" or "&"; empty stays empty.
std::string NormalizeChannel(std::string_view channel);

// A copy of the network with normalised host and channels, default port, clean nick, filled user name and
// realname, and the NickServ command defaulted to "IDENTIFY".
config::IRCNetwork WithNetworkDefaults(std::string_view defaultNick, config::IRCNetwork network);

// A network of the record. The pointer refers into cfg->IRC.Networks and stays valid until that list changes.
struct FoundNetwork {
  int index = -1;
  const config::IRCNetwork* network = nullptr;
};
struct EnsuredNetwork {
  int index = -1;
  config::IRCNetwork* network = nullptr;
  bool changed = false;  // the record needs saving
};

// The first network, in list order, with the same normalised host and, for a port above 0, that port.
FoundNetwork FindNetwork(const config::Config* cfg, std::string_view host, int port);

// Finds the network of a job or adds it, normalising what is stored and listing the channel. The TLS flag
// only applies to a network that is added. Called with the configuration lock held.
EnsuredNetwork EnsureNetwork(config::Config* cfg, std::string_view host, int port, bool tls,
                             std::string_view channel);

// Adds each normalised channel the network does not list yet; true when one was added.
bool RememberJobChannels(config::IRCNetwork* network, const std::vector<std::string>& channels);

// Whether the list holds the text, both trimmed and compared without regard to case.
bool containsString(const std::vector<std::string>& list, std::string_view value);

}  // namespace qm::irc
