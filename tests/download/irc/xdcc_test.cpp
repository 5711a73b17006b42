/*
 * Checks the IRC side of XDCC downloads: how errors are worded and matched, how unset timeouts are
 * filled, how a network string becomes host, port and TLS flag, and when debug lines appear. Typed
 * errors start as structs, become an Error through error(), and are then examined by text,
 * sentinel and type. Addresses are tested through parseNetwork and through resolveIRCAddress,
 * which turns to the network string once the host is empty. The debug test alone changes state
 * outside its own objects, the log output and an environment variable.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "download/irc/xdcc_errors.h"
#include "download/irc/xdcc_options.h"
#include "support/temp_dir.h"

namespace qm::download {
namespace {

using namespace std::chrono_literals;

TEST(XDCCErrors, TypesCarryTextSentinelAndFields) {
  XDCCTransferIncompleteError shortBy{.Received = 10, .Expected = 20};
  Error incomplete = Error::wrap(shortBy.error(), "dcc: %w");
  EXPECT_EQ(incomplete.text(), "dcc: xdcc_transfer_incomplete: received=10 expected=20");
  EXPECT_TRUE(is(incomplete, ErrXDCCTransferIncomplete));
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(as<XDCCTransferIncompleteError>(incomplete), nullptr);
  EXPECT_EQ(as<XDCCTransferIncompleteError>(incomplete)->Expected, 20);

  // A zero delay drops the retry_after field from the text altogether.
  IRCGLineError noDelay{.Message = "banned \"spam\"", .RetryAfter = 0ns};
  EXPECT_EQ(noDelay.error().text(), R"(irc_gline: message="banned \"spam\"")");
  IRCGLineError withDelay{.Message = "go away", .RetryAfter = 48h};
  Error gline = withDelay.error();
  EXPECT_EQ(gline.text(), R"(irc_gline: retry_after=48h0m0s message="go away")");
  EXPECT_TRUE(is(gline, ErrIRCGLine));
  EXPECT_FALSE(is(gline, ErrXDCCTransferIncomplete));

  XDCCFilenameMismatchError names{.Expected = "a.mkv", .Offered = "b.mkv"};
  Error mismatch = names.error();
  EXPECT_EQ(mismatch.text(), R"(xdcc_filename_mismatch: expected="a.mkv" offered="b.mkv")");
  EXPECT_TRUE(is(mismatch, ErrXDCCFilenameMismatch));
  EXPECT_EQ(OfferedFilename(Error::wrap(mismatch, "offer: %w")), "b.mkv");
  EXPECT_EQ(OfferedFilename(Error(ErrDCCOfferTimeout)), "");
  EXPECT_EQ(Error(ErrDCCOfferTimeout).text(), "irc_dcc_offer_timeout");
}

TEST(XDCCOptions, TimeoutDefaultsFillOnlyWhatIsNotPositive) {
  XDCCOptions o;
  o.OfferTimeout = 5s;
  // A negative value counts as unset, so -1s becomes 20s just as an untouched zero does.
  o.DCCConnectTimeout = -1s;
  o.applyTimeoutDefaults();
  EXPECT_EQ(o.ConnectTimeout, 20s);
  EXPECT_EQ(o.OfferTimeout, 5s);
  EXPECT_EQ(o.DCCConnectTimeout, 20s);
  EXPECT_EQ(o.ResumeAcceptTimeout, 0s);
}

TEST(ParseNetwork, Table) {
  struct Row {
    const char* in;
    const char* host;
    int port;
    bool tls;
    const char* err;
  };
  // Without a port the scheme decides: ircs gives 6697, a bare host 6667. An explicit port leaves
  // the scheme's TLS choice alone, so irc on 7000 stays plain.
  const Row rows[] = {
      {"ircs://irc.example.net/", "irc.example.net", 6697, true, nullptr},
      {"IRCS://irc.example.net:7000", "irc.example.net", 7000, true, nullptr},
      {"irc://irc.example.net:7000", "irc.example.net", 7000, false, nullptr},
      {"  irc.example.net  ", "irc.example.net", 6667, false, nullptr},
      {"[::1]:6668", "::1", 6668, false, nullptr},
      {"a:b:c", "a:b:c", 6667, false, nullptr},  // colons without brackets: all host
      {"irc.example.net:abc", "", 0, false, "invalid_port"},
      {"irc.example.net:", "", 0, false, "invalid_port"},
      {"   ", "", 0, false, "empty_network"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = parseNetwork(r.in);
    if (r.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), r.err);
      // Host, port and TLS in a failing row are placeholders and are not compared.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Host, r.host);
    EXPECT_EQ(got->Port, r.port);
    EXPECT_EQ(got->TLS, r.tls);
  }
}

TEST(ResolveIRCAddress, HostWinsOverNetwork) {
  XDCCOptions o;
  o.Host = "irc.one";
  o.Port = 6697;
  o.TLS = true;
  o.Network = "irc://other:1";
  auto a = resolveIRCAddress(o);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Host, "irc.one");
  EXPECT_TRUE(a->TLS);
  o.Port = 0;
  // A host without a port is an error; port 1 from Network is not borrowed.
  EXPECT_EQ(resolveIRCAddress(o).error().text(), "missing irc.port");
  o.Host.clear();
  o.TLS = true;
  a = resolveIRCAddress(o);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Host, "other");
  EXPECT_EQ(a->Port, 1);
  EXPECT_FALSE(a->TLS);  // the network's flag replaces the instruction's
}

TEST(IRCDebug, FollowsTheVariableAtEveryCall) {
  std::vector<std::string> lines;
  // The callback holds a reference to lines, so the output must be reset before lines is
  // destroyed.
  log::setOutput([&](std::string_view l) { lines.emplace_back(l); });
  {
    // Padding and capitals are accepted in the value.
    testing::ScopedEnv env("QUILLMOSS_IRC_DEBUG", " Yes ");
    ircDebugf("irc trace {}", 1);
  }
  {
    testing::ScopedEnv env("QUILLMOSS_IRC_DEBUG", "0");
    ircDebugf("irc trace {}", 2);
  }
  log::setOutput(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("irc trace 1"), std::string::npos);
}

}  // namespace
}  // namespace qm::download
