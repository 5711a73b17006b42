// Any bytes as 7-Zip's technical listing: refused with an error, or a list whose every entry has a name an
// option or list file cannot be made of, that the entry gate accepts, a folder without data, and sizes
// within the limits. The first byte picks the multi-volume flag and small or default limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive/entry_name.h"
#include "archive/sevenzip_list.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool multi = (data[0] & 1) != 0;
  qm::archive::Limits limits;
  if (data[0] & 2) limits = {.MaxEntries = 3, .MaxFileBytes = 1000, .MaxTotalBytes = 1500};
  const qm::archive::Limits used = limits.withDefaults();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto entries = qm::archive::parseSevenZipList(text, limits, multi);
  if (!entries) return 0;
  QM_FUZZ_CHECK(!entries->empty());
  QM_FUZZ_CHECK(static_cast<std::int64_t>(entries->size()) <= used.MaxEntries);
  QM_FUZZ_CHECK(entries->size() <= static_cast<std::size_t>(qm::archive::MaxSevenZipRecords));
  std::int64_t total = 0;
  for (const auto& e : *entries) {
    QM_FUZZ_CHECK(!e.name.empty() && e.name[0] != '-' && e.name[0] != '@');
    QM_FUZZ_CHECK(qm::archive::validName(e.name).has_value());
    QM_FUZZ_CHECK(e.size >= 0 && e.size <= used.MaxFileBytes);
    QM_FUZZ_CHECK(!e.dir || e.size == 0);
    total += e.size;
    QM_FUZZ_CHECK(total <= used.MaxTotalBytes);
  }
  return 0;
}
