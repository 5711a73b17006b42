// The failure classification table: every row, in its order, with the data each row sends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "download/irc/xdcc_errors.h"
#include "worker/classify.h"

namespace qm::worker {
namespace {

using namespace std::chrono_literals;
namespace dl = qm::download;

// Each case builds an error the way the production code would, passes it to classifyFailure and
// checks the row number, status, code and data that come back. The main table runs through one
// loop with the same connection details, URL and dedupe key for every case, so a key that does not
// belong in a report shows up as a difference. Expected and actual data are both put in ascending
// key order and compared as text. A separate test covers a mismatch error that carries no file
// names.
const ReportIRC kIRC{"irc.example.net", "#chan", "Bot", "file.mkv"};

// One case: the error to classify and the complete answer expected for it. The row number is
// stated, not taken from the position in the array, because several cases share a row and row 15
// is listed before the row 14 cases.
struct Row {
  const char* name;
  Error err;
  int row;
  const char* status;
  const char* code;
  Json data;  // the whole data object, keys in ascending order
};

// The five keys that most IRC rows share, with values matching kIRC and the "dk" passed in the
// loop. The reason is pasted into JSON text without escaping, so it must hold no quote or
// backslash.
Json ircData(const char* reason) {
  return Json::parse(
      std::string(
          R"({"bot":"Bot","channel":"#chan","dedupe_key":"dk","network":"irc.example.net","reason":")") +
      reason + "\"}");
}

// Takes the object by value and returns the changed copy, so calls can be nested to add several
// keys, the innermost first. A key that is already there is overwritten.
Json with(Json j, const char* key, Json v) {
  j[key] = std::move(v);
  return j;
}

Json sortedJson(const ReportData& d) {
  return sortedObject(d);
}

// The expected object in ascending key order, as a report writes it.
Json sorted(const Json& j) {
  // Goes through ReportData because sortedObject takes that type. The order in which nested with()
  // calls added their keys therefore has no effect on the comparison.
  ReportData m;
  for (const auto& [k, v] : j.items()) m[k] = v;
  return sortedObject(m);
}

// The errors with wrapping or a text of their own are built first, since their exact wording
// reappears in the expected messages; changing one means changing its table entry too.
TEST(ClassifyTest, RowsInOrder) {
  Error wrappedOffer = Error::wrap(Error(dl::ErrDCCOfferTimeout), "xdcc: %w");
  // The delay decides which keys are sent: 3600s gives retry_after_seconds 3600 and the hint
  // "1h0m0s", while 0s gives neither key. Both stay retryable.
  Error gline = dl::IRCGLineError{"banned", 3600s}.error();
  Error glineNoDelay = dl::IRCGLineError{"banned", 0s}.error();
  Error incomplete = Error::wrap(dl::XDCCTransferIncompleteError{10, 20}.error(), "dcc: %w");
  Error mismatch = Error::wrap(dl::XDCCFilenameMismatchError{"file.mkv", "other.mkv"}.error(), "offer: %w");
  // Keeps the sentinel's identity but replaces its text. The report's message is what follows the
  // first colon, here "open port 5000"; the next error has nothing there, so its whole text
  // "reverse_dcc_disabled: " is sent instead.
  Error reverseTimeout = Error::withIdentity(dl::ErrReverseDCCTimeout, "reverse_dcc_timeout: open port 5000");
  Error reverseBare = Error::withIdentity(dl::ErrReverseDCCDisabled, "reverse_dcc_disabled: ");
  // The format puts the wrapped error first, so the message starts with the code and ends with the
  // network. The data expected for this row has no bot key, unlike ircData, which is why it is
  // spelled out in full.
  Error nick = Error::wrap(Error(dl::ErrRegisteredNickRequired), "%w; network=irc.example.net");
  // The text begins with row 3's code while the wrapped error belongs to row 2. Row 2 is expected,
  // so the prefix must not decide the case.
  Error privateAddress = Error::wrap(Error(dl::ErrDCCPrivateAddressRejected), "dcc_connect_failed: %w");
  Error connectFailed = Error::wrap(Error(dl::ErrDCCConnectFailed), "dcc: %w");
  // As the session and the download task build them: the verdict's identity, the peer's words after it.
  Error sasl = Error::wrap(Error(dl::ErrSASLAuthFailed), "%w; network=irc.example.net");
  // The server's notice is part of the error text and must reach the report's message whole, with
  // the network added after it. The code stays the general irc_auth_failed, which the register
  // failure shares.
  Error identify = Error::wrap(
      Error::withIdentity(dl::ErrNickServIdentifyFailed,
                          "nickserv identify failed: :NickServ!s@services NOTICE alice :Password incorrect"),
      "%w; network=irc.example.net");
  Error reg = Error::withIdentity(dl::ErrNickServRegisterFailed, "nickserv register failed: taken");
  Error offerText = Error::withIdentity(dl::ErrXDCCOfferTimeout, "xdcc_offer_timeout: no offer");
  // The offered name spells the codes of rows 10 and 9, both of which come before the mismatch
  // row, so matching on that text would choose the wrong one.
  Error mismatchNamedLikeAVerdict =
      dl::XDCCFilenameMismatchError{"file.mkv", "sasl_auth_failed xdcc_offer_timeout.mkv"}.error();

  // Row 14 is the fallback: its code is the error's whole text and its data holds just the dedupe
  // key. "http_404" alone is row 13 and sends the URL, but "http_404: gone" falls through to 14,
  // so that match must be exact.
  const Row rows[] = {
      {"offer timeout", wrappedOffer, 1, "FAILED", "irc_dcc_offer_timeout", ircData("IRC_DCC_OFFER_TIMEOUT")},
      {"private address", privateAddress, 2, "FAILED", "dcc_private_address_rejected",
       ircData("DCC_PRIVATE_ADDRESS_REJECTED")},
      {"connect failed", connectFailed, 3, "FAILED", "dcc_connect_failed", ircData("DCC_CONNECT_FAILED")},
      {"gline with delay", gline, 4, "FAILED", "irc_glined",
       with(with(with(with(ircData("IRC_GLINED"), "message", "banned"), "retryable", true),
                 "retry_after_seconds", 3600),
            "retry_after_hint", "1h0m0s")},
      {"gline without delay", glineNoDelay, 4, "FAILED", "irc_glined",
       with(with(ircData("IRC_GLINED"), "message", "banned"), "retryable", true)},
      {"reverse timeout", reverseTimeout, 5, "FAILED", "reverse_dcc_port_forward_required",
       with(with(ircData("REVERSE_DCC_PORT_FORWARD_REQUIRED"), "message", "open port 5000"), "retryable",
            true)},
      {"reverse disabled, nothing after the colon", reverseBare, 6, "FAILED", "reverse_dcc_disabled",
       with(with(ircData("REVERSE_DCC_DISABLED"), "message", "reverse_dcc_disabled: "), "retryable", true)},
      {"registered nick", nick, 7, "FAILED", "irc_registered_nick_required",
       Json::parse(
           R"({"channel":"#chan","dedupe_key":"dk","message":"irc_registered_nick_required; network=irc.example.net","network":"irc.example.net","reason":"IRC_AUTH_REQUIRED"})")},
      {"transfer incomplete", incomplete, 8, "RETRYABLE_ERROR", "xdcc_transfer_incomplete",
       with(with(with(ircData("XDCC_TRANSFER_INCOMPLETE"), "message",
                      "dcc: xdcc_transfer_incomplete: received=10 expected=20"),
                 "received_bytes", 10),
            "expected_bytes", 20)},
      {"xdcc offer timeout", offerText, 9, "NOT_FOUND_YET", "xdcc_offer_timeout",
       with(ircData("XDCC_OFFER_TIMEOUT"), "message", "xdcc_offer_timeout: no offer")},
      {"sasl", sasl, 10, "FAILED", "sasl_auth_failed",
       Json::parse(
           R"({"channel":"#chan","dedupe_key":"dk","message":"sasl_auth_failed; network=irc.example.net","network":"irc.example.net","reason":"SASL_AUTH_FAILED"})")},
      {"nickserv identify", identify, 11, "FAILED", "irc_auth_failed",
       Json::parse(
           R"({"channel":"#chan","dedupe_key":"dk","message":"nickserv identify failed: :NickServ!s@services NOTICE alice :Password incorrect; network=irc.example.net","network":"irc.example.net","reason":"IRC_AUTH_FAILED"})")},
      {"nickserv register", reg, 11, "FAILED", "irc_auth_failed",
       Json::parse(
           R"({"channel":"#chan","dedupe_key":"dk","message":"nickserv register failed: taken","network":"irc.example.net","reason":"IRC_AUTH_FAILED"})")},
      {"file name mismatch", mismatch, 12, "NOT_FOUND_YET", "filename_mismatch",
       Json::parse(R"({"dedupe_key":"dk","expected":"file.mkv","offered":"other.mkv"})")},
      // A bot names its file as it likes: the mismatch stays a mismatch.
      {"offered name holds our phrases", mismatchNamedLikeAVerdict, 12, "NOT_FOUND_YET", "filename_mismatch",
       Json::parse(
           R"({"dedupe_key":"dk","expected":"file.mkv","offered":"sasl_auth_failed xdcc_offer_timeout.mkv"})")},
      {"http 404", Error("http_404"), 13, "RETRYABLE_ERROR", "http_404",
       Json::parse(R"({"dedupe_key":"dk","url":"http://v/x"})")},
      // A password that NickServ cannot receive fails every attempt alike: never retried.
      {"nickserv password unusable",
       Error::wrap(Error(dl::ErrNickServPasswordUnusable), "%w: contains a blank; network=irc.example.net"),
       15, "FAILED", "irc_nickserv_password_unusable",
       Json::parse(
           R"({"channel":"#chan","dedupe_key":"dk","message":"irc_nickserv_password_unusable: contains a blank; network=irc.example.net","network":"irc.example.net","reason":"IRC_NICKSERV_PASSWORD_UNUSABLE"})")},
      // Rows 9 to 11 go by our verdict's identity: the phrases alone, in any case, as a peer's text that an
      // error quotes, fall through to the last row.
      {"SASL in capitals", Error("SASL_AUTH_FAILED"), 14, "RETRYABLE_ERROR", "SASL_AUTH_FAILED",
       Json::parse(R"({"dedupe_key":"dk"})")},
      {"phrases without the verdict",
       Error(
           "irc_connection_closed_during_handshake: last_message=\"sasl_auth_failed NickServ identify failed "
           "nickserv register failed xdcc_offer_timeout\": EOF"),
       14, "RETRYABLE_ERROR",
       "irc_connection_closed_during_handshake: last_message=\"sasl_auth_failed NickServ identify failed "
       "nickserv register failed xdcc_offer_timeout\": EOF",
       Json::parse(R"({"dedupe_key":"dk"})")},
      {"longer than http_404", Error("http_404: gone"), 14, "RETRYABLE_ERROR", "http_404: gone",
       Json::parse(R"({"dedupe_key":"dk"})")},
      {"anything else", Error("http_500"), 14, "RETRYABLE_ERROR", "http_500",
       Json::parse(R"({"dedupe_key":"dk"})")},
      // The next attempt asks for the file afresh, so this one is worth retrying.
      {"resume not acknowledged", Error(dl::ErrDCCResumeNotAcknowledged), 14, "RETRYABLE_ERROR",
       "dcc_resume_not_acknowledged", Json::parse(R"({"dedupe_key":"dk"})")},
      // The IRC session's failures that a later attempt can clear: never FAILED.
      {"bot holds an earlier request", Error(dl::ErrXDCCRequestPending), 14, "RETRYABLE_ERROR",
       "xdcc_request_pending", Json::parse(R"({"dedupe_key":"dk"})")},
      {"offer wait write failed", Error("irc_waiting_for_offer_failed: write PONG: i/o timeout"), 14,
       "RETRYABLE_ERROR", "irc_waiting_for_offer_failed: write PONG: i/o timeout",
       Json::parse(R"({"dedupe_key":"dk"})")},
  };
  for (const Row& r : rows) {
    // The EXPECT checks below do not stop the loop, so a failure needs the case's name to be
    // traced to its entry.
    SCOPED_TRACE(r.name);
    Classification c = classifyFailure(r.err, kIRC, "http://v/x", "dk");
    EXPECT_EQ(c.row, r.row);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.code, r.code);
    // Comparing the text of the whole object catches missing and extra keys as well as changed
    // types, such as 10 against "10".
    EXPECT_EQ(dumpCompact(sortedJson(c.data)), dumpCompact(sorted(r.data)));
  }
}

// The bare sentinel matches row 12 by identity but has no names to give. at() needs the key to
// exist, so "offered" and "dedupe_key" must be sent as empty strings and not left out.
TEST(ClassifyTest, MismatchWithoutTypedErrorOffersNothing) {
  Classification c = classifyFailure(Error(dl::ErrXDCCFilenameMismatch), ReportIRC{}, "", "");
  EXPECT_EQ(c.row, 12);
  EXPECT_EQ(c.data.at("offered"), "");
  EXPECT_EQ(c.data.at("dedupe_key"), "");
}

}  // namespace
}  // namespace qm::worker
