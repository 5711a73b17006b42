// Writing the configuration back, and the client's identity and credentials.
#pragma once

#include "base/error.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace qm::config {

// Writes irc-secrets.json, then client.json (secrets protected, both mode 0600). Works on its own copy; the
// caller serialises saves (the service's configuration lock).
Status Persist(Config cfg);

// Empties the client id and token and the pairing, revocation and pause times (the instance id stays), and
// saves when the record has a path.
Status ClearCredentials(Config* cfg);
// The same change in memory only.
void ForgetCredentials(Config& cfg);
void MarkRevoked(Config& cfg, Time at);
// Validates and lower-cases a stored instance id, or makes and saves a new random (version 4) one.
Status EnsureInstanceID(Config* cfg);

}  // namespace qm::config
