#include "filepermissions/completed_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/oserror.h"

namespace qm::filepermissions {
namespace {

constexpr mode_t kCompletedMode = 0644;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Changes the mode of exactly the inode behind fd (an O_PATH descriptor, which fchmod does not accept).
// Without /proc, a readable regular file is reopened without following links and checked to be the same.
Status chmodInode(int fd, const struct stat& st, const std::string& path) {
  std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::chmod(self.c_str(), kCompletedMode) == 0) return ok();
  int err = errno;
  if (err != ENOENT) return fail(pathError("chmod", path, err));

  Fd again(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (again.get() < 0) return fail(pathError("chmod", path, errno));
  struct stat now {};
  if (::fstat(again.get(), &now) != 0) return fail(pathError("chmod", path, errno));
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
    return fail(fmt::format("completed_file_not_regular: {}", path));
  }
  if (::fchmod(again.get(), kCompletedMode) != 0) return fail(pathError("chmod", path, errno));
  return ok();
}

}  // namespace

Status PrepareCompletedFile(const std::string& path) {
  // One descriptor for the status check and the mode change, so a link swapped in between cannot redirect
  // the change to another file.
  Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("lstat", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("completed_file_not_regular: {}", path));
  return chmodInode(fd.get(), st, path);
}

Status PublishCompletedFile(const std::string& source, const std::string& destination) {
  if (Status st = PrepareCompletedFile(source); !st) return st;
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    int err = errno;
    return fail(fmt::format("rename {} {}: {}", source, destination, errnoText(err)));
  }
  return ok();
}

}  // namespace qm::filepermissions
