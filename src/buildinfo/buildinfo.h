// What build is running: version, platform, architecture, variant, language, commit and build date.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::buildinfo {

struct Info {
  std::string Version;
  std::string Platform;
  std::string Arch;
  std::string Variant;
  std::string Language;
  std::string BuildCommit;
  std::string BuildDate;

  // Six lines: version, commit, build date, platform/arch, variant, language (no final line break).
  std::string VersionText() const;
  // The eight lines the entry logs at start.
  std::vector<std::string> StartLogLines() const;
};

// The raw values fixed at build time, before normalisation.
struct BuildValues {
  std::string version, platform, arch, variant, language, commit, date;
};

// The normalised build information of this program.
Info Current();
// The same normalisation over given values (compiledArch stands for the architecture compiled for).
Info FromValues(const BuildValues& values, std::string_view compiledArch);

std::string normalizeLanguage(std::string_view value);
std::string normalizeArch(std::string_view value);

}  // namespace qm::buildinfo
