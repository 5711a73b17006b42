// Whether an offered file is the one a numeric XDCC job asked for. Bots often announce a slightly different
// name than the server expected (blanks for dots, a release tag in brackets), so a close match is accepted
// under fixed rules, and the rule that decided is named for the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::download {

struct NameMatch {
  bool match = false;
  // "empty", "exact", "extension_mismatch", "base_exact", "core_exact", "token_high_overlap",
  // "core_contains" or "different".
  std::string_view rule;
};

NameMatch filenameMatchDetailed(std::string_view expected, std::string_view offered);

// The transforms behind the rules (exposed for their tests).
std::string cleanFilename(std::string_view name);  // lower case, trimmed, blanks as "_", no "__"
std::string filenameExt(std::string_view cleaned);
std::string stripFilenameExt(std::string_view cleaned);
std::string stripBracketSegments(std::string_view name);
std::string coreFilenameBase(std::string_view base);
std::vector<std::string> significantFilenameTokens(std::string_view base);

}  // namespace qm::download
