// The compiled-in translation catalogs: one flat JSON object of texts per language, loaded once per process.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::localization {

struct Catalog {
  // In file order, so that the two catalogs can be compared entry by entry.
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string, std::string> byKey;

  const std::string* find(std::string_view key) const;
};

// Decodes one catalog; a failure reads "parse <language> catalog: <cause>".
Result<Catalog> ParseCatalog(std::string_view language, std::string_view json);

// The catalog of "de" or "en" (any other value gives English). The first call loads both; when the
// compiled-in data cannot be decoded the build is broken and the process ends with the failure.
const Catalog& CatalogFor(std::string_view language);

}  // namespace qm::localization
