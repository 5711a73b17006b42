/*
 * Checks how IRC settings are completed and how archive options are refused. Completing works on a
 * copy and fills gaps, while validation changes nothing and reports the first problem.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace qm::config {
namespace {

TEST(IRCDefaults, ReverseDCCPortRange) {
  const struct {
    int min, max, wantMin, wantMax;
  } cases[] = {
      {0, 0, 36080, 36090},         {-1, -1, 36080, 36090}, {50000, 0, 50000, 50010},
      {40000, 39000, 39000, 40000}, {0, 100, 100, 36080},   {2147483640, 0, 2147483640, 2147483647},
  };
  // A minimum of zero or less becomes 36080, an unset maximum becomes the minimum plus 10, and a
  // reversed pair is then swapped. So 0/100 turns into 36080/100 and ends as 100/36080. For
  // 2147483640 the sum would overflow an int, so the maximum stops at 2147483647.
  for (const auto& c : cases) {
    IRCConfig irc;
    irc.ReverseDCCPortMin = c.min;
    irc.ReverseDCCPortMax = c.max;
    IRCConfig out = irc.WithDefaults();
    EXPECT_EQ(out.ReverseDCCPortMin, c.wantMin) << c.min << "/" << c.max;
    EXPECT_EQ(out.ReverseDCCPortMax, c.wantMax) << c.min << "/" << c.max;
  }
}

TEST(IRCDefaults, NetworksAreTrimmedAndGetDefaultPortsAndCommand) {
  IRCConfig irc;
  irc.DefaultNick = "  nick\t";
  irc.RegistrationEmail = " a@b ";
  irc.AutoRegister = true;
  IRCNetwork tls;
  tls.Name = " Net ";
  tls.Host = " irc.x ";
  tls.TLS = true;
  tls.Nick = " n ";
  tls.Username = " u ";
  tls.Realname = " r ";
  tls.Channels = {" #keep "};
  tls.NickServ.Password = " p ";
  tls.SASL.Username = " su ";
  tls.SASL.Password = " sp ";
  IRCNetwork plain;
  plain.Port = -1;
  // Blanks are not empty text, so the default command does not step in.
  plain.NickServ.Command = "   ";
  irc.Networks = {tls, plain};

  IRCConfig out = irc.WithDefaults();
  EXPECT_EQ(out.DefaultNick, "nick");
  EXPECT_EQ(out.RegistrationEmail, "a@b");
  EXPECT_TRUE(out.AutoRegister);
  const IRCNetwork& a = out.Networks[0];
  // Joining the fields checks five trims at once; a blank left in one of them would show.
  EXPECT_EQ(a.Name + a.Host + a.Nick + a.Username + a.Realname, "Netirc.xnur");
  EXPECT_EQ(a.NickServ.Password + a.SASL.Username + a.SASL.Password, "psusp");
  EXPECT_EQ(a.Channels, std::vector<std::string>{" #keep "}) << "channel lists stay as they are";
  // The port follows the TLS switch: 6697 with it, 6667 without.
  EXPECT_EQ(a.Port, 6697);
  EXPECT_EQ(a.NickServ.Command, "IDENTIFY");
  EXPECT_EQ(out.Networks[1].Port, 6667);
  EXPECT_EQ(out.Networks[1].NickServ.Command, "   ") << "a command of blanks stays";
  EXPECT_EQ(irc.Networks[0].Host, " irc.x ") << "works on a copy";
}

TEST(ArchiveOptions, Validate) {
  ArchiveOptions o;
  o.Layout = "same";
  EXPECT_TRUE(o.Validate());
  o.NestedDepth = 3;
  EXPECT_TRUE(o.Validate());
  o.NestedDepth = 4;
  EXPECT_EQ(o.Validate().error().text(), "invalid archive nested depth");
  // The depth is still 4 here, so the message shows that the layout is checked first, and that its
  // case matters.
  o.Layout = "Same";
  EXPECT_EQ(o.Validate().error().text(), "invalid archive layout");
}

}  // namespace
}  // namespace qm::config
