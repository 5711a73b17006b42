// Times and durations as the system writes and reads them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

using Time = std::chrono::system_clock::time_point;  // nanosecond resolution; Time{} is the zero time
inline bool isZero(Time t) {
  return t == Time{};
}
inline Time now() {
  return std::chrono::system_clock::now();
}

// UTC, whole seconds: 2026-01-02T03:04:05Z
std::string formatRFC3339(Time t);
// UTC with the fraction of a second as needed, up to nine digits, trailing zeros dropped.
std::string formatRFC3339Nano(Time t);
// The local zone with whole seconds and "Z" or the offset (+hh:mm); empty text for the zero time.
std::string formatRFC3339Local(Time t);
// Parses RFC 3339 with an optional fraction and "Z" or an offset.
Result<Time> parseRFC3339(std::string_view text);

// The compact duration text: "0s", "512ms", "1.5s", "30s", "1m30s", "72h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace qm
