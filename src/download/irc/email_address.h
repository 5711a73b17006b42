// The registration e-mail address: one bare address (local part "@" domain) as the standard address syntax
// reads it, with nothing around it. A display name, angle brackets, comments, a quoted local part or blanks
// make the text something other than the address read from it, so they are refused.
#pragma once

#include <string_view>

namespace qm::download {

// Whether text is exactly one addr-spec with a dot-atom local part and a dot-atom domain. Atoms are the
// standard's atext, plus any valid non-ASCII UTF-8 (internationalised addresses). Domain literals
// ("[192.0.2.1]") are refused: no mail service asks for one, and they admit characters that have no place in
// a NickServ command.
bool isBareEmailAddress(std::string_view text);

}  // namespace qm::download
