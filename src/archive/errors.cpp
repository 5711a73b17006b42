#include "archive/errors.h"

#include <fmt/format.h>

namespace qm::archive {

Limits Limits::withDefaults() const {
  Limits l = *this;
  if (l.MaxEntries < 1) l.MaxEntries = DefaultMaxEntries;
  if (l.MaxFileBytes < 1) l.MaxFileBytes = DefaultMaxFileBytes;
  if (l.MaxTotalBytes < 1) l.MaxTotalBytes = DefaultMaxTotalBytes;
  if (l.MaxCompressionRatio == 0) l.MaxCompressionRatio = DefaultMaxCompressionRatio;
  return l;
}

std::string printableName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace qm::archive
