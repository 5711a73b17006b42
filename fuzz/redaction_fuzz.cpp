// Address redaction: whatever libcurl reads as the password of an address never survives redaction, and text
// without a password comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "base/url.h"
#include "fuzz_check.h"

namespace {

struct Read {
  bool ok = false;
  std::string password;
};

// The password as a transfer would read it.
Read readAsTransfer(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  Read r;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return r;
  r.ok = true;
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &raw, 0) == CURLUE_OK && raw) r.password = raw;
  curl_free(raw);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libcurl reads a C string: the text up to the first NUL is what a transfer would see.
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  const std::string out = qm::url::redacted(text);
  const Read before = readAsTransfer(text);
  if (!before.ok) return 0;
  if (before.password.empty()) {
    QM_FUZZ_CHECK(out == text);
    return 0;
  }
  QM_FUZZ_CHECK(out != text || before.password == "***");
  // Read again, the redacted address holds no password but the mask.
  const Read after = readAsTransfer(out);
  QM_FUZZ_CHECK(!after.ok || after.password.empty() || after.password == "***");
  // The password as written is replaced by the mask and nothing else changes.
  const std::string& pw = before.password;
  const std::size_t at = text.find('@');
  QM_FUZZ_CHECK(at != std::string::npos && at > pw.size() &&
                text.compare(at - pw.size(), pw.size(), pw) == 0);
  QM_FUZZ_CHECK(out == text.substr(0, at - pw.size()) + "***" + text.substr(at));
  return 0;
}
