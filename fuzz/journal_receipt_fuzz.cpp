// A journal receipt as read from disk: decoding never crashes, and what decodes writes out and reads back to
// the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "worker/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = qm::worker::decodeReceipt(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  const std::string once = qm::worker::encodeReceipt(*r);
  auto again = qm::worker::decodeReceipt(once);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(qm::worker::encodeReceipt(*again) == once);
  return 0;
}
