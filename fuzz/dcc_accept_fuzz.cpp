// Any bot message through the DCC ACCEPT parser: no crash, and what it accepts is within range and came from
// the line. The resume request built from an accepted name is only sent when the name is safe on a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/irc/dcc_resume.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::download;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto accept = parseDCCAccept(line);
  if (accept) {
    QM_FUZZ_CHECK(accept->Port >= 1 && accept->Port <= 65535);
    QM_FUZZ_CHECK(accept->Position > 0);
    QM_FUZZ_CHECK(line.find(accept->Filename) != std::string_view::npos);
  }
  if (safeDCCName(line)) {
    for (char c : line) QM_FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0' && c != '\x01' && c != '"');
  }
  return 0;
}
