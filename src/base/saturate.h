// Arithmetic on values from outside (server settings, headers) that must not overflow: results stick at the
// limits of their type instead of wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace qm {

// a * b, held at the int64 limits.
constexpr std::int64_t mulSat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// A whole number of seconds as a duration, held at the largest (or smallest) duration that can be
// represented.
constexpr std::chrono::nanoseconds secondsSat(std::int64_t seconds) {
  return std::chrono::nanoseconds(mulSat(seconds, 1'000'000'000));
}

}  // namespace qm
