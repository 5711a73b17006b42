#include "archive/entry_name.h"

#include "archive/errors.h"
#include "base/text.h"

namespace qm::archive {
namespace {

constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kMaxComponent = 220;

bool reservedDeviceName(std::string_view component) {
  std::string stem = toUpper(component.substr(0, component.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool validComponent(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.size() > kMaxComponent) return false;
  if (c.back() == '.' || c.back() == ' ') return false;
  if (c.find(':') != std::string_view::npos) return false;
  return !reservedDeviceName(c);
}

}  // namespace

Result<std::string> validName(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.front() == '/') {
    return fail(ErrUnsafePath);
  }
  while (name.starts_with("./")) name.remove_prefix(2);
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name == ".") return std::string();
  if (name.size() > kMaxName) return fail(ErrUnsafePath);
  // Every component is checked on its own; an empty one (a doubled or leading slash) or a "." or ".." one
  // is exactly what lexical cleaning would change, so passing here also means the name is already clean.
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('/', start);
    std::string_view c = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!validComponent(c)) return fail(ErrUnsafePath);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(name);
}

}  // namespace qm::archive
