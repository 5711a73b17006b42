#include "localization/user_error.h"

#include <regex>
#include <string>

#include "base/text.h"

namespace qm::localization {
namespace {

// The phrases are the vocabulary that the transfer engine, the archive step and the job runner put into their
// error texts. Order matters: the specific texts come before the general ones ("http_404" before "http_",
// every named time-out before the bare "timeout").
const std::vector<ErrorRule>& rules() {
  static const std::vector<ErrorRule> r = {
      {{{"reverse_dcc_port_forward_required"}, {"reverse_dcc_timeout"}},
       "error.reverse_dcc_port_forward_required_port",
       RuleField::Port,
       "error.reverse_dcc_port_forward_required"},
      {{{"reverse_dcc_disabled"}}, "error.reverse_dcc_disabled"},
      {{{"client not paired"}, {"client_id", "missing"}}, "error.client_not_paired"},
      {{{"client revoked"}, {"client_revoke"}, {"client_revoked_or_missing"}}, "error.client_revoked"},
      {{{"pairing expired"}}, "error.pairing_expired"},
      {{{"pairing rejected"}}, "error.pairing_rejected"},
      {{{"pairing approved but credentials missing"}}, "error.pairing_credentials_missing"},
      {{{"irc_registration_pending"}}, "error.irc_registration_pending"},
      {{{"irc_registered_nick_required"}}, "error.irc_registered_nick_required"},
      {{{"irc_nickserv_password_unusable"}}, "error.irc_nickserv_password_unusable"},
      {{{"sasl_auth_failed"}}, "error.sasl_auth_failed"},
      {{{"nickserv identify failed"}}, "error.nickserv_identify_failed"},
      {{{"nickserv register failed"}}, "error.nickserv_register_failed"},
      {{{"nickserv_handshake_timeout"}}, "error.nickserv_handshake_timeout"},
      {{{"irc_glined"}, {"irc_gline"}}, "error.irc_glined"},
      {{{"irc_required_channel_lost"}}, "error.irc_required_channel_lost"},
      {{{"irc_join_rejected"}, {"irc_error_during_channel_join"}, {"irc_join_send_failed"}},
       "error.irc_join_failed"},
      {{{"irc_connection_closed"}, {"irc_connection", "failed"}}, "error.irc_connection_failed"},
      {{{"xdcc_transfer_incomplete"}}, "error.xdcc_transfer_incomplete"},
      // The transfer engine's own offer time-out is "irc_dcc_offer_timeout"; without it here the bare
      // "timeout" rule below would show it as a network time-out.
      {{{"xdcc_offer_timeout"}, {"irc_dcc_offer_timeout"}}, "error.xdcc_offer_timeout"},
      {{{"filename_mismatch"}, {"filename mismatch"}}, "error.filename_mismatch"},
      {{{"xdcc_missing_fields"}, {"missing instruction."}, {"invalid irc.package"}},
       "error.invalid_download_instruction"},
      {{{"unsupported instruction.mode"}, {"unsupported_mode"}}, "error.unsupported_download_mode"},
      {{{"empty_url"}}, "error.download_url_missing"},
      {{{"empty_dest_path"}, {"missing output.filename_video"}}, "error.download_target_missing"},
      {{{"http_404"}}, "error.http_404"},
      {{{"http_"}, {"returned http"}},
       "error.http_download_failed_status",
       RuleField::Status,
       "error.download_failed"},
      {{{"job_canceled"}}, "error.job_canceled"},
      {{{"attempt_not_found"}, {"attempt_not_open"}}, "error.attempt_unavailable"},
      {{{"client_paused"}}, "error.client_paused"},
      {{{"client_shutdown"}}, "error.client_shutdown"},
      {{{"server_base_url missing"}}, "error.server_url_missing"},
      {{{"config path missing"}}, "error.config_path_missing"},
      {{{"config missing"}, {"api client missing"}}, "error.config_missing"},
      // The settings' folder check names the folder and the system's reason after its code: the code decides.
      {{{"download_folder_not_writable"}}, "error.download_folder_not_writable"},
      {{{"download_folder_name_too_long"}}, "error.download_folder_name_too_long"},
      {{{"download_folder_not_a_folder"}}, "error.download_folder_not_a_folder"},
      {{{"download_folder_cannot_create"}}, "error.download_folder_cannot_create"},
      {{{"permission denied"}, {"access is denied"}}, "error.permission_denied"},
      {{{"download path missing"}, {"download_dir missing"}}, "error.download_directory_missing"},
      {{{"no public ip detection services configured"}, {"returned non-public ipv4"}},
       "error.public_ip_detection_failed"},
      {{{"no such host"}, {"connection refused"}, {"network is unreachable"}}, "error.server_unreachable"},
      {{{"context deadline exceeded"}, {"i/o timeout"}, {"timeout"}}, "error.connection_timeout"},
  };
  return r;
}

bool matches(const ErrorRule& rule, std::string_view lower) {
  for (const auto& group : rule.anyOf) {
    bool all = true;
    for (std::string_view phrase : group) {
      if (lower.find(phrase) == std::string_view::npos) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

std::string firstCapture(const std::regex& re, std::string_view text) {
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(text.begin(), text.end(), m, re) && m.size() > 1 && m[1].matched) return m[1].str();
  return {};
}

const std::regex& portPattern() {
  static const std::regex re(R"((?:port[=: ]+|tcp-port\s+)(\d{1,5}))",
                             std::regex::icase | std::regex::ECMAScript);
  return re;
}

const std::regex& statusPattern() {
  static const std::regex re(R"((?:http_|status[=: ]+)([1-5][0-9]{2}))",
                             std::regex::icase | std::regex::ECMAScript);
  return re;
}

// Codes after which our errors quote a peer's line unquoted, to the end but for our own suffixes
// ("; channel=", "; network="): a NickServ notice, a server's refusal or ERROR line.
constexpr std::string_view kPeerLineAfter[] = {
    "nickserv identify failed: ", "irc_join_rejected: ", "irc_error_during_channel_join: ",
    "irc_registered_nick_required: ", "notice: "};

// The lower-cased text with what others wrote left out: every quoted text (a peer's last line before a drop,
// a G-line's message, an offered name, an address) and the peer's line after the codes above. The rules
// match our words only, or anyone who can speak on a network would choose the user's message ("client
// revoked" said in a channel); the message still shows the whole text where it quotes it.
std::string ourWords(std::string_view lower) {
  std::string out;
  std::size_t i = 0;
  while (i < lower.size()) {
    if (lower[i] == '"') {
      for (++i; i < lower.size() && lower[i] != '"'; ++i) {
        if (lower[i] == '\\') ++i;
      }
      ++i;
      out += "\"\"";  // keeps the words on either side apart
      continue;
    }
    for (std::string_view code : kPeerLineAfter) {
      if (lower.substr(i).starts_with(code)) return out.append(code);
    }
    out += lower[i++];
  }
  return out;
}

}  // namespace

std::span<const ErrorRule> ErrorRules() {
  return rules();
}

ErrorMessage MatchErrorRule(std::string_view trimmedText) {
  const std::string lower = ourWords(toLower(trimmedText));
  for (const auto& rule : rules()) {
    if (!matches(rule, lower)) continue;
    switch (rule.field) {
      case RuleField::Port: {
        std::string port = firstCapture(portPattern(), lower);
        if (port.empty()) return {rule.fallbackKey, {}, {}};
        return {rule.key, "Port", std::move(port)};
      }
      case RuleField::Status: {
        std::string status = firstCapture(statusPattern(), lower);
        if (status.empty()) return {rule.fallbackKey, {}, {}};
        return {rule.key, "Status", std::move(status)};
      }
      default:
        return {rule.key, {}, {}};
    }
  }
  return {"error.technical", "Detail", std::string(trimmedText)};
}

}  // namespace qm::localization
