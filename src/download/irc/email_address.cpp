#include "download/irc/email_address.h"

#include <cstring>

#include "base/text.h"

namespace qm::download {
namespace {

bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x80) return true;  // UTF-8 bytes; validity is checked on the whole text
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// One or more atoms joined by single dots, no dot at either end.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!isAtext(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

}  // namespace

bool isBareEmailAddress(std::string_view text) {
  if (!validUtf8(text)) return false;
  // A dot-atom holds no "@", so the last one splits local part and domain.
  auto at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  return isDotAtom(local) && isDotAtom(domain);
}

}  // namespace qm::download
