// Free space on the volume that holds a path, as the calling user may use it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qm::platform {

struct FreeSpace {
  std::int64_t bytes = 0;
  bool known = false;  // false when the system reports more than a signed 64-bit count can hold
};

// The bytes available to unprivileged users (statvfs f_bavail * f_frsize), so reserved blocks and quotas that
// the system applies through f_bavail count as used. Errors read "disk query failed: <errno text>".
Result<FreeSpace> freeDiskBytes(const std::string& path);

}  // namespace qm::platform
