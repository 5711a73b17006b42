// Any NickServ notice text through the redaction, and any text through the registration e-mail check: the
// redacted notice never holds the request's secret, stays within 240 characters without control characters,
// and an accepted address is one bare address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "download/irc/email_address.h"
#include "download/irc/irc_line.h"
#include "download/irc/nickserv_exchange.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::download;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = redactedNickServNotice(text, "Pw7!secretXyz", "quill@example.org", "ab12cd");
  QM_FUZZ_CHECK(shown.find("pw7!secretxyz") == std::string::npos);
  QM_FUZZ_CHECK(shown == qm::trimSpace(shown));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    auto b = static_cast<unsigned char>(shown[i]);
    if ((b & 0xC0) != 0x80) ++chars;
    QM_FUZZ_CHECK(b >= 0x20 && b != 0x7F);
    if (b == 0xC2 && i + 1 < shown.size()) {
      auto c = static_cast<unsigned char>(shown[i + 1]);
      QM_FUZZ_CHECK(c < 0x80 || c > 0x9F);
    }
  }
  QM_FUZZ_CHECK(chars <= 240);
  // A notice as it arrives: redacting what nickServText made of it holds the same promises.
  const std::string fromLine = redactedNickServNotice(nickServText(text), "Pw7!secretXyz", "", "");
  QM_FUZZ_CHECK(fromLine.find("pw7!secretxyz") == std::string::npos);

  if (isBareEmailAddress(text)) {
    QM_FUZZ_CHECK(qm::validUtf8(text));
    QM_FUZZ_CHECK(text.find_first_of(" \t\r\n<>()[]\",;:\\") == std::string_view::npos);
    QM_FUZZ_CHECK(text.find('@') != std::string_view::npos && text.front() != '@');
  }
  return 0;
}
