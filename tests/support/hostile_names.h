// Names a server or an archive may choose to attack the log with, and a check of a captured log for any that
// reached it raw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace qm::testing {

struct HostileName {
  const char* what;
  std::string text;  // may hold "/": as a folder it makes nested folders, as a file name use fileSafe
};

// Every case ends in a word so that a name built from it goes on after the character under test. The line
// feed carries a complete line of its own, date prefix and all, as a forger would write it.
inline std::vector<HostileName> hostileNames() {
  return {
      {"ESC", "esc\x1b[31mred"},
      {"BEL", "bel\abell"},
      {"CR", "cr\roverwrite"},
      {"LF with a forged line", "lf\n2026/12/18 12:00:00 FORGED line"},
      {"NEL", "nel\u0085next"},
      {"CSI", "csi\u009b2Jclear"},
      {"line separator", "ls\u2028next"},
      {"bidi override", "rlo\u202Etxt.exe"},
      {"bidi isolate and mark", "fsi\u2068x\u2069\u200Fy\u061Cz"},
  };
}

inline std::string fileSafe(std::string s) {
  for (char& c : s)
    if (c == '/') c = '-';
  return s;
}

// The lines of a captured log that a name reached raw: a line that holds a C0 or C1 control (its own final
// line feed aside), a line or paragraph separator or a bidirectional control, a line without the log's date
// prefix, or one whose message begins with the forged text of hostileNames. Each is shown quoted.
inline std::vector<std::string> rawLogLines(std::string_view log) {
  auto escapedRune = [](std::int32_t r) {
    return r < 0x20 || (r >= 0x7F && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0x200E || r == 0x200F ||
           r == 0x061C || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  };
  auto datePrefix = [](std::string_view l) {
    const std::string_view shape = "0000/00/00 00:00:00 ";
    if (l.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == '0' ? (l[i] < '0' || l[i] > '9') : l[i] != shape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(start, end - start);
    start = end + 1;
    bool raw = !datePrefix(line) || line.substr(20).starts_with("FORGED");
    for (std::size_t i = 0; i < line.size() && !raw;) {
      std::int32_t r;
      std::size_t n = decodeRune(line, i, r);
      raw = r >= 0 && escapedRune(r);
      i += n;
    }
    if (raw) out.push_back(quote(line));
  }
  return out;
}

}  // namespace qm::testing
