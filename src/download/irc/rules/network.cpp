/*
 * Brings hosts and channels to one normal form before they are compared or stored, so that
 * differently typed text meets the same entry. EnsureNetwork settles the default nick, searches
 * through FindNetwork, then refreshes the match in place or appends a new entry; both ways pass
 * through WithNetworkDefaults. The results point into the configuration's own vector, so a later
 * append can leave them dangling. Nothing here locks or saves: the caller learns from the returned
 * flags whether there is something to write.
 */
#include "download/irc/rules/network.h"

#include <utility>

#include "base/text.h"
#include "download/irc/rules/nick.h"

namespace qm::irc {
namespace {

// The fields whose change makes a found network worth saving again.
bool sameSettings(const config::IRCNetwork& a, const config::IRCNetwork& b) {
  return a.Name == b.Name && a.Host == b.Host && a.Port == b.Port && a.TLS == b.TLS && a.Nick == b.Nick &&
         a.Username == b.Username && a.Realname == b.Realname && a.NickServ.Enabled == b.NickServ.Enabled &&
         a.NickServ.Command == b.NickServ.Command && a.NickServ.Password == b.NickServ.Password &&
         a.SASL.Enabled == b.SASL.Enabled && a.SASL.Username == b.SASL.Username &&
         a.SASL.Password == b.SASL.Password;
}

void stripPrefix(std::string& s, std::string_view prefix) {
  if (hasPrefix(s, prefix)) s.erase(0, prefix.size());
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  std::string h = toLower(trimSpace(host));
  stripPrefix(h, "irc://");
  stripPrefix(h, "ircs://");
  if (hasSuffix(h, "/")) h.pop_back();
  return h;
}

std::string NormalizeChannel(std::string_view channel) {
  std::string c = trim(channel);
  if (c.empty() || c[0] == '#' || c[0] == '&') return c;
  return "#" + c;
}

bool containsString(const std::vector<std::string>& list, std::string_view value) {
  std::string_view want = trimSpace(value);
  for (const std::string& item : list) {
    if (equalFold(trimSpace(item), want)) return true;
  }
  return false;
}

config::IRCNetwork WithNetworkDefaults(std::string_view defaultNick, config::IRCNetwork n) {
  n.Host = NormalizeHost(n.Host);
  // Zero and negative ports count as unset; the TLS flag then picks 6697 or 6667.
  if (n.Port < 1) n.Port = n.TLS ? 6697 : 6667;
  n.Nick = SanitizeNick(n.Nick);
  n.Username = trim(n.Username);
  n.Realname = trim(n.Realname);
  // Needs the nick cleaned above. A nick that cleans to nothing stays empty in the entry, and only
  // the user name takes the default.
  if (n.Username.empty()) n.Username = n.Nick.empty() ? std::string(defaultNick) : n.Nick;
  if (n.Realname.empty()) n.Realname = "quillmoss client";
  for (std::string& channel : n.Channels) channel = NormalizeChannel(channel);
  n.NickServ.Command = trim(n.NickServ.Command);
  if (n.NickServ.Command.empty()) n.NickServ.Command = "IDENTIFY";
  n.SASL.Username = trim(n.SASL.Username);
  return n;
}

FoundNetwork FindNetwork(const config::Config* cfg, std::string_view host, int port) {
  if (cfg == nullptr) return {};
  std::string want = NormalizeHost(host);
  const auto& networks = cfg->IRC.Networks;
  for (std::size_t i = 0; i < networks.size(); ++i) {
    // The stored host is normalised for the comparison too, so an entry saved in another spelling
    // is still found.
    if (NormalizeHost(networks[i].Host) != want) continue;
    if (port > 0 && networks[i].Port != port) continue;
    return {static_cast<int>(i), &networks[i]};
  }
  return {};
}

EnsuredNetwork EnsureNetwork(config::Config* cfg, std::string_view host, int port, bool tls,
                             std::string_view channel) {
  if (cfg == nullptr) return {};
  // Must run before WithNetworkDefaults, which may copy DefaultNick into the user name.
  EnsureDefaultNick(cfg);
  std::string chan = NormalizeChannel(channel);
  auto& networks = cfg->IRC.Networks;

  if (FoundNetwork found = FindNetwork(cfg, host, port); found.network != nullptr) {
    // FindNetwork hands out a const pointer, so the index is used to reach the same entry for
    // writing.
    config::IRCNetwork& net = networks[static_cast<std::size_t>(found.index)];
    config::IRCNetwork before = net;
    net = WithNetworkDefaults(cfg->IRC.DefaultNick, std::move(net));
    bool changed = !sameSettings(before, net);
    // The listed channels are already normalised at this point, so a stored "foo" matches a wanted
    // "#foo" and is not added twice.
    if (!chan.empty() && !containsString(net.Channels, chan)) {
      net.Channels.push_back(chan);
      changed = true;
    }
    return {found.index, &net, changed};
  }

  config::IRCNetwork added;
  added.Name = trim(host);
  added.Host = NormalizeHost(host);
  added.Port = port;
  added.TLS = tls;
  if (!chan.empty()) added.Channels.push_back(chan);
  networks.push_back(WithNetworkDefaults(cfg->IRC.DefaultNick, std::move(added)));
  // The address is taken after push_back, since growing the vector may move its elements.
  return {static_cast<int>(networks.size() - 1), &networks.back(), true};
}

bool RememberJobChannels(config::IRCNetwork* network, const std::vector<std::string>& channels) {
  if (network == nullptr) return false;
  bool added = false;
  for (const std::string& channel : channels) {
    std::string chan = NormalizeChannel(channel);
    // Checks the list as it grows, so repeats within the argument are caught as well: "foo" and
    // "#Foo" add just "#foo".
    if (chan.empty() || containsString(network->Channels, chan)) continue;
    network->Channels.push_back(std::move(chan));
    added = true;
  }
  return added;
}

}  // namespace qm::irc
