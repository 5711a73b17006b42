// Any bot message through the DCC offer parser and the file-name match: no crash, an address that reads back
// the same, and a match rule from the fixed set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/irc/dcc_offer.h"
#include "download/irc/xdcc_name_match.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::download;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto offer = parseDCCSendLine(line);
  if (offer) {
    if (offer->IP) {
      auto again = parseDCCIP(formatIPv4(*offer->IP));
      QM_FUZZ_CHECK(again && *again == offer->IP);
      auto decimal = parseDCCIP(std::to_string(*offer->IP));
      QM_FUZZ_CHECK(decimal && *decimal == offer->IP);
    }
    QM_FUZZ_CHECK(!offer->isReverse() || offer->Port == 0);
    QM_FUZZ_CHECK(line.find(offer->Filename) != std::string_view::npos);
  }

  // The same bytes as an expected and an offered name, split at the first NUL.
  const auto cut = line.find('\0');
  const std::string_view expected = line.substr(0, cut);
  const std::string_view offered = cut == std::string_view::npos ? line : line.substr(cut + 1);
  auto m = filenameMatchDetailed(expected, offered);
  static const std::string_view rules[] = {"empty",         "exact",      "extension_mismatch",
                                           "base_exact",    "core_exact", "token_high_overlap",
                                           "core_contains", "different"};
  bool known = false;
  for (auto r : rules) known |= m.rule == r;
  QM_FUZZ_CHECK(known);
  QM_FUZZ_CHECK(m.match == (m.rule != "empty" && m.rule != "extension_mismatch" && m.rule != "different"));
  if (!cleanFilename(expected).empty())
    QM_FUZZ_CHECK(filenameMatchDetailed(expected, expected).rule == "exact");
  return 0;
}
