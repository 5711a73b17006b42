// Pairing helpers: the console banner, the pairing page address and the architecture name sent at pairing.
#pragma once

#include <string>
#include <string_view>

#include "localization/localizer.h"

namespace qm::app {

// The thirteen banner lines for a pairing code, in the localizer's language (English without one); empty for
// a blank code. Written in one piece so that it is never interleaved with log lines.
std::string pairingBanner(const localization::Localizer* loc, std::string_view code,
                          std::string_view pageURL);

// The server base address without its trailing "/", followed by "/clients/new".
std::string pairingPageURL(std::string_view serverBaseURL);

// Trimmed, lower-cased and mapped to "386", "arm", "amd64" or "arm64"; any other name comes back as given.
std::string normalizeArch(std::string_view arch);

// The operating system and architecture this program was compiled for, in the names the server knows.
std::string compiledPlatform();
std::string compiledArch();

}  // namespace qm::app
