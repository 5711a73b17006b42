// The JSON form of client.json. Decoding fills a fresh record with the file's values as they stand; which of
// them loading takes is decided by the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "config/secrets.h"

namespace qm::config {

Result<Config> decodeClientFile(std::string_view text, const std::string& path, SecretNotes* notes);
// client.json for the record with the given public IRC part; the token and any password left in the public
// part are protected.
Result<std::string> encodeClientFile(const Config& cfg, const IRCConfig& publicIRC);

}  // namespace qm::config
