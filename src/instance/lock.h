// The single-instance lock: an exclusive lock on byte 0 of a small file in the user's configuration folder.
// The operating system drops it when the process ends, so a crashed instance never blocks the next start.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace qm::instance {

inline constexpr Sentinel ErrAlreadyRunning{"quillmoss-gui is already running"};

class Lock {
 public:
  Lock() = default;
  Lock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Lock(Lock&& o) noexcept { *this = std::move(o); }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { (void)Release(); }

  // Gives the lock up; the file stays. A second call does nothing.
  Status Release();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Takes the lock named name ("<config folder>/quillmoss/<name>.lock") without waiting.
Result<Lock> Acquire(const std::string& name);
// Where the lock file of name lies; creates its folder.
Result<std::string> defaultLockPath(const std::string& name);

}  // namespace qm::instance
