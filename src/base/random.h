// Cryptographic randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm {

// n random bytes from the operating system's cryptographic source, as lower-case hexadecimal (2n characters).
std::string randomHex(std::size_t n);
std::string randomBytes(std::size_t n);
// A uniformly random integer in [0, bound) from the cryptographic source; bound must be positive.
std::uint64_t randomBelow(std::uint64_t bound);

}  // namespace qm
