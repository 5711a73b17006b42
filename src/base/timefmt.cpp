/*
 * Converts between the 128-bit nanosecond count and text, with seconds since 1970 as the step in
 * between. The writers of times go through split, which rounds down and clamps, and then through
 * civil, which lays out date and clock time. parseRFC3339 goes the other way, from digits through
 * the calendar types to fromUnix. formatDuration stands apart and works on a plain 64-bit count.
 */
#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace qm {
namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z: 719162 days.
constexpr std::int64_t kUnixEpochSeconds = 719162LL * 86400;
// The range RFC 3339 can write, as seconds since 0001-01-01: year 0 (a leap year) to the end of year 9999.
constexpr std::int64_t kFirstSecond = -366LL * 86400;
constexpr std::int64_t kLastSecond = 3652059LL * 86400 - 1;

struct Split {
  std::int64_t secs;   // since 1970, within the written range
  std::int64_t nanos;  // 0..999999999
};

Split split(Time t) {
  const TimeRep ns = t.time_since_epoch().count();
  TimeRep secs = ns / kNanosPerSecond;
  TimeRep rem = ns % kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder borrows a second: a count of -1 gives
  // secs 0 and rem -1, then secs -1 and rem 999999999.
  if (rem < 0) {
    rem += kNanosPerSecond;
    secs -= 1;
  }
  // The clamp runs while secs is still 128 bits wide, so the casts below lose nothing. The bounds
  // count from year 1, the results from 1970.
  if (secs < kFirstSecond) return {kFirstSecond - kUnixEpochSeconds, 0};
  if (secs > kLastSecond) return {kLastSecond - kUnixEpochSeconds, kNanosPerSecond - 1};
  return {static_cast<std::int64_t>(secs) - kUnixEpochSeconds, static_cast<std::int64_t>(rem)};
}

std::string civil(std::int64_t secs) {
  // floor, not a truncating cast, puts seconds before 1970 on the earlier day: -1 gives 1969-12-31
  // and 23:59:59.
  auto days = floor<std::chrono::days>(sys_seconds{seconds{secs}});
  year_month_day ymd{days};
  hh_mm_ss hms{sys_seconds{seconds{secs}} - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Checks the bounds itself, so pos may lie past the end. After a failure out may hold part of a
// number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

WallClock::time_point WallClock::now() noexcept {
  const auto sinceUnix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  // TimeRep widens before the product: 62135596800 seconds in nanoseconds is about 6.2e19, beyond
  // the 9.2e18 a signed 64-bit value holds.
  return time_point{duration{TimeRep{kUnixEpochSeconds} * kNanosPerSecond + sinceUnix.count()}};
}

Time fromUnix(std::int64_t seconds, std::int64_t nanos) {
  return Time{WallClock::duration{(TimeRep{seconds} + kUnixEpochSeconds) * kNanosPerSecond + nanos}};
}

std::int64_t unixSeconds(Time t) {
  return split(t).secs;
}

std::string formatRFC3339(Time t) {
  return civil(split(t).secs) + "Z";
}

std::string formatRFC3339Nano(Time t) {
  auto [secs, nanos] = split(t);
  std::string out = civil(secs);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes "005000000", then "005".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string formatRFC3339Local(Time t) {
  if (isZero(t)) return "";
  std::time_t secs = static_cast<std::time_t>(split(t).secs);
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  // civil knows no zone, so the offset in force at that moment is added first to get the local
  // clock time.
  std::string out = civil(secs + off);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the divisions work on a positive value: -12600 gives "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("parsing time {}: not RFC 3339", std::string(s))); };
  int Y, M, D, h, m, sec;
  // The length test must come before the first direct index, s[4]. The shortest form has 20
  // characters: 19 for date and time, then "Z".
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // scale falls to 0 after nine digits, so further ones are accepted but add nothing; ".5"
      // gives 500000000.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // Subtracting the offset leads to UTC: 12:00:00+02:00 becomes 10:00:00Z.
  const auto tp = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
  return fromUnix(duration_cast<seconds>(tp.time_since_epoch()).count(), nanos);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest 64-bit value would overflow, so one is added before the negation and
  // again after it, in unsigned arithmetic.
  std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  auto fraction = [](std::uint64_t value, std::uint64_t unit) {
    std::string whole = fmt::format("{}", value / unit);
    std::uint64_t rem = value % unit;
    if (rem == 0) return whole;
    int width = 0;
    // width is the number of zeros in unit, so the remainder keeps its leading zeros: 1005 over
    // 1000 gives "1.005".
    for (std::uint64_t x = unit; x > 1; x /= 10) ++width;
    std::string frac = fmt::format("{:0{}}", rem, width);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return whole + "." + frac;
  };
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1000000) return sign + fraction(u, 1000) + "µs";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  std::uint64_t secsWhole = u / 1000000000;
  // Only the part below a minute goes here: 3661.5 seconds leave "1.5s", and the 61 whole minutes
  // make it "1h1m1.5s".
  std::string secs = fraction(u % 60000000000ULL, 1000000000) + "s";
  if (secsWhole < 60) return sign + secs;
  std::uint64_t mins = secsWhole / 60;
  if (mins < 60) return sign + fmt::format("{}m", mins) + secs;
  return sign + fmt::format("{}h{}m", mins / 60, mins % 60) + secs;
}

}  // namespace qm
