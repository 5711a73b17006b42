#include "platform/config_dir.h"

#include <cstdlib>

namespace qm::platform {

std::string userConfigDir() {
  // Like the usual rule, a relative XDG_CONFIG_HOME is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
  return "";
}

}  // namespace qm::platform
