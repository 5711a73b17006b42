// Any bytes as a ZIP archive through the entry gate: refused or extracted, never anything outside the root,
// never a link or special file, never more than the limits allow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qm::archive::fuzzing::Root root;
  qm::archive::Extractor ex(root.path(), qm::archive::fuzzing::fuzzLimits(), qm::Context());
  auto st = ex.extractZIPMemory(std::string_view(reinterpret_cast<const char*>(data), size));
  root.check(ex, st.has_value());
  return 0;
}
