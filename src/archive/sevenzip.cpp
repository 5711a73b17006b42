#include "archive/sevenzip.h"

namespace qm::archive {

Result<std::int64_t> sevenZipEstimate(const Context&, const std::string&, const Limits&) {
  return fail(ErrSevenZipMissing);
}

Status extractSevenZip(Extractor&, const std::string&, const std::vector<std::string>&) {
  return fail(ErrSevenZipMissing);
}

}  // namespace qm::archive
