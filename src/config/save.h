// Reading and replacing the configuration files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace qm::config {

// The file's content; nullopt when it does not exist; an error for any other failure.
Result<std::optional<std::string>> readConfigFile(const std::string& path);

// Replaces path with text (mode 0600, flushed before and after the rename). An existing file that cannot be
// read, or whose content `decodes` rejects, holds what may be the user's only copy of credentials: it is
// moved aside first as "<path>.corrupt-<UTC time>" (mode 0600) and logged; when that fails, nothing is
// written.
Status saveConfigFile(const std::string& path, std::string_view text,
                      const std::function<Status(std::string_view existing)>& decodes);

// Removes what killed saves left beside the configuration file at configPath: "client.json.tmp-<random>" and
// "irc-secrets.json.tmp-<random>" (the names of the files with ".tmp-"), which hold the protected token and
// passwords. Only those exact names, older than a minute, go. Returns how many went.
Result<int> removeStaleSaveTemps(const std::string& configPath);

// "<path>.corrupt-20260102T030405Z", with "-2", "-3", ... when that name is taken.
Result<std::string> moveAside(const std::string& path, Time at);

}  // namespace qm::config
