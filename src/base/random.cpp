/*
 * Fills strings from getrandom and derives hexadecimal text and bounded integers from them.
 */
#include "base/random.h"

#include <sys/random.h>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace qm {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // One call may return fewer bytes than asked, so each round requests the rest.
    ssize_t r = ::getrandom(out.data() + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");  // no entropy source: nothing sane can continue
    }
    done += static_cast<std::size_t>(r);
  }
  return out;
}

std::string randomHex(std::size_t n) {
  std::string raw = randomBytes(n), out;
  out.reserve(2 * n);
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::uint64_t randomBelow(std::uint64_t bound) {
  // A multiple of bound, which makes every remainder equally likely: for bound 10 it ends in 610,
  // and the six values up to UINT64_MAX are redrawn.
  std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::string raw = randomBytes(8);
    std::uint64_t v = 0;
    for (unsigned char c : raw) v = (v << 8) | c;
    if (v < limit) return v % bound;
  }
}

}  // namespace qm
