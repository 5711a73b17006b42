/*
 * Lists, walks and deletes folder trees through open descriptors. walkTree keeps an explicit stack
 * of frames, one per folder on the current path, each with its sorted names and the position
 * reached in them; enter fills a frame, and readDirNames does the reading. removeTree builds on
 * that walk: its visit callback unlinks what is not a folder, and its leave callback removes
 * sub-folders that are empty by then. openDirBeneath stands apart and descends a relative path
 * with the same no-follow flags.
 */
#include "archive/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "archive/byte_source.h"
#include "archive/errors.h"
#include "base/files.h"
#include "base/oserror.h"

namespace qm::archive {
namespace {

// Ancestors beyond this many levels are closed and found again through "..", so a deep tree cannot use
// up the process's descriptors.
constexpr std::size_t kOpenLevels = 64;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder on the current path. dev and ino remain after fd is closed, so the folder can be
// recognised when it is opened again.
struct Frame {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  std::size_t next = 0;
  std::string rel;
};

// Works on a duplicate because closing the DIR also closes the descriptor under it, and the caller
// still needs fd. A duplicate shares its read position with fd, so without the rewind a second
// listing of the same folder would begin where the first one stopped.
Result<std::vector<std::string>> listNames(int fd, const std::string& shown) {
  int dupFd = ::dup(fd);
  if (dupFd < 0) return fail(osError("dup", errno));
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) {
    int e = errno;
    ::close(dupFd);
    return fail(pathError("open", shown, e));
  }
  ::rewinddir(d);
  auto names = readDirNames(d, shown);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// The names are read once, here: an entry added later is not visited, and one removed before its
// turn makes walkTree fail at the lstat.
Result<Frame> enter(UniqueFd fd, std::string rel, const std::string& shown) {
  Frame f;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", shown, errno));
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  auto names = listNames(fd.get(), shown);
  if (!names) return fail(names.error());
  f.names = std::move(*names);
  f.fd = std::move(fd);
  f.rel = std::move(rel);
  return f;
}

}  // namespace

Result<std::vector<std::string>> readDirNames(DIR* d, const std::string& shown) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Saved first, since closedir may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(pathError("readdir", shown, err));
  return names;
}

Status walkTree(const Context& ctx, const std::string& root,
                const std::function<Status(const WalkEntry&)>& visit,
                const std::function<Status(int, const std::string&)>& leave) {
  UniqueFd rootFd(::open(root.c_str(), kDirFlags));
  if (!rootFd.valid()) {
    // This is how the flags report a root that is a link or not a folder at all.
    if (errno == ELOOP || errno == ENOTDIR) return fail(ErrSpecialEntry);
    return fail(pathError("open", root, errno));
  }
  std::vector<Frame> stack;
  auto first = enter(std::move(rootFd), "", root);
  if (!first) return fail(first.error());
  stack.push_back(std::move(*first));
  while (!stack.empty()) {
    // Refers into the vector, so it must not be used after the pop_back or push_back further down.
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      if (leave) {
        if (auto s = leave(f.fd.get(), f.rel); !s) return s;
      }
      // Kept beyond the pop because its descriptor is the way back to a parent that was closed.
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (!stack.empty() && !stack.back().fd.valid()) {
        Frame& parent = stack.back();
        // If the finished folder was moved meanwhile, its ".." leads to some other parent.
        // Comparing device and inode with those recorded by enter catches that before the walk
        // goes on in the wrong place.
        parent.fd.reset(::openat(done.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!parent.fd.valid() || ::fstat(parent.fd.get(), &st) != 0 || st.st_dev != parent.dev ||
            st.st_ino != parent.ino) {
          return fail(printableName(joinPath(root, parent.rel)) + ": folder moved during the walk");
        }
      }
      continue;
    }
    if (auto e = ctx.err()) return fail(*e);
    const std::string name = f.names[f.next++];
    std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
    struct stat st {};
    if (::fstatat(f.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(pathError("lstat", printableName(joinPath(root, rel)), errno));
    }
    if (auto s = visit(WalkEntry{f.fd.get(), name, rel, st}); !s) return s;
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd child(::openat(f.fd.get(), name.c_str(), kDirFlags));
    if (!child.valid()) return fail(pathError("open", printableName(joinPath(root, rel)), errno));
    auto next = enter(std::move(child), rel, printableName(joinPath(root, rel)));
    if (!next) return fail(next.error());
    // The name was looked up first and opened later, with visit in between. Equal device and inode
    // show that the opened folder is the one visit was told about.
    if (next->dev != st.st_dev || next->ino != st.st_ino) {
      return fail(printableName(joinPath(root, rel)) + ": folder replaced during the walk");
    }
    // With 64 frames on the stack, index 0 is closed before the 65th is pushed; with 65 frames,
    // index 1. So at most 64 frames hold a descriptor, always the deepest ones.
    if (stack.size() >= kOpenLevels) stack[stack.size() - kOpenLevels].fd.reset();
    stack.push_back(std::move(*next));
  }
  return ok();
}

// A path that does not exist counts as removed, and ENOENT from a removal call is ignored too. A
// link given as path is unlinked itself, since lstat does not report it as a folder.
Status removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(pathError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
    return ok();
  }
  Status walked = walkTree(
      Context(), path,
      [&](const WalkEntry& e) -> Status {
        if (S_ISDIR(e.st.st_mode)) return ok();
        if (::unlinkat(e.dirFd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
          return fail(pathError("remove", printableName(joinPath(path, e.rel)), errno));
        }
        return ok();
      },
      [&](int fd, const std::string& rel) -> Status {
        // The folder is empty of files now; its emptied sub-folders go from here.
        auto names = listNames(fd, printableName(joinPath(path, rel)));
        if (!names) return fail(names.error());
        // A file that appeared after the folder was listed makes AT_REMOVEDIR fail here, which
        // ends the removal with an error.
        for (const auto& n : *names) {
          if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return fail(pathError("remove", printableName(joinPath(joinPath(path, rel), n)), errno));
          }
        }
        return ok();
      });
  if (!walked) return walked;
  // leave removes only the sub-folders of the folder it gets, so the root is left over for this
  // call.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  return ok();
}

// The caller owns the returned descriptor. An empty rel yields a duplicate of rootFd; an empty
// component, as in "a//b", fails because openat gets an empty name.
Result<int> openDirBeneath(int rootFd, const std::string& rel, int* errnoOut) {
  UniqueFd cur(::dup(rootFd));
  if (!cur.valid()) return fail(osError("dup", errno));
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string comp = rel.substr(start, end - start);
    int fd = ::openat(cur.get(), comp.c_str(), kDirFlags);
    if (fd < 0) {
      if (errnoOut != nullptr) *errnoOut = errno;
      return fail(pathError("open", printableName(rel.substr(0, end)), errno));
    }
    cur.reset(fd);
    start = end + 1;
  }
  return cur.release();
}

}  // namespace qm::archive
