// Per-user data protection: protect and unprotect a byte string for the current user.
//
// Blobs are sealed with AES-256-GCM under a 32-byte random key that lives in the user's data folder
// ($XDG_DATA_HOME/quillmoss/protect.key, else ~/.local/share/quillmoss/protect.key; folder 0700, file 0600).
// A blob starts with a fixed magic and a version byte, so that a value that fails to unprotect (another
// user's key, a lost key file, damage) can be told apart from a value that was never protected.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::platform {

// Layout: magic (4) | version (1) | nonce (12) | ciphertext | tag (16). Magic and version are authenticated.
inline constexpr std::string_view kProtectMagic = "QMDP";
inline constexpr unsigned char kProtectVersion = 1;

// Where the key is kept; empty when neither XDG_DATA_HOME nor HOME is known.
std::string protectKeyPath();

// Removes temporary copies of the key that a crash during its creation left beside it
// (".protect.key.tmp-<random>", older than a minute). Returns how many went.
Result<int> RemoveStaleKeyTemps();

// Seals plain for the current user. Creates the key on first use.
Result<std::string> Protect(std::string_view plain);
// Opens a blob made by Protect. Fails for a blob without the magic, of another version, damaged, or sealed
// under another key; it never creates a key.
Result<std::string> Unprotect(std::string_view blob);
// True when blob carries the magic (whatever its version), i.e. it was meant to be a protected value.
bool looksProtected(std::string_view blob);

}  // namespace qm::platform
