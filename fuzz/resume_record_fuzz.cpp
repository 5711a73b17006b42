// The HTTP resume record (".part.meta.json"): decoding never crashes, and what decodes writes out and reads
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/http_download.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::download;
  auto m = decodePartMeta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const std::string once = encodePartMeta(*m);
  auto again = decodePartMeta(once);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(encodePartMeta(*again) == once);
  (void)again->hasStrongETag();
  (void)again->hasResumeValidator();
  return 0;
}
