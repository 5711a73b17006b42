// The IRC settings and NickServ dialogs' decisions without a display: titles, summaries, the credential
// summary, the port rule, storing a form, merging edits into the networks stored meanwhile, and which
// NickServ buttons each stored state offers.
#include <gtest/gtest.h>

#include "desktop/irc_settings_rules.h"
#include "fake_texts.h"

namespace qm::desktop {
namespace {

using config::IRCNetwork;
using testing::FakeTexts;

// Builds a network with the fields the rules look at filled in. The host goes in untouched, so a
// test can pass one with spaces around it. Name stays empty, and Username is "alice" whatever the
// nick is.
IRCNetwork net(std::string host, std::string nick = "alice", int port = 6697) {
  IRCNetwork n;
  n.Host = std::move(host);
  n.Port = port;
  n.TLS = true;
  n.Nick = std::move(nick);
  n.Username = "alice";
  n.NickServ.Command = "IDENTIFY";
  return n;
}

TEST(IRCSettingsRules, TitlesSummariesAndSelection) {
  const FakeTexts t;
  IRCNetwork blank;
  blank.Name = "  ";
  IRCNetwork named;
  named.Name = " Home ";
  // The index counts from 0 and the title from 1, so index 1 gives "2". A name of only spaces
  // counts as empty, and with no host either the numbered text is what remains.
  EXPECT_EQ(networkTitle(t, 1, blank), "[irc.network] 2");
  EXPECT_EQ(networkTitle(t, 0, named), "Home");
  // Without a name the host becomes the title, trimmed in the same way as a name.
  EXPECT_EQ(networkTitle(t, 0, net(" irc.example.org ")), "irc.example.org");

  IRCNetwork n = net("h");
  EXPECT_EQ(channelSummary(t, n), "[irc.no_channels]");
  n.Channels = {"#one"};
  EXPECT_EQ(channelSummary(t, n), "#one");
  n.Channels = {"#one", "#two", "#three"};
  // The first channel is shown and the rest are counted: three channels give "#one" and 3 - 1 = 2
  // more.
  EXPECT_EQ(channelSummary(t, n), "#one +2");

  // An empty list has no valid row, so the answer is -1 whatever was selected. With rows present,
  // an index outside 0 to count - 1 falls back to the first row: 2 of 2 is one past the end and
  // becomes 0.
  EXPECT_EQ(clampNetworkSelection(3, 0), -1);
  EXPECT_EQ(clampNetworkSelection(-1, 2), 0);
  EXPECT_EQ(clampNetworkSelection(2, 2), 0);
  EXPECT_EQ(clampNetworkSelection(1, 2), 1);
}

TEST(IRCSettingsRules, CredentialSummaryNamesPresenceNeverValues) {
  const FakeTexts t;
  IRCNetwork a = net("a.example");
  a.NickServ.Password = "hunter2";
  IRCNetwork b = net("b.example");
  b.SASL.Username = "saslname";
  // Password stays empty here: a SASL user name with only a kept password is enough for the
  // network to be listed as having saved credentials.
  b.SASL.KeptPassword = "QMP1-opaque";
  IRCNetwork anonymous;  // neither host nor name: skipped even with secrets
  anonymous.NickServ.Password = "x";
  IRCNetwork none = net("c.example");

  // The lines follow the order of the list. The network without host and name is dropped although
  // it lies between the two that are reported, and so is the one without secrets.
  const std::string all = buildIRCSecretStatus(t, {a, anonymous, b, none});
  EXPECT_EQ(all,
            "[irc.saved_credentials Lines=a.example: [irc.nickserv_saved]\n- b.example: [irc.sasl_saved]]");
  // The SASL user name is treated like a secret here: the summary may say that a login exists, but
  // not for which account.
  for (const char* secret : {"hunter2", "saslname", "QMP1"}) EXPECT_EQ(all.find(secret), std::string::npos);
  // For a single network the two negative answers differ: one that cannot be named gets the
  // general text even though it holds a password, while a named one without secrets gets the text
  // about that network.
  EXPECT_EQ(networkCredentialLine(t, anonymous), "[irc.no_credentials]");
  EXPECT_EQ(networkCredentialLine(t, none), "[irc.no_credentials_for_network]");
  EXPECT_EQ(buildIRCSecretStatus(t, {}), "[irc.no_credentials]");
}

TEST(IRCSettingsRules, PortsAreOneTo65535OnlyAnythingElseIsNothing) {
  // The expected value is optional so that "no usable port" cannot be mistaken for a number.
  // Spaces around the text and a leading plus are accepted, and reading stops at the first
  // character that is not a digit, so "36080abc" gives 36080.
  const struct {
    const char* text;
    std::optional<int> port;
  } cases[] = {
      {"6697", 6697},
      {" +7000 ", 7000},
      {"36080abc", 36080},
      {"1", 1},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // saturates instead of wrapping into range
      {"4294973297", std::nullopt},               // 2^32 + 6001 would wrap to 6001 in 32 bits
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << c.text;
}

// A NickServ password is refused where it is typed when NickServ could not read it as one word; a blank
// entry keeps the stored one, and a stored one that cannot be sent is pointed out.
TEST(IRCSettingsRules, NickServPasswordsThatNickServCannotReadWhole) {
  // An empty key means that the password is acceptable. A blank entry is no problem either, since
  // it asks for no change.
  const struct {
    // This is a std::string because one case has a NUL in the middle: built with its length of 6,
    // it keeps the "pha" behind the NUL, where a plain C string would end after "al" and pass as a
    // good password.
    std::string text;
    const char* key;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" Hunter2-Pw ", ""},  // stored trimmed, as every other field
      {"alpha beta", "irc.error.nickserv_password_space"},
      {"alpha\tbeta", "irc.error.nickserv_password_space"},
      {"alpha\u00a0beta", "irc.error.nickserv_password_space"},
      {"alpha\x01", "irc.error.nickserv_password_control"},
      {std::string("al\0pha", 6), "irc.error.nickserv_password_control"},
      {std::string(484, 'x'), "irc.error.nickserv_password_too_long"},
  };
  for (const auto& c : cases) EXPECT_EQ(nickServPasswordProblem(c.text), c.key) << c.text;

  IRCNetwork n = net("irc.example");
  EXPECT_EQ(savedNickServPasswordProblem(n), "");
  n.NickServ.Password = "Hunter2-Pw";
  EXPECT_EQ(savedNickServPasswordProblem(n), "");
  // The same text gives the space error when typed, but a stored password gets a key of its own,
  // because the user is not looking at an entry they have just filled in.
  n.NickServ.Password = "alpha beta";
  EXPECT_EQ(savedNickServPasswordProblem(n), "irc.error.nickserv_password_saved_unusable");
}

TEST(IRCSettingsRules, StoringTheFormFollowsTheNickRule) {
  IRCNetwork stored = net("irc.example", "Alice");
  // Each flag and the password start out opposite to what dropping the identity leaves behind, so
  // a field that the drop forgets shows up in the second case below.
  stored.NickServ = {.RegistrationPending = true,
                     .RequiresRegistration = false,
                     .Enabled = true,
                     .Password = "pw",
                     .KeptPassword = "",
                     .Command = "IDENTIFY"};
  stored.SASL = {.Enabled = true, .Username = "su", .Password = "sp"};
  // Fills a form as if the dialog had just been opened on the network. The secret entries start
  // empty, which means "keep what is stored", so a test changes only the entries it is about.
  auto formOf = [](const IRCNetwork& n) {
    // The values are matched by position, so their order has to follow the members of NetworkForm.
    // Swapping two neighbouring strings would still compile and would put a value into the wrong
    // entry.
    return NetworkForm{n.Name,
                       n.Host,
                       std::to_string(n.Port),
                       n.TLS,
                       n.Nick,
                       n.Username,
                       n.Realname,
                       n.RegistrationEmail,
                       n.NickServ.Enabled,
                       n.NickServ.Command,
                       "",
                       n.SASL.Enabled,
                       "",
                       ""};
  };

  // Only the letter case changes: the identity stays; empty secret entries keep the secrets.
  IRCNetwork n = stored;
  NetworkForm f = formOf(n);
  f.nick = " alice ";
  f.port = "0";
  // The result tells whether the identity was dropped. " alice " is trimmed and compared with
  // "Alice" without regard to case, so it is the same nick and the answer is false, yet the new
  // spelling is stored.
  EXPECT_FALSE(storeNetworkForm(n, f));
  EXPECT_EQ(n.Nick, "alice");
  EXPECT_EQ(n.Port, 6697) << "0 keeps the port";
  // The whole structure is compared, so a pending registration and its password must both survive
  // a change of letter case.
  EXPECT_EQ(n.NickServ, stored.NickServ);
  EXPECT_EQ(n.SASL, stored.SASL);

  // Another nick drops the identity even with the NickServ box ticked.
  n = stored;
  // The form copies Enabled from the stored network, so its NickServ box is ticked. The nick
  // change has to win over that tick, or the new nick would be identified with the old nick's
  // password.
  f = formOf(n);
  f.nick = "bob";
  EXPECT_TRUE(storeNetworkForm(n, f));
  EXPECT_EQ(n.NickServ.Password, "");
  EXPECT_FALSE(n.NickServ.Enabled);
  EXPECT_FALSE(n.NickServ.RegistrationPending);
  // The new nick has no password yet, so it is marked as needing registration. The next case,
  // where a password is typed along with the nick, leaves this flag off.
  EXPECT_TRUE(n.NickServ.RequiresRegistration);

  // A new nick with a new password: the password is stored, no flag set, NickServ stays off.
  n = stored;
  n.NickServ.KeptPassword = "QMP1-old";
  f = formOf(n);
  f.nick = "bob";
  f.nickServPassword = " newpw ";
  // Only the SASL user name is typed. Each entry is applied by itself, so the stored SASL password
  // "sp" stays, and the change of nick does not touch the SASL login.
  f.saslUsername = "newuser";
  EXPECT_TRUE(storeNetworkForm(n, f));
  EXPECT_EQ(n.NickServ.Password, "newpw");
  EXPECT_EQ(n.NickServ.KeptPassword, "") << "the new password replaces the kept one";
  EXPECT_FALSE(n.NickServ.RegistrationPending);
  EXPECT_FALSE(n.NickServ.RequiresRegistration);
  EXPECT_FALSE(n.NickServ.Enabled);
  EXPECT_EQ(n.SASL.Username, "newuser");
  EXPECT_EQ(n.SASL.Password, "sp");
}

// The merge compares three lists: the networks as the dialog opened them, as the user left them,
// and as they are stored now. A field counts as edited when the first two differ, and just those
// fields are written over the stored ones.
TEST(IRCSettingsRules, MergeKeepsWhatDownloadsRecordedMeanwhile) {
  IRCNetwork a = net("a.example", "alice");
  IRCNetwork b = net("b.example", "bob", 6697);
  const std::vector<IRCNetwork> opened = {a, b};
  std::vector<IRCNetwork> edited = opened;
  edited[0].Realname = "Alice A.";  // the only edit on a
  edited[1].NickServ.Password = "new";

  // Meanwhile the job loop joined a channel on a, stored a new nick for b (port 0: the default), and added c.
  std::vector<IRCNetwork> stored = opened;
  stored[0].Channels = {"#new"};
  stored[1].Nick = "bob_";
  // Port 0 has to count as 6697 when networks are matched. Otherwise b would look like a different
  // network and the new password would miss it.
  stored[1].Port = 0;
  stored.push_back(net("c.example"));

  const auto out = mergeNetworkEdits(stored, opened, edited);
  // Three entries show that b was still recognised under its new nick and port, not added a second
  // time, and that c, unknown to the dialog, was kept.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Channels, std::vector<std::string>{"#new"});
  EXPECT_EQ(out[0].Realname, "Alice A.");
  EXPECT_EQ(out[1].Nick, "bob_") << "an unedited field keeps what is stored now";
  EXPECT_EQ(out[1].NickServ.Password, "new");
  EXPECT_EQ(out[2].Host, "c.example");

  // Two networks on one host and port, each with its own nick: each edit lands on its own.
  const std::vector<IRCNetwork> twins = {net("h", "one"), net("h", "two")};
  std::vector<IRCNetwork> twinsEdited = twins;
  twinsEdited[1].Realname = "second";
  // The stored order is reversed on purpose. Matching by position would give the real name to
  // "one"; matching by nick puts it on "two", which comes first in the result because the result
  // follows the stored order.
  const std::vector<IRCNetwork> twinsStored = {twins[1], twins[0]};
  const auto merged = mergeNetworkEdits(twinsStored, twins, twinsEdited);
  EXPECT_EQ(merged[0].Realname, "second");
  EXPECT_EQ(merged[1].Realname, "");

  // A network gone from the stored list comes back as edited.
  EXPECT_EQ(mergeNetworkEdits({}, opened, edited).size(), 2u);
}

TEST(NickServRules, ButtonsFollowTheStoredState) {
  using B = NickServButtons::Bottom;
  struct Case {
    const char* what;
    bool pending, required, enabled;
    std::string password;
    NickServButtons want;
  };
  // Pending is decided first, and the password then chooses between Verify and Reset. Otherwise
  // Register is offered only with no password and NickServ off. The two open cases differ just in
  // the required flag and in the last switch. Rows that give only a status and None leave the
  // other members at their defaults.
  const Case cases[] = {
      {"pending with password",
       true,
       false,
       false,
       "pw",
       {"irc.desktop.status_pending", B::Verify, false, true, false, true, true, false}},
      {"pending without password",
       true,
       false,
       false,
       "",
       {"irc.desktop.pending_no_password", B::Reset, false, false, true, false, true, false}},
      {"open, required",
       false,
       true,
       false,
       "",
       {"irc.desktop.status_not_registered", B::Register, true, false, false, false, false, true}},
      {"open, not required",
       false,
       false,
       false,
       "",
       {"irc.desktop.status_not_registered", B::Register, true, false, false, false, false, false}},
      {"identified", false, false, true, "pw", {"irc.desktop.status_identified", B::None}},
      {"password, NickServ off", false, true, false, "pw", {"irc.desktop.status_not_registered", B::None}},
      {"NickServ on, no password", false, true, true, "", {"irc.desktop.status_not_registered", B::None}},
  };
  for (const Case& c : cases) {
    IRCNetwork n = net("h");
    n.NickServ.RegistrationPending = c.pending;
    n.NickServ.RequiresRegistration = c.required;
    n.NickServ.Enabled = c.enabled;
    n.NickServ.Password = c.password;
    EXPECT_EQ(nickServButtons(&n, false), c.want) << c.what;
    // While a request runs, the status text and the choice of bottom button stay as they were and
    // only the switches go off, so the dialog does not change its layout under the user.
    NickServButtons busy = c.want;
    busy.registerOn = busy.verifyOn = busy.resetBottomOn = busy.retryOn = busy.resetTroubleOn = busy.skipOn =
        false;
    EXPECT_EQ(nickServButtons(&n, true), busy) << c.what << " (busy)";
  }
  // A null network stands for an identity that is no longer in the settings, and it gets its own
  // status text.
  EXPECT_EQ(nickServButtons(nullptr, false), NickServButtons{"irc.desktop.identity_changed"});
}

TEST(NickServRules, IdentityProgressLinesAndTheirLimit) {
  config::IRCConfig irc;
  // The first network has the right nick on another host, so matching by nick alone would return
  // the wrong one. The second differs from the query in spaces and letter case, and has port 0 to
  // show the default being filled in.
  irc.Networks = {net("other", "alice"), net(" IRC.Example ", "Alice", 0)};
  irc.Networks[1].RegistrationEmail = " me@example.org ";
  irc.RegistrationEmail = "global@example.org";
  auto found = findNickServIdentity(irc, "irc.example", "ALICE");
  ASSERT_TRUE(found);
  // The network's own address wins over the global one and comes back trimmed.
  EXPECT_EQ(found->RegistrationEmail, "me@example.org");
  EXPECT_EQ(found->Port, 6697) << "after defaults";
  EXPECT_FALSE(findNickServIdentity(irc, "irc.example", "bob"));

  // The detail follows a colon and the wait follows in brackets; an empty detail or a wait of 0
  // adds nothing to the stage.
  EXPECT_EQ(nickServProgressLine("connecting", "", 0), "connecting");
  EXPECT_EQ(nickServProgressLine("notice", "Nick registered", 0), "notice: Nick registered");
  EXPECT_EQ(nickServProgressLine("waiting", "", 30), "waiting (30s)");

  std::vector<std::string> lines;
  // A blank line is refused with false and is not stored, so it does not use up one of the places
  // counted below.
  EXPECT_FALSE(appendProgressLine(lines, " \t"));
  for (int i = 1; i <= 101; ++i) appendProgressLine(lines, " line " + std::to_string(i));
  ASSERT_EQ(lines.size(), kMaxProgressLines);
  EXPECT_EQ(lines.front(), " line 2") << "the 101st pushed out the first; lines are kept untrimmed";
  EXPECT_EQ(lines.back(), " line 101");
}

}  // namespace
}  // namespace qm::desktop
