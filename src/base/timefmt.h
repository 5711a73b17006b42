// Times and durations as the system writes and reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

__extension__ typedef __int128 TimeRep;

// The clock of stored and exchanged times: nanoseconds since 0001-01-01T00:00:00Z in a 128-bit count. Time{}
// is then the zero time of the wire ("0001-01-01T00:00:00Z"), every RFC 3339 time (years 0000 to 9999) reads
// and writes back unchanged and compares in order, and adding any std::chrono duration cannot overflow.
struct WallClock {
  using rep = TimeRep;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<WallClock>;
  static constexpr bool is_steady = false;
  static time_point now() noexcept;
};

using Time = WallClock::time_point;
inline bool isZero(Time t) {
  return t == Time{};
}
inline Time now() {
  return WallClock::now();
}

// The system's own times (file times, the local zone) count from 1970.
Time fromUnix(std::int64_t seconds, std::int64_t nanos = 0);
// Whole seconds since 1970, rounded down; a time beyond the written range counts as its nearest end.
std::int64_t unixSeconds(Time t);

// Writing saturates: a time before 0000-01-01T00:00:00Z or after 9999-12-31T23:59:59.999999999Z is written as
// that end of the range.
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
