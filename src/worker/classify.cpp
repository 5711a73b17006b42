/*
 * Turns a job's error into the status, code and data to report. The error is tested against known
 * kinds one after another and the first match wins, so the order of the tests decides when an
 * error matches several. Most tests go by the error's identity or type; only the 404 row compares
 * text. Two local helpers build the data that several rows share, and an error nothing matches
 * ends in the catch-all row 14.
 */
#include "worker/classify.h"

#include <chrono>
#include <cstdint>

#include "base/timefmt.h"
#include "download/irc/xdcc_errors.h"

namespace qm::worker {

namespace {

// The part behind the first ": ", or the whole text when there is none or nothing follows it.
std::string afterFirstColon(const std::string& text) {
  // "irc: refused: full" gives "refused: full", while "refused" and "irc: " come back whole, so a
  // non-empty text never yields an empty message.
  auto pos = text.find(": ");
  if (pos == std::string::npos || pos + 2 >= text.size()) return text;
  return text.substr(pos + 2);
}

// The row number is a label for the matched rule and not its place in the order of tests: row 15
// is tested before row 14.
Classification make(int row, std::string_view status, std::string code, ReportData data) {
  return Classification{std::string(status), std::move(code), std::move(data), row};
}

}  // namespace

Classification classifyFailure(const Error& err, const ReportIRC& irc, std::string_view videoURL,
                               std::string_view dedupeKey) {
  namespace dl = qm::download;
  const std::string& text = err.text();
  const std::string key(dedupeKey);
  // Each call builds new data, so a row can add its own keys without affecting another. The
  // network, channel and bot come from the caller's irc value, not from the error.
  auto ircData = [&](std::string reason) {
    return ReportData{{"reason", std::move(reason)},
                      {"network", irc.host},
                      {"channel", irc.channel},
                      {"bot", irc.bot},
                      {"dedupe_key", key}};
  };

  // Rows 1 to 3 carry no message key, so the error's own text does not appear in their data.
  if (is(err, dl::ErrDCCOfferTimeout)) {
    return make(1, StatusFailed, "irc_dcc_offer_timeout", ircData("IRC_DCC_OFFER_TIMEOUT"));
  }
  if (is(err, dl::ErrDCCPrivateAddressRejected)) {
    return make(2, StatusFailed, "dcc_private_address_rejected", ircData("DCC_PRIVATE_ADDRESS_REJECTED"));
  }
  if (is(err, dl::ErrDCCConnectFailed)) {
    return make(3, StatusFailed, "dcc_connect_failed", ircData("DCC_CONNECT_FAILED"));
  }
  // The typed error is needed here, not just its identity, because the message and the waiting
  // time are read from it.
  if (const auto* gline = as<dl::IRCGLineError>(err)) {
    ReportData d = ircData("IRC_GLINED");
    d["message"] = gline->Message;
    // The status stays failed; that another try makes sense is told only by this key, as in rows 5
    // and 6.
    d["retryable"] = true;
    // Without a positive waiting time both retry_after keys are left out, so a reader must not
    // expect them.
    if (gline->RetryAfter > std::chrono::nanoseconds::zero()) {
      // Whole seconds, cut and not rounded: 90.9 s gives 90, and anything below one second gives
      // 0. The hint is formatted from the full value.
      d["retry_after_seconds"] = static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(gline->RetryAfter).count());
      d["retry_after_hint"] = formatDuration(gline->RetryAfter);
    }
    return make(4, StatusFailed, "irc_glined", std::move(d));
  }
  if (is(err, dl::ErrReverseDCCTimeout)) {
    ReportData d = ircData("REVERSE_DCC_PORT_FORWARD_REQUIRED");
    // Drops the text up to the first ": ", so the message starts with the detail behind it.
    d["message"] = afterFirstColon(text);
    d["retryable"] = true;
    return make(5, StatusFailed, "reverse_dcc_port_forward_required", std::move(d));
  }
  if (is(err, dl::ErrReverseDCCDisabled)) {
    ReportData d = ircData("REVERSE_DCC_DISABLED");
    d["message"] = afterFirstColon(text);
    d["retryable"] = true;
    return make(6, StatusFailed, "reverse_dcc_disabled", std::move(d));
  }
  // The reason here is not the upper-case form of the code, unlike in the other rows that have a
  // reason, so neither can be derived from the other.
  if (is(err, dl::ErrRegisteredNickRequired)) {
    return make(7, StatusFailed, "irc_registered_nick_required",
                ReportData{{"reason", "IRC_AUTH_REQUIRED"},
                           {"message", text},
                           {"network", irc.host},
                           {"channel", irc.channel},
                           {"dedupe_key", key}});
  }
  // The byte counts exist only on the typed error. This row is retryable by its status and
  // therefore needs no retryable key.
  if (const auto* inc = as<dl::XDCCTransferIncompleteError>(err)) {
    ReportData d = ircData("XDCC_TRANSFER_INCOMPLETE");
    d["message"] = text;
    d["received_bytes"] = static_cast<std::int64_t>(inc->Received);
    d["expected_bytes"] = static_cast<std::int64_t>(inc->Expected);
    return make(8, StatusRetryable, "xdcc_transfer_incomplete", std::move(d));
  }
  // Rows 9 to 11 go by identity, never by phrase: these errors quote the peer (a NickServ notice, the last
  // line before a drop), and whoever can speak on the network could otherwise pick the job's class.
  if (is(err, dl::ErrXDCCOfferTimeout)) {
    ReportData d = ircData("XDCC_OFFER_TIMEOUT");
    d["message"] = text;
    return make(9, StatusNotFoundYet, "xdcc_offer_timeout", std::move(d));
  }
  // Differs from ircData in leaving out the bot and adding the full error text: these failures
  // concern the login to the network, not one bot.
  auto authData = [&](std::string reason) {
    return ReportData{{"reason", std::move(reason)},
                      {"message", text},
                      {"network", irc.host},
                      {"channel", irc.channel},
                      {"dedupe_key", key}};
  };
  if (is(err, dl::ErrSASLAuthFailed)) {
    return make(10, StatusFailed, "sasl_auth_failed", authData("SASL_AUTH_FAILED"));
  }
  if (is(err, dl::ErrNickServIdentifyFailed) || is(err, dl::ErrNickServRegisterFailed)) {
    return make(11, StatusFailed, "irc_auth_failed", authData("IRC_AUTH_FAILED"));
  }
  // The expected name comes from the job's irc value and the offered one from the error. This row
  // has no reason key.
  if (is(err, dl::ErrXDCCFilenameMismatch)) {
    return make(
        12, StatusNotFoundYet, "filename_mismatch",
        ReportData{{"expected", irc.filename}, {"offered", dl::OfferedFilename(err)}, {"dedupe_key", key}});
  }
  // The text must be exactly this; with a prefix, as in "fetch: http_404", the error falls through
  // to row 14 and its data lacks the url.
  if (text == "http_404") {
    return make(13, StatusRetryable, "http_404",
                ReportData{{"url", std::string(videoURL)}, {"dedupe_key", key}});
  }
  // Added after the table's first fourteen rows, so it takes the next number.
  if (is(err, dl::ErrNickServPasswordUnusable)) {
    return make(15, StatusFailed, "irc_nickserv_password_unusable",
                authData("IRC_NICKSERV_PASSWORD_UNUSABLE"));
  }
  // The error's text itself becomes the code, so codes from this row are an open set: an error
  // "disk full" is reported with the code "disk full". It has to stay last, since it accepts
  // everything.
  return make(14, StatusRetryable, text, ReportData{{"dedupe_key", key}});
}

}  // namespace qm::worker
