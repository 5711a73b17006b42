/*
 * Saves a configuration record as two files and manages the identity and credential fields in it.
 * Persist is the one way to disk here: it splits the IRC secrets off, writes them, then writes the
 * client file. ClearCredentials and EnsureInstanceID change the record and finish with Persist,
 * while ForgetCredentials and MarkRevoked stay in memory and need a later save to last.
 */
#include "config/persist.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/save.h"
#include "config/secrets.h"

namespace qm::config {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validInstanceID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHex(id[i])) return false;
  }
  // Setting bit 0x20 turns A or B into lower case and leaves 8 and 9 unchanged, so either case
  // passes.
  char variant = static_cast<char>(id[19] | 0x20);
  return id[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace

Status Persist(Config cfg) {
  if (cfg.ConfigPath.empty()) return fail("config path missing");
  if (auto st = makeDirs(dirName(cfg.ConfigPath), 0755); !st) return st;
  auto [publicIRC, secrets] = splitIRCSecrets(cfg.IRC.WithDefaults());
  // The secrets go first: publicIRC no longer holds them, so a client file written earlier could
  // drop passwords if this step then failed.
  if (auto st = persistIRCSecrets(cfg.ConfigPath, secrets); !st) return st;
  auto text = encodeClientFile(cfg, publicIRC);
  if (!text) return fail(text.error());
  const std::string& path = cfg.ConfigPath;
  return saveConfigFile(path, *text, [&path](std::string_view existing) -> Status {
    SecretNotes shapeOnly{.structureOnly = true};
    if (auto r = decodeClientFile(existing, path, &shapeOnly); !r) return fail(r.error());
    return ok();
  });
}

void ForgetCredentials(Config& cfg) {
  cfg.ClientID.clear();
  cfg.ClientToken.clear();
  cfg.KeptClientToken.clear();
  cfg.PairedAt.reset();
  cfg.RevokedAt.reset();
  cfg.AuthPausedAt.reset();
}

Status ClearCredentials(Config* cfg) {
  if (!cfg) return fail("client configuration missing");
  ForgetCredentials(*cfg);
  if (cfg->ConfigPath.empty()) return ok();
  return Persist(*cfg);
}

void MarkRevoked(Config& cfg, Time at) {
  cfg.RevokedAt = at;
}

Status EnsureInstanceID(Config* cfg) {
  if (!cfg) return fail("client configuration missing");
  if (!cfg->InstanceID.empty()) {
    if (!validInstanceID(cfg->InstanceID)) return fail("invalid persisted instance_id");
    cfg->InstanceID = toLower(cfg->InstanceID);
    return ok();
  }
  std::string b = randomBytes(16);
  // Sets the bits that validInstanceID checks at text positions 14 and 19: 0xab in b[6] becomes
  // 0x4b, and 0xff in b[8] becomes 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  cfg->InstanceID = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                hex.substr(16, 4), hex.substr(20, 12));
  if (auto st = Persist(*cfg); !st) {
    // With the id emptied, the next call makes a new one instead of accepting one whose save
    // failed.
    cfg->InstanceID.clear();
    return fail(Error::wrap(st.error(), "persist instance_id: %w"));
  }
  return ok();
}

}  // namespace qm::config
