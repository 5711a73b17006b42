// The per-user configuration folder.
#pragma once

#include <string>

namespace qm::platform {

// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is known (callers then use the working directory).
std::string userConfigDir();

}  // namespace qm::platform
