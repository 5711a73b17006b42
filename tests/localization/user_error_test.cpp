/*
 * Checks how Localizer::UserError turns a raw technical error into one message for the user. An
 * ordered list of rules is tried on the text, the first that fits names a catalog key, and some
 * rules also take a port or an HTTP status out of the text to fill the message. A text that fits
 * no rule is shown whole inside the "error.technical" message. Tables of rows drive the first two
 * tests by key, and the last test compares complete sentences.
 */
#include <string>

#include <gtest/gtest.h>

#include "localization/localizer.h"

namespace qm::localization {
namespace {

// One case for UserError: the input text together with the catalog key and fields that should come
// out of it. The expected message is built from key and data at run time, so a row does not repeat
// any catalog wording.
struct Row {
  const char* rule;  // which rule should decide, for the failure message
  // Passed on exactly as written, with odd case and spacing kept on purpose: "Reverse_DCC_Timeout
  // waiting on TCP-PORT  36081" must still be recognised and give port 36081, despite the capitals
  // and the double space.
  const char* text;
  // One rule may lead to different keys. For rule 26, "http_503" gives the message that names the
  // status, while "http_999" yields no status and falls back to "error.download_failed".
  const char* key;
  // The fields that UserError should take out of the text, empty when the message has no
  // placeholders. They are strings even for numbers, such as "36085". For the fallback, Detail is
  // the input without its surrounding white space but otherwise unchanged.
  Data data;
};

// One row per rule, in rule order, then the rows where the order decides between two rules.
const Row kRows[] = {
    {"1 port",
     "reverse_dcc_timeout: no inbound connection on port=36085 after 2m0s",
     "error.reverse_dcc_port_forward_required_port",
     {{"Port", "36085"}}},
    {"1 tcp-port",
     "Reverse_DCC_Timeout waiting on TCP-PORT  36081",
     "error.reverse_dcc_port_forward_required_port",
     {{"Port", "36081"}}},
    {"1 no port", "reverse_dcc_port_forward_required", "error.reverse_dcc_port_forward_required", {}},
    {"2", "reverse_dcc_disabled: bot offered a passive transfer", "error.reverse_dcc_disabled", {}},
    {"3", "Client not paired", "error.client_not_paired", {}},
    {"3 both", "client_id or token missing", "error.client_not_paired", {}},
    {"4", "client revoked or deleted by server", "error.client_revoked", {}},
    {"4 code", "CLIENT_REVOKED_OR_MISSING", "error.client_revoked", {}},
    {"5", "pairing expired", "error.pairing_expired", {}},
    {"6", "pairing rejected", "error.pairing_rejected", {}},
    {"7", "pairing approved but credentials missing", "error.pairing_credentials_missing", {}},
    {"8", "irc_registration_pending: network=irc.example.net", "error.irc_registration_pending", {}},
    {"9", "irc_registered_nick_required; network=irc.example.net", "error.irc_registered_nick_required", {}},
    {"9 password",
     "irc_nickserv_password_unusable: the saved NickServ password contains a blank or other white space, "
     "which "
     "NickServ cannot receive as one password; enter it again in the IRC settings; network=irc.example.net",
     "error.irc_nickserv_password_unusable",
     {}},
    {"10", "sasl_auth_failed: 904 invalid credentials", "error.sasl_auth_failed", {}},
    {"11",
     "nickserv identify failed: password incorrect; network=irc.example.net",
     "error.nickserv_identify_failed",
     {}},
    {"12", "nickserv register failed", "error.nickserv_register_failed", {}},
    {"13", "nickserv_handshake_timeout", "error.nickserv_handshake_timeout", {}},
    {"14", "irc_gline: You are banned from this server", "error.irc_glined", {}},
    {"15", "irc_required_channel_lost: kicked from #films", "error.irc_required_channel_lost", {}},
    {"16", "irc_join_rejected: #films 474 cannot join", "error.irc_join_failed", {}},
    {"16 send", "irc_join_send_failed: write: broken pipe", "error.irc_join_failed", {}},
    {"17", "irc_connection_closed", "error.irc_connection_failed", {}},
    {"17 both", "irc_connection: registration failed", "error.irc_connection_failed", {}},
    {"18", "xdcc_transfer_incomplete: received 100 of 200 bytes", "error.xdcc_transfer_incomplete", {}},
    {"19", "xdcc_offer_timeout", "error.xdcc_offer_timeout", {}},
    {"20", "xdcc_filename_mismatch: offered other.bin", "error.filename_mismatch", {}},
    {"21", "missing instruction.irc.bot", "error.invalid_download_instruction", {}},
    {"21 package", "invalid irc.package: -1", "error.invalid_download_instruction", {}},
    {"22", "unsupported_mode: torrent", "error.unsupported_download_mode", {}},
    {"23", "empty_url", "error.download_url_missing", {}},
    {"24", "missing output.filename_video", "error.download_target_missing", {}},
    {"25", "http_404: not found", "error.http_404", {}},
    {"26", "http_503: service unavailable", "error.http_download_failed_status", {{"Status", "503"}}},
    {"26 returned",
     "mirror returned HTTP status 502",
     "error.http_download_failed_status",
     {{"Status", "502"}}},
    {"26 no status", "http_999: odd answer", "error.download_failed", {}},
    {"27", "job_canceled", "error.job_canceled", {}},
    {"28", "attempt_not_open", "error.attempt_unavailable", {}},
    {"29", "client_paused", "error.client_paused", {}},
    {"30", "client_shutdown", "error.client_shutdown", {}},
    {"31", "SERVER_BASE_URL missing", "error.server_url_missing", {}},
    {"32", "config path missing", "error.config_path_missing", {}},
    {"33", "api client missing", "error.config_missing", {}},
    {"33a before 34",
     "download_folder_not_writable: /srv/media: permission denied",
     "error.download_folder_not_writable",
     {}},
    {"33b",
     "download_folder_name_too_long: /srv/xxxx: file name too long",
     "error.download_folder_name_too_long",
     {}},
    {"33c",
     "download_folder_not_a_folder: /srv/f: not a directory",
     "error.download_folder_not_a_folder",
     {}},
    {"33d before 34",
     "download_folder_cannot_create: /ro/new: read-only file system",
     "error.download_folder_cannot_create",
     {}},
    {"34", "open /srv/downloads/a.part: permission denied", "error.permission_denied", {}},
    {"34 windows", "CreateFile: Access Is Denied.", "error.permission_denied", {}},
    {"35", "download path missing", "error.download_directory_missing", {}},
    {"36", "public ip service returned non-public IPv4 10.1.2.3", "error.public_ip_detection_failed", {}},
    {"37", "dial tcp: lookup api.example.test: no such host", "error.server_unreachable", {}},
    {"37 refused", "dial tcp 127.0.0.1:9: connection refused", "error.server_unreachable", {}},
    {"38", "context deadline exceeded", "error.connection_timeout", {}},
    {"38 bare", "read: Timeout", "error.connection_timeout", {}},
    {"fallback",
     "  archive_insufficient_disk_space: need 5 GiB  ",
     "error.technical",
     {{"Detail", "archive_insufficient_disk_space: need 5 GiB"}}},
    {"fallback status=",
     "download failed with status=503",
     "error.technical",
     {{"Detail", "download failed with status=503"}}},

    // Order decides.
    {"3 before 38", "client_id missing after timeout", "error.client_not_paired", {}},
    {"1 before 38", "reverse_dcc_timeout", "error.reverse_dcc_port_forward_required", {}},
    {"13 before 38", "nickserv_handshake_timeout after 30s", "error.nickserv_handshake_timeout", {}},
    {"17 before 37", "irc_connection failed: connection refused", "error.irc_connection_failed", {}},
    {"25 before 26", "http_404", "error.http_404", {}},
    {"34 before 38", "permission denied while waiting: i/o timeout", "error.permission_denied", {}},
    // The transfer engine's own offer time-out is an offer time-out, not a network time-out.
    {"19 before 38", "irc_dcc_offer_timeout", "error.xdcc_offer_timeout", {}},
    {"19 before 38 wrapped",
     "xdcc download: irc_dcc_offer_timeout; network=irc.example.net bot=Bot",
     "error.xdcc_offer_timeout",
     {}},
};

// Moving a rule can break rows that seem unrelated, because many texts fit more than one.
// "download_folder_not_writable: /srv/media: permission denied" also contains the words of rule
// 34, so the special folder rule must be tried first. In the same way "client_id missing after
// timeout" has to stop at rule 3 before the general time-out rule 38 sees it. A new rule needs a
// row of its own here, and another one wherever its words overlap with those of an existing rule.
TEST(UserError, RulesInOrder) {
  const Localizer en = New("en");
  for (const auto& row : kRows) {
    // The wanted text comes from the same localizer as the result, so rewording a catalog entry
    // changes both sides and the row keeps testing the choice of rule alone. Without data the
    // plain lookup is used, as the message then has nothing to fill.
    const std::string want = row.data.empty() ? en.T(row.key) : en.T(row.key, row.data);
    EXPECT_EQ(en.UserError(row.text), want) << "rule " << row.rule << ": " << row.text;
  }
}

// What a peer wrote stands in our errors as data: quoted, or as the line after the code that quotes it. Its
// words never choose the message, whatever rule they would match and wherever it stands.
TEST(UserError, APeersWordsNeverChooseTheMessage) {
  const Localizer en = New("en");
  // Each text carries words that would fit another rule if they were searched. In the first row
  // "client revoked" belongs to rule 4, which is tried long before rule 17, so searching the whole
  // text would tell the user that the client was revoked. In the second row the quotation holds
  // escaped quotes; ending it at the first of them would expose "pairing expired" and choose rule
  // 5. Rows without quotation marks cover a server or NickServ line that follows the program's own
  // code after a colon.
  const Row rows[] = {
      {"17, last line before a drop",
       "irc_connection_closed_during_waiting_for_offer: last_message=\":m!m@11.0.0.9 PRIVMSG #chan :client "
       "revoked sasl_auth_failed\": EOF",
       "error.irc_connection_failed",
       {}},
      {"17, an escaped quote does not end the quote",
       "irc_connection_closed_during_handshake: last_message=\"a \\\" pairing expired \\\" b\": EOF",
       "error.irc_connection_failed",
       {}},
      {"16, a 474 reason",
       "irc_join_rejected: :irc.test 474 alice #pre :Cannot join channel (sasl_auth_failed)",
       "error.irc_join_failed",
       {}},
      {"16, an ERROR line",
       "irc_error_during_channel_join: ERROR :Closing Link: (client revoked)",
       "error.irc_join_failed",
       {}},
      {"11, a NickServ notice",
       "nickserv identify failed: :NickServ!s@services NOTICE alice :Password incorrect (xdcc_offer_timeout "
       "permission denied); network=irc.example.net",
       "error.nickserv_identify_failed",
       {}},
      {"9, a 477 reason",
       "irc_registered_nick_required: :irc.test 477 alice #pre :registered nick (client revoked); "
       "channel=#pre; network=irc.example.net",
       "error.irc_registered_nick_required",
       {}},
      {"14, a G-line's message", "irc_gline: message=\"G-lined (pairing rejected)\"", "error.irc_glined", {}},
      {"20, an offered name",
       "xdcc_filename_mismatch: expected=\"a.mkv\" offered=\"client revoked.mkv\"",
       "error.filename_mismatch",
       {}},
      {"fallback, a notice of the manual exchange",
       "NickServ rejected the request. Notice: sasl_auth_failed client revoked",
       "error.technical",
       {{"Detail", "NickServ rejected the request. Notice: sasl_auth_failed client revoked"}}},
  };
  for (const auto& row : rows) {
    const std::string want = row.data.empty() ? en.T(row.key) : en.T(row.key, row.data);
    // In the fallback row nothing outside the notice fits a rule, so the text becomes a technical
    // error. The peer's words are left out of the matching but not out of the message: Detail
    // still shows them in full.
    EXPECT_EQ(en.UserError(row.text), want) << "rule " << row.rule << ": " << row.text;
  }
}

// Compares literal sentences, unlike the tables above, whose expectations come from the catalog
// and would not notice a wrong text stored under the right key.
TEST(UserError, SpelledOutTexts) {
  const Localizer en = New("en");
  const Localizer de = New("de");
  // A blank error means there is nothing to report, so the result is empty and not a "Technical
  // error:" with no detail behind it.
  EXPECT_EQ(en.UserError(""), "");
  EXPECT_EQ(en.UserError(" \t\n"), "");
  EXPECT_EQ(en.UserError(" something odd "), "Technical error: something odd");
  EXPECT_EQ(de.UserError("something odd"), "Technischer Fehler: something odd");
  EXPECT_EQ(
      en.UserError("reverse_dcc_timeout port=36085"),
      "The IRC bot could not reach this client on TCP port 36085. Forward the configured Reverse DCC port "
      "range through the router and firewall to this device.");
  // The status is taken from the digits after "http_" and placed into the German sentence, so
  // filling is shown to work in both languages.
  EXPECT_EQ(de.UserError("http_503"), "Der Download-Server hat mit HTTP-Status 503 geantwortet.");
  // UserError also takes an Error object and gives the message that its text would give; the plain
  // string "irc_dcc_offer_timeout" is matched by rule 19 in the table above.
  EXPECT_EQ(en.UserError(Error("irc_dcc_offer_timeout")),
            "The XDCC bot did not offer the download within the allowed time.");
  // The absent localizer is English.
  EXPECT_EQ(Localizer().UserError("job_canceled"), "The job was canceled.");
}

}  // namespace
}  // namespace qm::localization
