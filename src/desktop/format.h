// Text helpers of the shell that do not depend on the toolkit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::desktop {

// "0 B" for n <= 0; whole bytes below 1 KiB ("1023 B"); otherwise one decimal in KB, MB, GB or TB with
// base 1024, TB being the largest unit ("1.5 KB", "1024.0 TB").
std::string formatBytes(std::int64_t n);

// The text trimmed of surrounding white space, or "—" when nothing is left.
std::string orDash(std::string_view text);

// " · " and the code when the code is not empty, else empty.
std::string activityErrorSuffix(std::string_view code);

}  // namespace qm::desktop
