// An archive queue record as read from disk: decoding never crashes, and what decodes writes out and reads
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/queue.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = qm::archive::decodeItem(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  const std::string once = qm::archive::encodeItem(*r);
  auto again = qm::archive::decodeItem(once);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(qm::archive::encodeItem(*again) == once);
  return 0;
}
