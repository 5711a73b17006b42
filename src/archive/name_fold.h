// Letter-case folding of entry paths for the conflict table: two names that a case-insensitive file system
// would take for one fold to the same key.
#pragma once

#include <string>
#include <string_view>

namespace qm::archive {

// UTF-8 lower-cased code point by code point; bytes that are not valid UTF-8 stay as they are.
std::string foldCase(std::string_view s);

}  // namespace qm::archive
