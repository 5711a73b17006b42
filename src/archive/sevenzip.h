// The seam to the external 7-Zip program for RAR, 7z and multi-part sets. Until its runner is built, every
// use reports that the program is missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "base/context.h"

namespace qm::archive {

class Extractor;

// The output estimate of a RAR or 7z archive or set (the preflight's listing branch).
Result<std::int64_t> sevenZipEstimate(const Context& ctx, const std::string& source, const Limits& limits);
// Extracts a RAR or 7z archive or set into the extractor.
Status extractSevenZip(Extractor& ex, const std::string& source, const std::vector<std::string>& volumes);

}  // namespace qm::archive
