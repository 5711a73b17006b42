// Building the configuration record at start-up: built-in defaults, the default client.json (with its IRC
// secrets), the environment, the command-line options, then a file named by -config for what is still empty.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/secrets.h"
#include "localization/localizer.h"

namespace qm::config {

struct LoadResult {
  Config config;
  // Set when the program must end at once with this status: 0 after a help request, 2 after a bad option.
  // The option listing has then been written to the error stream.
  std::optional<int> exitCode;
  // A secret was read in plain form from a file; the next Persist stores it protected.
  bool plainSecretsRead = false;
};

// args are the arguments after the program name; the option listing and option errors go to err. Texts of
// the listing come from loc (English when loc is null). Files that cannot be read or decoded are logged and
// contribute nothing; no file is changed.
LoadResult Load(const localization::Localizer* loc, const std::vector<std::string>& args,
                std::ostream& err = std::cerr);

// Reads one configuration file and its irc-secrets.json into r, taking the values as loading does. A missing
// file is no error and leaves r unchanged. When client.json fails, r is unchanged; when only the secrets
// fail, r has the file's own values and no secrets (*fileTaken tells the two apart).
Status loadFromFile(Config& r, const std::string& path, SecretNotes* notes = nullptr,
                    bool* fileTaken = nullptr);

// The nick of the older clients.json (errors ignored), replaced by IRC_NICK when that is set.
std::string LoadClientsConfig();

}  // namespace qm::config
