/*
 * Allows one running instance per name by holding a write lock on the first byte of a lock file.
 * Acquire returns a Lock that owns the open descriptor, and Release gives it up. The lock marks a
 * running instance, not the file's presence, so a leftover file does not block the next start.
 */
#include "instance/lock.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/oserror.h"
#include "platform/config_dir.h"

namespace qm::instance {
namespace {

// Open-file-description locks belong to the open file, not the process, and vanish when it is closed.
int lockByte0(int fd, short type) {
  // Zeroing matters: open-file-description locks require l_pid to be 0. F_OFD_SETLK fails at once
  // instead of waiting.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

}  // namespace

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    (void)Release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    // Leaves the source without a descriptor, so it cannot close the one moved here.
    o.fd_ = -1;
  }
  return *this;
}

Status Lock::Release() {
  if (fd_ < 0) return ok();
  (void)lockByte0(fd_, F_UNLCK);
  int rc = ::close(fd_);
  int err = errno;
  // Cleared even when close fails, so a second Release does nothing.
  fd_ = -1;
  if (rc != 0) return fail(pathError("close", path_, err));
  return ok();
}

Result<std::string> defaultLockPath(const std::string& name) {
  std::string base = platform::userConfigDir();
  if (base.empty()) base = ".";
  std::string dir = joinPath(base, "quillmoss");
  if (auto st = makeDirs(dir, 0755); !st) return fail(Error::wrap(st.error(), "create lock dir: %w"));
  return joinPath(dir, name + ".lock");
}

Result<Lock> Acquire(const std::string& name) {
  auto path = defaultLockPath(name);
  if (!path) return fail(path.error());
  // Opened without O_TRUNC, so a failed attempt leaves the holder's PID intact.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::wrap(pathError("open", *path, errno), "open lock file: %w"));
  if (lockByte0(fd, F_WRLCK) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) return fail(ErrAlreadyRunning);
    return fail(osError("lock " + *path, err));
  }
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = fmt::format("{}\n", ::getpid());
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    (void)::lseek(fd, 0, SEEK_SET);
  }
  return Lock(*path, fd);
}

}  // namespace qm::instance
