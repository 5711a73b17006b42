// The DCC resume record (".part.meta.json" of kind "dcc_resume"), which a later attempt reads back from disk:
// decoding never crashes, and what decodes writes out and reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "download/irc/dcc_partial.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::download;
  auto m = decodeDCCMeta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const std::string once = encodeDCCMeta(*m);
  auto again = decodeDCCMeta(once);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(encodeDCCMeta(*again) == once);
  return 0;
}
