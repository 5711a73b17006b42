#include "archive/remove_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <optional>

#include "archive/byte_source.h"
#include "archive/errors.h"
#include "archive/liveness.h"
#include "archive/volumes.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/sha256.h"

namespace qm::archive {
namespace {

constexpr std::size_t kHashBlock = 1 << 20;

// A source opened for its last check: its folder, the file itself (never through a link) and the identity
// both had when they were opened.
struct Opened {
  UniqueFd dir;
  UniqueFd file;
  std::string name;
  struct stat st {};
};

// Nothing when the file (or its folder) does not exist.
Result<std::optional<Opened>> openSource(const std::string& path) {
  Opened o;
  o.name = baseName(path);
  std::string dir = dirName(path);
  o.dir = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!o.dir.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return fail(pathError("open", dir, errno));
  }
  struct stat named {};
  if (::fstatat(o.dir.get(), o.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(pathError("lstat", path, errno));
  }
  if (!S_ISREG(named.st_mode)) return fail(ErrSourceNotRegular);
  o.file = UniqueFd(
      ::openat(o.dir.get(), o.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!o.file.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return fail(pathError("open", path, errno));
  }
  if (::fstat(o.file.get(), &o.st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(o.st.st_mode) || o.st.st_dev != named.st_dev || o.st.st_ino != named.st_ino) {
    return fail(ErrSourceNotRegular);
  }
  return o;
}

Result<std::string> hashOpened(const Context& ctx, int fd, const std::string& shown) {
  Sha256 h;
  std::string buf(kHashBlock, '\0');
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", shown, errno));
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    beat(ctx);
  }
  return h.hexDigest();
}

// The file's digest through an open descriptor; nothing when it is gone. A failure other than a
// cancellation, or a digest other than the recorded one, is a change.
Result<std::optional<Opened>> verified(const Context& ctx, const CleanupFile& f) {
  auto o = openSource(f.Path);
  if (!o) return fail(ErrSourceChanged);
  if (!*o) return std::nullopt;
  auto d = hashOpened(ctx, (*o)->file.get(), f.Path);
  if (!d) return fail(isContextEnd(d.error()) ? d.error() : Error(ErrSourceChanged));
  if (*d != f.SHA256) return fail(ErrSourceChanged);
  return o;
}

}  // namespace

Result<std::string> fileDigest(const Context& ctx, const std::string& path) {
  auto o = openSource(path);
  if (!o) return fail(o.error());
  if (!*o) return fail(pathError("lstat", path, ENOENT));
  return hashOpened(ctx, (*o)->file.get(), path);
}

Result<std::vector<CleanupFile>> snapshotCleanupFiles(const Context& ctx, const std::string& source,
                                                      const std::string& sourceDigest) {
  auto volumes = collectVolumes(source);
  if (!volumes) return fail(volumes.error());
  std::vector<CleanupFile> out;
  for (const auto& v : *volumes) {
    auto d = fileDigest(ctx, v);
    if (!d) return fail(d.error());
    if (v == source && *d != sourceDigest) return fail(ErrSourceChanged);
    out.push_back({v, *d});
  }
  return out;
}

Status cleanupOriginalFiles(const Context& ctx, const std::vector<CleanupFile>& files,
                            const std::function<void(const std::string& path)>& removed) {
  for (const auto& f : files) {
    if (auto e = ctx.err()) return fail(*e);
    if (auto v = verified(ctx, f); !v) return fail(v.error());
  }
  bool anyRemoved = false;
  for (const auto& f : files) {
    if (auto e = ctx.err()) return fail(*e);
    auto v = verified(ctx, f);
    if (!v) return fail(v.error());
    if (!*v) continue;
    const Opened& o = **v;
    // The name must still lead to the inode just hashed: a file renamed over it since is not ours to remove.
    struct stat now {};
    if (::fstatat(o.dir.get(), o.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(ErrSourceChanged);
    }
    if (now.st_dev != o.st.st_dev || now.st_ino != o.st.st_ino) return fail(ErrSourceChanged);
    if (::unlinkat(o.dir.get(), o.name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(pathError("remove", f.Path, errno));
    }
    if (removed) removed(f.Path);
    anyRemoved = true;
  }
  // The removals themselves made durable, so a crash cannot bring back a file the record says is gone.
  if (anyRemoved) (void)syncDir(dirName(files.front().Path));
  return ok();
}

}  // namespace qm::archive
