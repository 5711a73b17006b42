/*
 * Moves IRC passwords and account details between the configuration in memory and their own file,
 * where passwords are stored protected. On the way out, splitIRCSecrets takes them from the
 * networks, and persistIRCSecrets encodes and saves them; on the way in, loadIRCSecrets decodes
 * them and mergeIRCSecrets puts them back. Both directions find a network's entry through
 * networkSecretKey. A stored password that does not open travels along in a "Kept" field, so that
 * saving again does not erase it.
 */
#include "config/secrets.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/save.h"
#include "platform/protect.h"

namespace qm::config {

std::string networkSecretKey(const IRCNetwork& n) {
  std::string host = toLower(trim(n.Host));
  if (host.empty()) return toLower(trim(n.Name));
  int port = n.Port;
  if (port < 1) port = n.TLS ? 6697 : 6667;
  return fmt::format("{}://{}:{}", n.TLS ? "ircs" : "irc", host, port);
}

Result<std::string> sealSecret(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto blob = platform::Protect(plain);
  if (!blob) return fail(blob.error());
  return base64Encode(*blob);
}

Result<std::string> sealOrKeep(std::string_view plain, const std::string& kept) {
  // A password that is present wins over the kept form; the kept form is returned as it is, since
  // it is already sealed.
  if (plain.empty() && !kept.empty()) return kept;
  return sealSecret(plain);
}

std::string openSecret(const std::string& stored, std::string_view what, SecretNotes* notes,
                       std::string* unopened) {
  if (stored.empty()) return {};
  // Leaves before any decoding, so a check of the file's shape neither logs a failure nor sets
  // plainFound.
  if (notes && notes->structureOnly) return {};
  auto blob = base64Decode(stored);
  // Plain text can happen to be valid Base64, so decoding alone proves nothing: without the
  // protection mark the stored text itself is returned below.
  if (blob && platform::looksProtected(*blob)) {
    auto plain = platform::Unprotect(*blob);
    if (plain) return *plain;
    log::printf("could not read protected {}; treating it as missing: {}", what, plain.error());
    // Hands the caller the stored form, which sealOrKeep writes back later for as long as no new
    // password replaces it.
    if (unopened) *unopened = stored;
    return {};
  }
  if (notes) notes->plainFound = true;
  return stored;
}

std::pair<IRCConfig, IRCSecrets> splitIRCSecrets(const IRCConfig& irc) {
  IRCConfig pub = irc.WithDefaults();  // a deep copy: networks and their channel lists are values
  IRCSecrets secrets;
  secrets.AutoRegister = pub.AutoRegister;
  secrets.RegistrationEmail = trim(pub.RegistrationEmail);
  for (IRCNetwork& n : pub.Networks) {
    std::string key = networkSecretKey(n);
    if (key.empty()) continue;  // no key: its passwords stay in client.json, its e-mail is not kept
    IRCNetworkSecrets entry{trim(n.RegistrationEmail), n.NickServ.Password,     n.SASL.Username,
                            n.SASL.Password,           n.NickServ.KeptPassword, n.SASL.KeptPassword};
    // An entry with nothing in it is not stored, so a second network with the same key and no
    // secrets leaves the first one's entry alone.
    if (entry != IRCNetworkSecrets{}) {
      secrets.Networks[key] = std::move(entry);
    }
    // The entry already holds copies, so these fields can be emptied to keep them out of the
    // client file.
    n.RegistrationEmail.clear();
    n.NickServ.Password.clear();
    n.NickServ.KeptPassword.clear();
    n.SASL.Username.clear();
    n.SASL.Password.clear();
    n.SASL.KeptPassword.clear();
  }
  pub.AutoRegister = false;
  pub.RegistrationEmail.clear();
  return {pub.WithDefaults(), std::move(secrets)};
}

IRCConfig mergeIRCSecrets(const IRCSecrets& secrets, const IRCConfig& irc) {
  IRCConfig out = irc.WithDefaults();
  out.AutoRegister = secrets.AutoRegister;
  out.RegistrationEmail = trim(secrets.RegistrationEmail);
  for (IRCNetwork& n : out.Networks) {
    std::string key = networkSecretKey(n);
    if (key.empty()) continue;
    auto it = secrets.Networks.find(key);
    if (it == secrets.Networks.end()) it = secrets.Networks.find(toLower(trim(n.Host)));
    if (it == secrets.Networks.end()) continue;
    const IRCNetworkSecrets& e = it->second;
    n.RegistrationEmail = trim(e.RegistrationEmail);
    // Blank values do not overwrite, so a password or user name already present in the client
    // configuration survives. The e-mail above is replaced even by a blank one.
    if (std::string v = trim(e.NickServPassword); !v.empty()) n.NickServ.Password = v;
    if (std::string v = trim(e.SASLUsername); !v.empty()) n.SASL.Username = v;
    if (std::string v = trim(e.SASLPassword); !v.empty()) n.SASL.Password = v;
    // Tested after the assignments above: the kept form matters only when neither file supplied a
    // usable password.
    if (n.NickServ.Password.empty() && !e.KeptNickServPassword.empty()) {
      n.NickServ.KeptPassword = e.KeptNickServPassword;
    }
    if (n.SASL.Password.empty() && !e.KeptSASLPassword.empty()) n.SASL.KeptPassword = e.KeptSASLPassword;
  }
  return out;
}

Result<IRCSecrets> decodeSecretsFile(std::string_view text, const std::string& path, SecretNotes* notes) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  JsonReader r(*parsed, "irc-secrets");
  IRCSecrets out;
  r.boolean("auto_register", out.AutoRegister);
  r.str("registration_email", out.RegistrationEmail);
  if (const Json* irc = r.object("irc")) {
    for (const auto& [key, value] : irc->items()) {
      IRCNetworkSecrets e;
      std::string nsStored, saslStored;
      JsonReader re(value, "irc-secrets.irc");
      re.str("registration_email", e.RegistrationEmail);
      if (const Json* ns = re.object("nickserv")) {
        JsonReader rn(*ns, "irc-secrets.irc.nickserv");
        rn.str("password", nsStored);
        // The nested reader has its own status, so it is checked here before the reader goes out
        // of scope.
        if (!rn.status()) return fail(rn.status().error());
      }
      if (const Json* sasl = re.object("sasl")) {
        JsonReader rs(*sasl, "irc-secrets.irc.sasl");
        rs.str("username", e.SASLUsername);
        rs.str("password", saslStored);
        if (!rs.status()) return fail(rs.status().error());
      }
      // Checked before openSecret, so a malformed entry fails without its passwords being opened.
      if (!re.status()) return fail(re.status().error());
      e.NickServPassword = openSecret(nsStored, fmt::format("nickserv password for {} in {}", key, path),
                                      notes, &e.KeptNickServPassword);
      e.SASLPassword = openSecret(saslStored, fmt::format("sasl password for {} in {}", key, path), notes,
                                  &e.KeptSASLPassword);
      out.Networks[key] = std::move(e);
    }
  }
  if (!r.status()) return fail(r.status().error());
  return out;
}

Result<std::string> encodeSecretsFile(const IRCSecrets& secrets) {
  Json j = Json::object();
  j["auto_register"] = secrets.AutoRegister;
  j["registration_email"] = trim(secrets.RegistrationEmail);
  std::map<std::string, Json> table;
  for (const auto& [key, e] : secrets.Networks) {
    Json entry = Json::object();
    putOmitEmpty(entry, "registration_email", e.RegistrationEmail);
    // A failure to seal ends the whole encoding, so no file is produced with a password left out.
    auto ns = sealOrKeep(e.NickServPassword, e.KeptNickServPassword);
    if (!ns) return fail(ns.error());
    auto sasl = sealOrKeep(e.SASLPassword, e.KeptSASLPassword);
    if (!sasl) return fail(sasl.error());
    entry["nickserv"] = Json{{"password", *ns}};
    Json s = Json::object();
    s["username"] = e.SASLUsername;
    s["password"] = *sasl;
    entry["sasl"] = std::move(s);
    table[key] = std::move(entry);
  }
  j["irc"] = sortedObject(table);
  return dumpIndented(j);
}

Result<IRCSecrets> loadIRCSecrets(const std::string& configPath, SecretNotes* notes) {
  std::string path = secretsPath(configPath);
  auto text = readConfigFile(path);
  if (!text) return fail(text.error());
  if (!*text) return IRCSecrets{};
  return decodeSecretsFile(**text, path, notes);
}

Status persistIRCSecrets(const std::string& configPath, const IRCSecrets& secrets) {
  std::string path = secretsPath(configPath);
  if (auto st = makeDirs(dirName(path), 0755); !st) return st;
  // Encoding comes before saveConfigFile, so when protection fails the existing file is neither
  // moved nor replaced.
  auto text = encodeSecretsFile(secrets);
  if (!text) return fail(text.error());
  return saveConfigFile(path, *text, [&path](std::string_view existing) -> Status {
    // The old file only has to decode. A password in it that no longer opens is no reason to move
    // the file aside.
    SecretNotes shapeOnly{.structureOnly = true};
    if (auto r = decodeSecretsFile(existing, path, &shapeOnly); !r) return fail(r.error());
    return ok();
  });
}

}  // namespace qm::config
