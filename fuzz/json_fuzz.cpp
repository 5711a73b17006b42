// Any text through the one JSON entry point: no crash, a tree never deeper than the limit, and what is
// written back reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"

namespace {

int depthOf(const qm::Json& j) {
  int deepest = 0;
  if (j.is_structured())
    for (const auto& child : j) deepest = std::max(deepest, depthOf(child));
  return j.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = qm::parseJson(text);
  if (!j) return 0;
  QM_FUZZ_CHECK(depthOf(*j) <= qm::kMaxJsonDepth);
  const std::string once = qm::dumpCompact(*j);
  auto again = qm::parseJson(once);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(qm::dumpCompact(*again) == once);
  return 0;
}
