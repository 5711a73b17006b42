// Small text helpers shared by every component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Removes leading and trailing Unicode white space (UTF-8), as the protocol and file rules expect.
std::string_view trimSpace(std::string_view s);
std::string trim(std::string_view s);  // trimSpace as an owned string
// ASCII case folding; other bytes stay as they are.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Splits on sep; an empty input gives one empty field.
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Splits on runs of Unicode white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The text in double quotes with Go-style escapes (\", \\, \n, \t, \xNN for invalid bytes, \u for
// non-printable runes); printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// A name or path that came from a server or an archive, fit for a log line or an error: C0 and C1 controls
// (DEL included), the line and paragraph separators and the bidirectional controls become escapes (\xNN
// below U+0080 and for a byte that is no UTF-8, \uNNNN above), and a backslash is doubled so that an escape
// cannot be forged. Everything else stays as it is.
std::string printableName(std::string_view name);
// The same escapes for a whole message that may already hold names escaped that way: backslashes stay.
std::string printableText(std::string_view text);

// True when s is valid UTF-8.
bool validUtf8(std::string_view s);

// True when s is one or more ASCII digits and nothing else (no sign, no blank).
bool allDigits(std::string_view s);

}  // namespace qm
