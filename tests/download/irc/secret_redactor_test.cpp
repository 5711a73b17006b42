// Clearing a network's secrets from peer text: the forms a secret can come back in.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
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
      {"bold \x02Pa\"s\x02s\\1 inside", "bold \x02[redacted] inside"},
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

// Every IRC formatting code can split an echo, and each takes its parameters with it: a colour's one or two
// digits (and a background after a comma), a hex colour's six hex digits (and six more). Codes outside the
// secret stay as they were.
TEST(SecretRedactor, FindsASecretThatFormattingCodesSplit) {
  SecretRedactor r;
  r.add("S3cret-pw");
  struct Row {
    std::string text, want;
  } rows[] = {
      {"IDENTIFY S3c\x02ret-pw!", "IDENTIFY [redacted]!"},
      {"IDENTIFY S3c\x03"
       "4ret-pw",
       "IDENTIFY [redacted]"},
      {"IDENTIFY S3c\x03"
       "04ret-pw",
       "IDENTIFY [redacted]"},
      {"IDENTIFY S3c\x03"
       "04,12ret-pw",
       "IDENTIFY [redacted]"},
      {"IDENTIFY S3c\x03ret-pw", "IDENTIFY [redacted]"},
      {"IDENTIFY S3c\x04"
       "FF0000ret-pw",
       "IDENTIFY [redacted]"},
      {"IDENTIFY S3c\x04"
       "ff0000,00FF00ret-pw",
       "IDENTIFY [redacted]"},
      {"IDENTIFY S3\x1e"
       "c\x11r\x1d"
       "e\x1ft\x16-\x0fpw",
       "IDENTIFY [redacted]"},
      {"\x03"
       "04red\x03 S3cret-pw \x02"
       "bold\x02",
       "\x03"
       "04red\x03 [redacted] \x02"
       "bold\x02"},
      // Digits of the text right after a colour code: as sent, and with the colour's number read off.
      {"\x03"
       "12S3cret-pw",
       "\x03"
       "12[redacted]"},
      {"S3\x03"
       "99cret-pw",
       "[redacted]"},
      {"\x04S3cret-pw", "\x04[redacted]"},
      {"S3c\xffret-pw \xff", "S3c\xffret-pw \xff"},  // an invalid byte is no formatting code
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(quote(row.text));
    EXPECT_EQ(quote(r(row.text)), quote(row.want));
  }
}

// A server that upper-cases what it echoes: the comparison folds case as Unicode does, beyond ASCII.
TEST(SecretRedactor, ComparesByUnicodeCaseFolding) {
  SecretRedactor r;
  r.add("H\u00fcnter-\u00e9t\u00e9");
  r.add("stra\u00dfe9");
  r.add("\u03c3\u03bf\u03c6\u03af\u03b1-pw");
  struct Row {
    std::string text, want;
  } rows[] = {
      {"you sent H\u00dcNTER-\u00c9T\u00c9.", "you sent [redacted]."},
      {"you sent h\u00fcnter-\u00e9t\u00e9", "you sent [redacted]"},
      {"you sent STRASSE9 and Stra\u00dfe9", "you sent [redacted] and [redacted]"},
      {"you sent \u03a3\u039f\u03a6\u038a\u0391-PW", "you sent [redacted]"},
      {"H\u00dcN\x03"
       "04TER-\u00c9T\u00c9",
       "[redacted]"},
      {"hunter-ete", "hunter-ete"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(r(row.text), row.want);
  }
}

}  // namespace
}  // namespace qm::download
