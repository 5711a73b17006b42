/*
 * Asks statvfs for the space open to unprivileged users and turns blocks into bytes, repeating the
 * call when a signal interrupts it.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/oserror.h"

namespace qm::platform {

Result<FreeSpace> freeDiskBytes(const std::string& path) {
  struct statvfs vfs {};
  int rc = 0;
  do {
    rc = ::statvfs(path.c_str(), &vfs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::wrap(pathError("statvfs", path, errno), "disk query failed: %w"));
  std::uint64_t bytes = 0;
  // 1000 blocks of 4096 bytes give 4096000; a product above the signed 64-bit maximum leaves known
  // false instead of wrapping.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail),
                             static_cast<std::uint64_t>(vfs.f_frsize), &bytes) ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return FreeSpace{};
  }
  return FreeSpace{static_cast<std::int64_t>(bytes), true};
}

}  // namespace qm::platform
