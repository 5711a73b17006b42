/*
 * Maps the client's configuration to its JSON file and back. Decoding reads plain fields through
 * JsonReader, which collects errors until status() is asked, and passes stored secrets to
 * openSecret only after the status of their own object is good, apart from the IRC ones, which are
 * opened before the outer status is known. Encoding runs the other way and passes each secret with
 * its kept form to sealOrKeep. The two directions must agree on key names, and a field added to
 * one needs its counterpart in the other.
 */
#include "config/codec.h"

#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/timefmt.h"

namespace qm::config {
namespace {

void readPort(JsonReader& r, const char* key, int& out) {
  // v starts from out, so if the reader leaves it alone the same port is written back.
  std::int64_t v = out;
  r.i64(key, v);
  // Tests what an int can hold, not what makes a valid port. Without it the cast would change the
  // number: 4294967376 would typically turn into 80.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    r.mismatch(key, "int");
    return;
  }
  out = static_cast<int>(v);
}

void readTime(JsonReader& r, const char* key, std::optional<Time>& out) {
  std::string text;
  // Leaves out untouched when there is nothing to read, so a missing time stays an empty optional
  // instead of failing the parse as empty text would.
  if (!r.raw(key)) return;
  r.str(key, text);
  // The status covers the whole reader, so an earlier error also stops here and no second
  // complaint about the time is added.
  if (!r.status()) return;
  auto t = parseRFC3339(text);
  if (!t) {
    r.mismatch(key, "RFC 3339 time");
    return;
  }
  out = *t;
}

// index is the zero-based place in the list and serves only to name the secret, so the first entry
// is "network 0".
Status decodeNetwork(const Json& j, std::size_t index, const std::string& path, SecretNotes* notes,
                     IRCNetwork& n) {
  JsonReader r(j, "irc.networks");
  r.str("name", n.Name);
  r.str("host", n.Host);
  readPort(r, "port", n.Port);
  r.boolean("tls", n.TLS);
  r.strList("channels", n.Channels);
  r.str("nick", n.Nick);
  r.str("username", n.Username);
  r.str("realname", n.Realname);
  std::string stored;
  if (const Json* ns = r.object("nickserv")) {
    JsonReader rn(*ns, "irc.networks.nickserv");
    rn.boolean("registration_pending", n.NickServ.RegistrationPending);
    rn.boolean("requires_registration", n.NickServ.RequiresRegistration);
    rn.boolean("enabled", n.NickServ.Enabled);
    stored.clear();
    rn.str("password", stored);
    rn.str("command", n.NickServ.Command);
    // A nested reader has its own status, which r does not report, so it must be returned here,
    // before the password is opened.
    if (!rn.status()) return rn.status();
    n.NickServ.Password =
        openSecret(stored, fmt::format("nickserv password of network {} in {}", index, path), notes,
                   &n.NickServ.KeptPassword);
  }
  if (const Json* sasl = r.object("sasl")) {
    JsonReader rs(*sasl, "irc.networks.sasl");
    rs.boolean("enabled", n.SASL.Enabled);
    rs.str("username", n.SASL.Username);
    // stored was used for the nickserv password; without clearing, a sasl object with no password
    // could take that one over.
    stored.clear();
    rs.str("password", stored);
    if (!rs.status()) return rs.status();
    n.SASL.Password = openSecret(stored, fmt::format("sasl password of network {} in {}", index, path), notes,
                                 &n.SASL.KeptPassword);
  }
  return r.status();
}

Status decodeIRC(const Json& j, const std::string& path, SecretNotes* notes, IRCConfig& irc) {
  JsonReader r(j, "irc");
  r.str("default_nick", irc.DefaultNick);
  if (const Json* list = r.array("networks")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      IRCNetwork n;
      // A null entry still adds a network with default values, so the later ones keep their
      // positions.
      if (!(*list)[i].is_null()) {
        // The first bad network ends the decoding, ahead of any error r may hold for the irc
        // object itself.
        if (auto st = decodeNetwork((*list)[i], i, path, notes, n); !st) return st;
      }
      irc.Networks.push_back(std::move(n));
    }
  }
  r.boolean("reverse_dcc_enabled", irc.ReverseDCCEnabled);
  readPort(r, "reverse_dcc_port_min", irc.ReverseDCCPortMin);
  readPort(r, "reverse_dcc_port_max", irc.ReverseDCCPortMax);
  return r.status();
}

Result<Json> encodeNetwork(const IRCNetwork& n) {
  Json j = Json::object();
  j["name"] = n.Name;
  j["host"] = n.Host;
  j["port"] = n.Port;
  j["tls"] = n.TLS;
  // Keys written with putOmitEmpty may be missing from the file, the others are written each time;
  // the decoder has to cope with both.
  putOmitEmpty(j, "channels", n.Channels);
  j["nick"] = n.Nick;
  j["username"] = n.Username;
  j["realname"] = n.Realname;
  Json ns = Json::object();
  putOmitEmpty(ns, "registration_pending", n.NickServ.RegistrationPending);
  putOmitEmpty(ns, "requires_registration", n.NickServ.RequiresRegistration);
  ns["enabled"] = n.NickServ.Enabled;
  auto nsPassword = sealOrKeep(n.NickServ.Password, n.NickServ.KeptPassword);
  // A secret that cannot be sealed fails the whole encoding, so no text is produced that lacks it.
  if (!nsPassword) return fail(nsPassword.error());
  ns["password"] = *nsPassword;
  ns["command"] = n.NickServ.Command;
  j["nickserv"] = std::move(ns);
  Json sasl = Json::object();
  sasl["enabled"] = n.SASL.Enabled;
  sasl["username"] = n.SASL.Username;
  auto saslPassword = sealOrKeep(n.SASL.Password, n.SASL.KeptPassword);
  if (!saslPassword) return fail(saslPassword.error());
  sasl["password"] = *saslPassword;
  j["sasl"] = std::move(sasl);
  return j;
}

}  // namespace

Result<Config> decodeClientFile(std::string_view text, const std::string& path, SecretNotes* notes) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  Config c;
  JsonReader r(j);
  // null passes and yields a default Config. For other non-objects this relies on the reader
  // having recorded the error when it was built, as error() is taken without a check.
  if (!j.is_object() && !j.is_null()) return fail(r.status().error());
  std::string storedToken;
  r.str("server_base_url", c.ServerBaseURL);
  r.str("client_id", c.ClientID);
  r.str("client_token", storedToken);
  r.str("instance_id", c.InstanceID);
  readTime(r, "paired_at", c.PairedAt);
  r.str("client_name", c.ClientName);
  r.str("download_dir", c.DownloadDir);
  r.boolean("extract_archives", c.ExtractArchives);
  r.i64("extract_nested_depth", c.ExtractNestedDepth);
  r.str("extract_layout", c.ExtractLayout);
  r.boolean("extract_delete_original", c.ExtractDeleteOriginal);
  readTime(r, "revoked_at", c.RevokedAt);
  readTime(r, "auth_paused_at", c.AuthPausedAt);
  r.str("webui_addr", c.WebUIListenAddr);
  r.str("webui_password_file", c.WebUIPasswordFile);
  r.boolean("webui_lan_no_password", c.WebUILANNoPassword);
  if (const Json* irc = r.object("irc")) {
    // The kept forms of the IRC passwords are filled in here, but only the client token decides
    // about the log line below.
    if (auto st = decodeIRC(*irc, path, notes, c.IRC); !st) return fail(st.error());
  }
  if (auto st = r.status(); !st) return fail(st.error());
  // Comes after the status check, so a token that failed to read is never opened. KeptClientToken
  // must travel with the Config, because encodeClientFile needs it to write the unusable value
  // back.
  c.ClientToken = openSecret(storedToken, "client_token in " + path, notes, &c.KeptClientToken);
  if (!c.KeptClientToken.empty()) {
    log::printf(
        "the stored credentials in {} were protected with another key (another data folder or a restored "
        "backup) and cannot be used: starting unpaired; they stay in the file until the client pairs again",
        path);
  }
  return c;
}

// The IRC part comes from publicIRC alone; cfg.IRC is not read, so the caller must pass the
// networks it wants in the file.
Result<std::string> encodeClientFile(const Config& cfg, const IRCConfig& publicIRC) {
  auto token = sealOrKeep(cfg.ClientToken, cfg.KeptClientToken);
  if (!token) return fail(token.error());
  Json j = Json::object();
  j["server_base_url"] = cfg.ServerBaseURL;
  j["client_id"] = cfg.ClientID;
  j["client_token"] = *token;
  putOmitEmpty(j, "instance_id", cfg.InstanceID);
  // The nanosecond form lets readTime get back exactly the same time, for years 0 to 9999. An
  // empty optional writes no key, which readTime reads as empty again.
  if (cfg.PairedAt) j["paired_at"] = formatRFC3339Nano(*cfg.PairedAt);
  j["client_name"] = cfg.ClientName;
  j["download_dir"] = cfg.DownloadDir;
  putOmitEmpty(j, "extract_archives", cfg.ExtractArchives);
  putOmitEmpty(j, "extract_nested_depth", cfg.ExtractNestedDepth);
  putOmitEmpty(j, "extract_layout", cfg.ExtractLayout);
  putOmitEmpty(j, "extract_delete_original", cfg.ExtractDeleteOriginal);
  if (cfg.RevokedAt) j["revoked_at"] = formatRFC3339Nano(*cfg.RevokedAt);
  if (cfg.AuthPausedAt) j["auth_paused_at"] = formatRFC3339Nano(*cfg.AuthPausedAt);
  putOmitEmpty(j, "webui_addr", cfg.WebUIListenAddr);
  putOmitEmpty(j, "webui_password_file", cfg.WebUIPasswordFile);
  putOmitEmpty(j, "webui_lan_no_password", cfg.WebUILANNoPassword);
  Json irc = Json::object();
  irc["default_nick"] = publicIRC.DefaultNick;
  Json networks = Json::array();
  for (const IRCNetwork& n : publicIRC.Networks) {
    auto nj = encodeNetwork(n);
    // One network that fails to encode fails the file, so a list with a gap is never returned.
    if (!nj) return fail(nj.error());
    networks.push_back(std::move(*nj));
  }
  irc["networks"] = std::move(networks);
  irc["reverse_dcc_enabled"] = publicIRC.ReverseDCCEnabled;
  putOmitEmpty(irc, "reverse_dcc_port_min", static_cast<std::int64_t>(publicIRC.ReverseDCCPortMin));
  putOmitEmpty(irc, "reverse_dcc_port_max", static_cast<std::int64_t>(publicIRC.ReverseDCCPortMax));
  j["irc"] = std::move(irc);
  return dumpIndented(j);
}

}  // namespace qm::config
