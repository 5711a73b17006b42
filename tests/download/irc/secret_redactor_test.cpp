// Clearing a network's secrets from peer text: the forms a secret can come back in, and errors that keep
// their identity and payloads once redacted.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "download/irc/secret_redactor.h"
#include "download/irc/xdcc_errors.h"

namespace qm::download {
namespace {

TEST(SecretRedactor, ClearsEveryFormASecretComesBackIn) {
  SecretRedactor r;
  r.add("  Pa\"ss\\1  ");  // stored with blanks around it: the blanks are no part of it
  r.add("Pa\"ss\\1-longer");
  r.add("   ");
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {"you sent IDENTIFY Pa\"ss\\1", "you sent IDENTIFY [redacted]"},
      {"you sent identify pa\"SS\\1.", "you sent identify [redacted]."},
      {"quoted: \"Pa\\\"ss\\\\1\"", "quoted: \"[redacted]\""},
      {"bold \x02Pa\"s\x02s\\1 inside", "bold [redacted] inside"},
      {"Pa\"ss\\1-longer and Pa\"ss\\1", "[redacted] and [redacted]"},
      {"nothing to hide \x02here\x02", "nothing to hide \x02here\x02"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(r(row.text), row.want);
  }
  EXPECT_TRUE(SecretRedactor().empty());
  EXPECT_EQ(SecretRedactor()("Pa\"ss\\1"), "Pa\"ss\\1");
}

TEST(SecretRedactor, TheNetworksSecretsIncludeTheSASLBlobAsSent) {
  XDCCOptions o;
  o.NickServPassword = "ns-pw";
  o.SASLPassword = "sasl-pw";
  o.SASLEnabled = true;
  SecretRedactor r = ircSecrets(o, "alice_");
  const std::string blob = base64Encode(std::string("\0alice_\0sasl-pw", 15));
  EXPECT_EQ(saslPlainBlob("alice_", "sasl-pw"), blob);
  EXPECT_EQ(r("AUTHENTICATE " + blob + " ns-pw sasl-pw"), "AUTHENTICATE [redacted] [redacted] [redacted]");
}

TEST(SecretRedactor, ErrorsKeepTheirIdentityAndPayloads) {
  SecretRedactor r;
  r.add("pw1");
  Error sentinel(ErrRegisteredNickRequired);
  Error wrapped = Error::wrap(Error::wrapText(sentinel, "irc_registered_nick_required: NOTICE :IDENTIFY pw1"),
                              "%w; network=h");
  Error clean = r.error(wrapped);
  EXPECT_EQ(clean.text(), "irc_registered_nick_required: NOTICE :IDENTIFY [redacted]; network=h");
  ASSERT_NE(clean.cause(), nullptr);
  EXPECT_EQ(clean.cause()->text(), "irc_registered_nick_required: NOTICE :IDENTIFY [redacted]");
  EXPECT_TRUE(is(clean, ErrRegisteredNickRequired));

  Error mismatch =
      Error::wrap(XDCCFilenameMismatchError{.Expected = "a.mkv", .Offered = "pw1.mkv"}.error(), "x");
  clean = r.error(mismatch);
  EXPECT_TRUE(is(clean, ErrXDCCFilenameMismatch));
  EXPECT_EQ(OfferedFilename(clean), "[redacted].mkv");
  EXPECT_EQ(clean.text(), "x: xdcc_filename_mismatch: expected=\"a.mkv\" offered=\"[redacted].mkv\"");

  // Nothing to clear: the very same error, payload and all.
  Error incomplete = XDCCTransferIncompleteError{.Received = 1, .Expected = 2}.error();
  EXPECT_EQ(as<XDCCTransferIncompleteError>(r.error(incomplete)),
            as<XDCCTransferIncompleteError>(incomplete));
}

}  // namespace
}  // namespace qm::download
