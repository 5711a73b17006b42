// Any bytes as a TAR archive (the first byte chooses plain or gzip-compressed) through the entry gate:
// refused or extracted, never anything outside the root, never a link or special file, never more than the
// limits allow.
#include <cstddef>
#include <cstdint>

#include "archive/byte_source.h"
#include "archive_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool gzip = (data[0] & 1) != 0;
  qm::archive::MemorySource in(reinterpret_cast<const char*>(data) + 1, size - 1);
  qm::archive::fuzzing::Root root;
  qm::archive::Extractor ex(root.path(), qm::archive::fuzzing::fuzzLimits(), qm::Context());
  auto st = ex.extractTARStream(in, gzip);
  root.check(ex, st.has_value());
  return 0;
}
