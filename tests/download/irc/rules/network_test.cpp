/*
 * Exercises the rules that turn loosely typed IRC host, channel and account text into one stored
 * form, and those that look up or add a network for a job. The string helpers run through tables
 * of input and expected output. The tests of EnsureNetwork with a saved network start from
 * settledConfig(), whose single entry needs no repair, so a reported change must come from what
 * the test itself altered. Lookup results point into cfg.IRC.Networks, so each pointer is compared
 * with an element's address while the vector stays as it is.
 */
#include "download/irc/rules/network.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace qm::irc {
namespace {

using config::Config;
using config::IRCNetwork;
using Strings = std::vector<std::string>;

TEST(NormalizeTest, Host) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  IRCS://Irc.Example.NET/ ", "irc.example.net"},
      {"irc.example.net//", "irc.example.net/"},
      {"irc://ircs://host", "host"},  // both prefixes, in that order
      {"ircs://irc://host", "irc://host"},
      {"Host:6697", "host:6697"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeHost(c.in), c.want) << quote(c.in);
}

TEST(NormalizeTest, Channel) {
  struct Case {
    std::string in, want;
  };
  // A name gets "#" only when it starts with neither "#" nor "&". Blank input must stay empty
  // instead of becoming a bare "#", and letter case is kept.
  const Case cases[] = {
      {"&local", "&local"}, {"chan", "#chan"}, {"   ", ""}, {" #Chan ", "#Chan"}, {"##x", "##x"}};
  for (const Case& c : cases) EXPECT_EQ(NormalizeChannel(c.in), c.want) << quote(c.in);
}

TEST(ContainsStringTest, TrimmedAndCaseless) {
  Strings list = {" #Chan ", "#other"};
  // Both the stored entry and the text looked for are trimmed, but the match covers the whole
  // name, so "#chan2" below is not found through "#chan".
  EXPECT_TRUE(containsString(list, "#chan"));
  EXPECT_TRUE(containsString(list, "  #OTHER"));
  EXPECT_FALSE(containsString(list, "#chan2"));
  EXPECT_FALSE(containsString({}, ""));
}

// Nearly every text field carries blanks, which lets one call show which fields are trimmed and
// which must come through byte for byte.
IRCNetwork secretNetwork() {
  IRCNetwork n;
  n.Name = " Shown Name ";
  n.Host = " IRC://Irc.Example.Net/ ";
  n.Port = 0;
  n.TLS = true;
  n.Channels = {"chan", "&amp", " #x "};
  // Trimming and dropping "!" leave "9ball", and the leading digit then gets a "u", giving
  // "u9ball". The blank user name below takes this cleaned nick, not the text typed here.
  n.Nick = " 9ball! ";
  n.Username = "  ";
  n.Realname = " ";
  n.RegistrationEmail = " me@example.net ";
  n.NickServ = {.RegistrationPending = true,
                .RequiresRegistration = true,
                .Enabled = true,
                .Password = " pw ",
                .Command = "  "};
  n.SASL = {.Enabled = true, .Username = " sasluser ", .Password = " spw "};
  return n;
}

TEST(WithNetworkDefaultsTest, NormalisesAndKeepsTheRest) {
  IRCNetwork got = WithNetworkDefaults("dflt", secretNetwork());
  EXPECT_EQ(got.Name, " Shown Name ");
  EXPECT_EQ(got.Host, "irc.example.net");
  // Port 0 means unset, and with TLS on it becomes 6697.
  EXPECT_EQ(got.Port, 6697);
  EXPECT_TRUE(got.TLS);
  EXPECT_EQ(got.Channels, (Strings{"#chan", "&amp", "#x"}));
  EXPECT_EQ(got.Nick, "u9ball");
  EXPECT_EQ(got.Username, "u9ball");
  EXPECT_EQ(got.Realname, "quillmoss client");
  EXPECT_EQ(got.RegistrationEmail, " me@example.net ");
  EXPECT_EQ(got.NickServ.Command, "IDENTIFY");
  // Password blanks are kept, here and for SASL, while the SASL user name is trimmed.
  EXPECT_EQ(got.NickServ.Password, " pw ");
  EXPECT_TRUE(got.NickServ.Enabled && got.NickServ.RegistrationPending && got.NickServ.RequiresRegistration);
  EXPECT_EQ(got.SASL.Username, "sasluser");
  EXPECT_EQ(got.SASL.Password, " spw ");
  EXPECT_TRUE(got.SASL.Enabled);
}

TEST(WithNetworkDefaultsTest, PortsAndUserNames) {
  IRCNetwork plain;
  // A negative port counts as unset just as 0 does, and without TLS the default is 6667.
  plain.Port = -1;
  IRCNetwork got = WithNetworkDefaults("dflt", plain);
  EXPECT_EQ(got.Port, 6667);
  EXPECT_EQ(got.Username, "dflt");  // no nick of its own

  // The same record is used again, now with values of its own: they are trimmed but not replaced,
  // and port 7000 stands.
  plain.Port = 7000;
  plain.Username = " user ";
  plain.Realname = " Real Name ";
  plain.NickServ.Command = " ghost ";
  got = WithNetworkDefaults("dflt", plain);
  EXPECT_EQ(got.Port, 7000);
  EXPECT_EQ(got.Username, "user");
  EXPECT_EQ(got.Realname, "Real Name");
  EXPECT_EQ(got.NickServ.Command, "ghost");
}

// A record with one network that is already in its stored form.
Config settledConfig() {
  Config cfg;
  cfg.IRC.DefaultNick = "dflt";
  IRCNetwork n;
  n.Name = "Example";
  n.Host = "irc.example.net";
  n.Port = 6697;
  n.TLS = true;
  // The capital letter lets a test tell a caseless match from a rewrite of the saved spelling.
  n.Channels = {"#Chan"};
  n.Nick = "bob";
  n.Username = "bob";
  n.Realname = "Bob";
  // The command has to be filled in, because a blank one is replaced by IDENTIFY and would count
  // as a change.
  n.NickServ.Command = "IDENTIFY";
  cfg.IRC.Networks.push_back(n);
  return cfg;
}

TEST(FindNetworkTest, HostAndPort) {
  Config cfg = settledConfig();
  // This is a copy, since push_back may move the elements and leave a reference to the first one
  // dangling.
  IRCNetwork second = cfg.IRC.Networks[0];
  second.Port = 7000;
  cfg.IRC.Networks.push_back(second);

  // Port 0 asks for no particular port, so the first entry with this host is found, although its
  // port is 6697.
  EXPECT_EQ(FindNetwork(&cfg, " IRCS://IRC.example.net/", 0).index, 0);
  EXPECT_EQ(FindNetwork(&cfg, "irc.example.net", 7000).index, 1);
  // A port that is given must match exactly: the host is known, but only under 6697 and 7000.
  FoundNetwork none = FindNetwork(&cfg, "irc.example.net", 6667);
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.network, nullptr);
  EXPECT_EQ(FindNetwork(&cfg, "other.net", 0).index, -1);
  EXPECT_EQ(FindNetwork(nullptr, "irc.example.net", 0).network, nullptr);
  // The result is the stored element itself, so writes through it reach the config, and growing
  // Networks may invalidate it.
  EXPECT_EQ(FindNetwork(&cfg, "irc.example.net", 7000).network, &cfg.IRC.Networks[1]);
}

TEST(EnsureNetworkTest, SettledNetworkAndKnownChannelIsNoChange) {
  Config cfg = settledConfig();
  // Port 0 with TLS off still finds the saved 6697 entry, and "#CHAN" matches "#Chan" without
  // being appended.
  EnsuredNetwork got = EnsureNetwork(&cfg, "IRC.Example.Net", 0, false, "#CHAN");
  EXPECT_EQ(got.index, 0);
  EXPECT_FALSE(got.changed);
  EXPECT_EQ(got.network, &cfg.IRC.Networks[0]);
  EXPECT_TRUE(got.network->TLS) << "the job's TLS flag is not applied to a saved network";
  EXPECT_EQ(got.network->Channels, Strings{"#Chan"});
  EXPECT_EQ(cfg.IRC.Networks.size(), 1u);
}

// Each case spoils one part of the settled record; the call must repair it in place and report the
// change.
TEST(EnsureNetworkTest, EachUnsettledFieldIsAChange) {
  struct Case {
    const char* name;
    std::function<void(IRCNetwork&)> unsettle;
    std::function<bool(const IRCNetwork&)> settled;
  };
  const Case cases[] = {
      {"Host", [](IRCNetwork& n) { n.Host = "IRC.example.net/"; },
       [](const IRCNetwork& n) { return n.Host == "irc.example.net"; }},
      {"Nick", [](IRCNetwork& n) { n.Nick = " bob "; }, [](const IRCNetwork& n) { return n.Nick == "bob"; }},
      {"Username", [](IRCNetwork& n) { n.Username = ""; },
       [](const IRCNetwork& n) { return n.Username == "bob"; }},
      {"UsernameFromDefault",
       [](IRCNetwork& n) {
         // With the nick empty as well, the user name can only come from the record's default
         // nick.
         n.Nick = "";
         n.Username = "";
       },
       [](const IRCNetwork& n) { return n.Username == "dflt"; }},
      {"Realname", [](IRCNetwork& n) { n.Realname = " "; },
       [](const IRCNetwork& n) { return n.Realname == "quillmoss client"; }},
      {"Command", [](IRCNetwork& n) { n.NickServ.Command = ""; },
       [](const IRCNetwork& n) { return n.NickServ.Command == "IDENTIFY"; }},
      {"SaslUser", [](IRCNetwork& n) { n.SASL.Username = " u "; },
       [](const IRCNetwork& n) { return n.SASL.Username == "u"; }},
  };
  for (const Case& c : cases) {
    Config cfg = settledConfig();
    c.unsettle(cfg.IRC.Networks[0]);
    // The empty channel adds nothing, so a change can only stem from the spoiled field. In the
    // Host case the stored host must be normalised for the comparison too, or a second network
    // would be added.
    EnsuredNetwork got = EnsureNetwork(&cfg, "irc.example.net", 6697, true, "");
    EXPECT_TRUE(got.changed) << c.name;
    ASSERT_EQ(got.index, 0) << c.name;
    EXPECT_TRUE(c.settled(cfg.IRC.Networks[0])) << c.name;
  }
}

TEST(EnsureNetworkTest, NewChannelIsAppended) {
  Config cfg = settledConfig();
  EnsuredNetwork got = EnsureNetwork(&cfg, "irc.example.net", 6697, true, " books ");
  EXPECT_TRUE(got.changed);
  EXPECT_EQ(cfg.IRC.Networks[0].Channels, (Strings{"#Chan", "#books"}));
}

TEST(EnsureNetworkTest, OtherPortAddsSecondNetwork) {
  Config cfg = settledConfig();
  EnsuredNetwork got = EnsureNetwork(&cfg, " IRCS://IRC.Example.Net ", 7000, true, "chan");
  ASSERT_EQ(got.index, 1);
  EXPECT_TRUE(got.changed);
  ASSERT_EQ(cfg.IRC.Networks.size(), 2u);
  EXPECT_EQ(got.network, &cfg.IRC.Networks[1]);
  const IRCNetwork& n = cfg.IRC.Networks[1];
  // The name keeps the job's host as typed apart from the outer blanks, while Host holds the
  // normalised form.
  EXPECT_EQ(n.Name, "IRCS://IRC.Example.Net");
  EXPECT_EQ(n.Host, "irc.example.net");
  EXPECT_EQ(n.Port, 7000);
  EXPECT_TRUE(n.TLS);
  EXPECT_EQ(n.Channels, Strings{"#chan"});
  // The nick stays empty, which leaves the network on the default nick; only the user name is
  // filled in from it.
  EXPECT_EQ(n.Nick, "");
  EXPECT_EQ(n.Username, "dflt");
  EXPECT_EQ(n.Realname, "quillmoss client");
  EXPECT_EQ(n.NickServ.Command, "IDENTIFY");
}

TEST(EnsureNetworkTest, NewNetworkInEmptyRecord) {
  Config cfg;
  cfg.ClientName = "My Box";
  // The default nick has to be settled before the network is filled in: "My Box" becomes "MyBox",
  // which then serves as the user name.
  EnsuredNetwork got = EnsureNetwork(&cfg, "irc.new.net", 0, false, "");
  ASSERT_EQ(got.index, 0);
  EXPECT_TRUE(got.changed);
  EXPECT_EQ(cfg.IRC.DefaultNick, "MyBox");
  EXPECT_EQ(got.network->Port, 6667);
  EXPECT_TRUE(got.network->Channels.empty());
  EXPECT_EQ(got.network->Username, "MyBox");

  EnsuredNetwork none = EnsureNetwork(nullptr, "irc.new.net", 0, false, "");
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.network, nullptr);
  EXPECT_FALSE(none.changed);
}

TEST(RememberJobChannelsTest, AddsOnlyNewOnes) {
  IRCNetwork n;
  n.Channels = {"#Chan"};
  // Each name is checked against the list as it grows, so "#BOOKS" is dropped because "books" was
  // added as "#books" earlier in the same call.
  EXPECT_TRUE(RememberJobChannels(&n, {"#chan", " ", "books", "&local", "#BOOKS"}));
  EXPECT_EQ(n.Channels, (Strings{"#Chan", "#books", "&local"}));
  // "CHAN" gets its "#" before the comparison, so it matches the saved "#Chan".
  EXPECT_FALSE(RememberJobChannels(&n, {"CHAN", "", "#books"}));
  EXPECT_FALSE(RememberJobChannels(&n, {}));
  EXPECT_FALSE(RememberJobChannels(nullptr, {"#x"}));
}

}  // namespace
}  // namespace qm::irc
