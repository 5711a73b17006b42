/*
 * Wraps POSIX file calls so that errno becomes a Result. ENOENT turns into an empty value, or into
 * success for a removal, while other codes become an error naming the call and the path. Callers
 * must therefore check for failure first and for presence second.
 */
#include "worker/journal_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "base/files.h"
#include "base/oserror.h"

namespace qm::worker::fs {

Result<std::optional<struct stat>> lookNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return fail(pathError("lstat", path, errno));
}

Result<std::optional<struct stat>> lookFollow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return fail(pathError("stat", path, errno));
}

Result<std::optional<std::string>> readIfExists(const std::string& path) {
  return readFileIfExists(path);
}

Result<std::optional<std::vector<DirEntry>>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::nullopt;
    return fail(pathError("open", dir, errno));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call and saved before closedir can overwrite it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(pathError("readdirent", dir, err));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::move(name)};
    unsigned char type = e->d_type;
    // Some file systems give no type. Only folders and links matter below, so everything else is
    // lumped together as DT_REG.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((dir + "/" + entry.name).c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entry.dir = type == DT_DIR;
    entry.link = type == DT_LNK;
    out.push_back(std::move(entry));
  }
  return out;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ok();
  return fail(pathError("remove", path, errno));
}

}  // namespace qm::worker::fs
