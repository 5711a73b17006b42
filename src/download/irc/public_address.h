// The public IPv4 address of this machine as echo services on the internet see it, for reverse DCC answers.
// One look-up per half hour at most: the answer is cached per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::download {

inline constexpr std::chrono::seconds kPublicIPCacheLife{1800};
inline constexpr std::chrono::seconds kPublicIPRequestTimeout{4};

class PublicIPCache {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<std::uint32_t> get();
  void put(std::uint32_t ip);
  // The cache of the process.
  static PublicIPCache& process();

 private:
  std::mutex mu_;
  std::optional<std::uint32_t> ip_;
  Clock::time_point learned_{};
};

// QUILLMOSS_DCC_PUBLIC_IP_URL (trimmed) when set, then the built-in echo services.
std::vector<std::string> publicIPSources();

// The first answer of sources (asked in order, 4 s each, at most 128 bytes read) that is an IPv4 address not
// private, loopback or 0.0.0.0; the cached one when it is younger than 30 minutes. When all fail, the last
// failure.
qm::Result<std::uint32_t> detectPublicIPv4(const Context& ctx, const std::vector<std::string>& sources,
                                           PublicIPCache& cache = PublicIPCache::process());

// Dotted IPv4 or an IPv6 text that maps one; nothing otherwise.
std::optional<std::uint32_t> parseIPv4Text(std::string_view text);

}  // namespace qm::download
