// The IRC secrets file (irc-secrets.json) and the protected form of secrets at rest.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

struct IRCNetworkSecrets {
  std::string RegistrationEmail;
  std::string NickServPassword;
  std::string SASLUsername;
  std::string SASLPassword;
  // Stored forms of protected passwords that do not open here, written back while the password is empty.
  std::string KeptNickServPassword;
  std::string KeptSASLPassword;
  bool operator==(const IRCNetworkSecrets&) const = default;
};

struct IRCSecrets {
  bool AutoRegister = false;
  std::string RegistrationEmail;
  std::map<std::string, IRCNetworkSecrets> Networks;  // by networkSecretKey, ascending byte order
};

// What reading a file learned about the secrets in it.
struct SecretNotes {
  bool plainFound = false;  // a secret stood in plain form; the next save protects it
  // Only check that the file decodes; secrets are neither opened nor reported.
  bool structureOnly = false;
};

// "ircs://host:6697" style key; the bare lower-case name when the host is blank; empty when both are.
std::string networkSecretKey(const IRCNetwork& n);

// The stored text of a secret: empty for an empty secret, else Base64 of the protected bytes.
Result<std::string> sealSecret(std::string_view plain);
// The secret behind a stored text. A value that carries the protection magic but does not open is logged
// (without the value) and read as missing, and then stored is copied to *unopened when given; only values
// without the magic count as legacy plain text.
std::string openSecret(const std::string& stored, std::string_view what, SecretNotes* notes,
                       std::string* unopened = nullptr);

std::pair<IRCConfig, IRCSecrets> splitIRCSecrets(const IRCConfig& irc);
IRCConfig mergeIRCSecrets(const IRCSecrets& secrets, const IRCConfig& irc);

// Reads irc-secrets.json beside the configuration path; a missing file gives empty secrets.
Result<IRCSecrets> loadIRCSecrets(const std::string& configPath, SecretNotes* notes = nullptr);
// Writes irc-secrets.json beside the configuration path, passwords protected, mode 0600.
Status persistIRCSecrets(const std::string& configPath, const IRCSecrets& secrets);

// The stored text of a password: sealed, or the kept stored form when the password is empty and one is kept.
Result<std::string> sealOrKeep(std::string_view plain, const std::string& kept);

// Codec of the secrets file.
Result<IRCSecrets> decodeSecretsFile(std::string_view text, const std::string& path, SecretNotes* notes);
Result<std::string> encodeSecretsFile(const IRCSecrets& secrets);

}  // namespace qm::config
